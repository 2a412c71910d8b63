// Runs an action the first time anyone opens the file of a given name in a
// directory, while the opener waits: fanotify holds each open until it is
// answered, so whatever the action does to the directory lands after that
// open and before anything that follows it, deterministically.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

class ScopedActOnFirstOpen {
 public:
  ScopedActOnFirstOpen(const std::filesystem::path& directory, std::string name,
                       std::function<void()> action);
  ~ScopedActOnFirstOpen();
  ScopedActOnFirstOpen(const ScopedActOnFirstOpen&) = delete;
  ScopedActOnFirstOpen& operator=(const ScopedActOnFirstOpen&) = delete;

  bool armed() const { return fanotifyFd_ >= 0; }
  bool acted() const { return acted_.load(); }

 private:
  void Serve();

  std::string name_;
  std::function<void()> action_;
  std::atomic<bool> acted_{false};
  int fanotifyFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};
