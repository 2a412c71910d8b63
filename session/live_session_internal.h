// Helpers the live session's files share.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

inline constexpr const char* kNoActiveSessionMessage = "there is no active Ilvaro session";
inline constexpr const char* kSessionMismatchMessage =
    "sessionId does not match the active session";

// Fills the error out-parameters and returns false.
inline bool Fail(std::string& code, std::string& message, const char* failureCode,
                 std::string failureMessage) {
  code = failureCode;
  message = std::move(failureMessage);
  return false;
}

// Milliseconds of the monotonic clock.
inline std::int64_t MonotonicNowMs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000000;
}
