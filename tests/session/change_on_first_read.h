// Changes a file's modification time the first time anyone reads it, while
// the reader waits: fanotify holds each read until it is answered, so the
// change lands inside the read, deterministically.
#pragma once

#include <filesystem>
#include <thread>

class ScopedChangeOnFirstRead {
 public:
  explicit ScopedChangeOnFirstRead(const std::filesystem::path& file);
  ~ScopedChangeOnFirstRead();
  ScopedChangeOnFirstRead(const ScopedChangeOnFirstRead&) = delete;
  ScopedChangeOnFirstRead& operator=(const ScopedChangeOnFirstRead&) = delete;

  bool armed() const { return fanotifyFd_ >= 0; }

 private:
  void Serve();

  int fanotifyFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::thread thread_;
};
