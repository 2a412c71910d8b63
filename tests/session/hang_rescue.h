// Turns a call that would hang into a failed test: unless Finish() comes
// first, after `patience` the rescue runs `release` every 50 ms until it
// succeeds, which lets the hung call return, and Finish() then says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class ScopedHangRescue {
 public:
  explicit ScopedHangRescue(std::function<bool()> release,
                            std::chrono::milliseconds patience = std::chrono::seconds(10))
      : release_(std::move(release)), thread_([this, patience] { Watch(patience); }) {}
  ~ScopedHangRescue() { Finish(); }
  ScopedHangRescue(const ScopedHangRescue&) = delete;
  ScopedHangRescue& operator=(const ScopedHangRescue&) = delete;

  // Ends the watch; true when the call had to be released.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return released_;
  }

 private:
  void Watch(std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, patience, [this] { return finished_; })) return;
    while (!finished_) {
      if (release_()) {
        released_ = true;
        return;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return finished_; });
    }
  }

  std::function<bool()> release_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;
  bool released_ = false;
  std::thread thread_;
};
