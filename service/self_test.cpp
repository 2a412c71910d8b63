/*
 * Builds the fixed JSON object that describes the helper: its helper and protocol versions,
 * capabilities, architecture, deployment target, and a 2-channel 48000 Hz audio format.
 * RunSelfTest encodes that object and writes it to standard output. It returns 0 on success and 1
 * if either encoding or writing fails.
 */
#include "service/self_test.h"

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "service/bootstrap.h"
#include "service/bounded_write.h"
#include "service/capabilities.h"
#include "service/envelopes.h"

namespace json = corvane::json;

namespace {

#if defined(__x86_64__)
// The architecture string is chosen at compile time, and any target other than x86_64 or aarch64
// fails to build.
constexpr char kArchitecture[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kArchitecture[] = "arm64";
#else
#error "unknown architecture"
#endif

}  // namespace

json::Object SelfTestObject() {
  json::Object audioFormat;
  audioFormat.emplace("channels", json::Value(2));
  audioFormat.emplace("sampleRate", json::Value(48000));
  json::Object object;
  object.emplace("ok", json::Value(true));
  object.emplace("helperVersion", json::Value(kHelperVersion));
  object.emplace("protocolVersion", json::Value(kProtocolVersion));
  object.emplace("capabilities", json::Value(HelperCapabilities()));
  // appVersion carries the same value as helperVersion.
  object.emplace("appVersion", json::Value(kHelperVersion));
  object.emplace("architecture", json::Value(kArchitecture));
  object.emplace("deploymentTarget", json::Value("15.0"));
  object.emplace("audioFormat", json::Value(std::move(audioFormat)));
  return object;
}

int RunSelfTest() {
  const std::optional<std::string> line = EncodeObject(SelfTestObject());
  if (!line) return 1;
  return WriteAllWithin(STDOUT_FILENO, *line, std::chrono::milliseconds(0)) ? 0 : 1;
}
