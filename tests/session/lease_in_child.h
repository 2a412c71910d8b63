// The live lease held by another process: a forked child takes it for
// `owner` and keeps it until Release() or the end of the scope.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "session/live_lease.h"

class ScopedLeaseInChild {
 public:
  ScopedLeaseInChild(const std::filesystem::path& root, const std::string& owner) {
    int held[2];
    if (pipe(held) != 0) return;
    if (pipe(release_) != 0) {
      close(held[0]);
      close(held[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(held[0]);
      close(release_[1]);
      corvane::axo7::LiveLease lease;
      bool busy = false;
      std::string message;
      const char status = lease.TryAcquire(root, owner, busy, message) ? 'y' : 'n';
      char ignored;
      if (write(held[1], &status, 1) != 1 || read(release_[0], &ignored, 1) < 0) _exit(2);
      _exit(0);
    }
    close(held[1]);
    close(release_[0]);
    release_[0] = -1;
    char status = 0;
    held_ = pid_ > 0 && read(held[0], &status, 1) == 1 && status == 'y';
    close(held[0]);
  }
  ~ScopedLeaseInChild() { Release(); }
  ScopedLeaseInChild(const ScopedLeaseInChild&) = delete;
  ScopedLeaseInChild& operator=(const ScopedLeaseInChild&) = delete;

  bool held() const { return held_; }
  pid_t pid() const { return pid_; }

  // Lets the child go and waits for it; true when it ended cleanly.
  bool Release() {
    if (release_[1] >= 0) close(release_[1]);
    release_[1] = -1;
    if (pid_ <= 0) return false;
    int status = 0;
    const bool ended = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    held_ = false;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};
