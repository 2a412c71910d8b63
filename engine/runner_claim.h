// The claims through which the runner's threads share the rings' read
// positions and the recording buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace ilvarort::core::detail {

constexpr std::uint32_t kClaimFree = 0;
constexpr std::uint32_t kClaimHeld = 1;

// Held for one bounded stretch of work. The audio thread only tries to take
// it; every other holder waits, since the audio thread never holds it long.
class ScopedClaim {
 public:
  explicit ScopedClaim(std::atomic<std::uint32_t>& claim) : claim_(claim), held_(true) {
    while (!take()) std::this_thread::yield();
  }
  ScopedClaim(std::atomic<std::uint32_t>& claim, std::try_to_lock_t) : claim_(claim), held_(take()) {}
  ~ScopedClaim() {
    if (held_) claim_.store(kClaimFree, std::memory_order_release);
  }
  ScopedClaim(const ScopedClaim&) = delete;
  ScopedClaim& operator=(const ScopedClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool take() {
    std::uint32_t expected = kClaimFree;
    return claim_.compare_exchange_strong(expected, kClaimHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t>& claim_;
  bool held_;
};

}  // namespace ilvarort::core::detail
