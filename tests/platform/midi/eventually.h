// Polls a condition that another thread or the JACK server makes true.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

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
