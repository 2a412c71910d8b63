// Waiting on JACK from a test: polling a condition, and whether the test's
// clients keep real-time pace.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

// Under ThreadSanitizer clients are often late for their cycle, so JACK
// drops or half-delivers a cycle's data; such runs check data races, not
// what arrives when.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kRealTimePaceHolds = false;
#else
inline constexpr bool kRealTimePaceHolds = true;
#endif

// True once `done` holds; false when it still does not after 10 s.
inline bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::testing
