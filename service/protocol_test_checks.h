// The checks of the protocol self-test and how their outcomes are recorded.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// Outcomes of the checks so far: every check that did not hold left its
// failure text, in run order.
struct ProtocolTestRecord {
  std::vector<std::string> failures;
  bool ok = true;

  void Check(bool holds, std::string_view failureText) {
    if (holds) return;
    ok = false;
    failures.emplace_back(failureText);
  }
};

// Records a check whose failure text is its condition as written.
#define PROTOCOL_TEST_CHECK(record, ...) (record).Check(static_cast<bool>(__VA_ARGS__), #__VA_ARGS__)

// The checks that need no files.
void RunProtocolTestMemoryChecks(ProtocolTestRecord& record);

// The checks in the private temporary directory tmp; they leave behind only
// the fixture files that RemoveProtocolTestFixtures removes.
void RunProtocolTestFileChecks(ProtocolTestRecord& record, const std::filesystem::path& tmp);

// Removes those fixture files and then tmp itself, each attempt made once.
void RemoveProtocolTestFixtures(const std::filesystem::path& tmp);
