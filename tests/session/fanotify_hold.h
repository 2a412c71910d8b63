// Changes that land inside another thread's open or read, deterministically:
// fanotify holds each permission event until it is answered, and the answer
// comes only after the test's action has run.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

// Runs `onEvent` with a descriptor of the file for each event of `mask`
// under the mark on `path`, then lets the open or read go on. The descriptor
// is opened without blocking, so a FIFO cannot hold the watcher itself.
class ScopedFanotifyHold {
 public:
  ScopedFanotifyHold(std::uint64_t mask, const std::filesystem::path& path, std::function<void(int fd)> onEvent);
  ~ScopedFanotifyHold();
  ScopedFanotifyHold(const ScopedFanotifyHold&) = delete;
  ScopedFanotifyHold& operator=(const ScopedFanotifyHold&) = delete;

  bool armed() const { return fanotifyFd_ >= 0; }

 private:
  void Serve();

  std::function<void(int fd)> onEvent_;
  int fanotifyFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};

// Moves a file's modification time on the first time anyone reads it, while
// the reader waits.
class ScopedChangeOnFirstRead {
 public:
  explicit ScopedChangeOnFirstRead(const std::filesystem::path& file);
  bool armed() const { return hold_.armed(); }

 private:
  bool changed_ = false;
  ScopedFanotifyHold hold_;
};

// Runs an action the first time anyone opens the file of a given name in a
// directory, while the opener waits: what the action does to the directory
// lands after that open and before anything that follows it.
class ScopedActOnFirstOpen {
 public:
  ScopedActOnFirstOpen(const std::filesystem::path& directory, std::string name, std::function<void()> action);
  bool armed() const { return hold_.armed(); }
  bool acted() const { return acted_.load(); }

 private:
  std::string name_;
  std::function<void()> action_;
  std::atomic<bool> acted_{false};
  ScopedFanotifyHold hold_;
};
