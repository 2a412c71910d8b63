/*
 * Runs the in-memory protocol checks, then the file checks inside a fresh temporary directory, and
 * prints one JSON line with the outcome, the protocol version, a check count and each failure
 * message. The exit code is 0 only when the record is ok and the line was encoded and written.
 */
#include "service/protocol_test.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/json/json.h"
#include "service/bootstrap.h"
#include "service/bounded_write.h"
#include "service/envelopes.h"
#include "service/protocol_test_checks.h"

namespace json = corvane::json;

namespace {

constexpr char kTemporaryDirectoryTemplate[] = "/tmp/corvane-ilvaro-protocol.XXXXXX";

// The number of checks reported, fixed rather than counted.
constexpr int kReportedChecks = 119;
// Reported when the temporary directory cannot be made, so the file checks never run.
constexpr int kReportedChecksWithoutDirectory = 86;

json::Object ResultObject(const ProtocolTestRecord& record, int checks) {
  json::Array failures;
  for (const std::string& failure : record.failures) failures.emplace_back(failure);
  json::Object object;
  object.emplace("ok", json::Value(record.ok));
  object.emplace("protocolVersion", json::Value(kProtocolVersion));
  object.emplace("checks", json::Value(checks));
  object.emplace("failures", json::Value(std::move(failures)));
  return object;
}

}  // namespace

int RunProtocolTest() {
  ProtocolTestRecord record;
  RunProtocolTestMemoryChecks(record);

  int checks = kReportedChecksWithoutDirectory;
  std::string tmp = kTemporaryDirectoryTemplate;
  // mkdtemp replaces the trailing XXXXXX in place, so tmp then names the created directory.
  const bool temporaryDirectoryMade = ::mkdtemp(tmp.data()) != nullptr;
  if (!temporaryDirectoryMade) {
    PROTOCOL_TEST_CHECK(record, false);
  } else {
    RunProtocolTestFileChecks(record, tmp);
    // The fixtures are removed before the report is written.
    RemoveProtocolTestFixtures(tmp);
    checks = kReportedChecks;
  }

  const std::optional<std::string> line = EncodeObject(ResultObject(record, checks));
  // An encoding or write failure gives 1 even when every check passed.
  if (!line) return 1;
  if (!WriteAllWithin(STDOUT_FILENO, *line, std::chrono::milliseconds(0))) return 1;
  return record.ok ? 0 : 1;
}
