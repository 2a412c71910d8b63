// Switches the process working directory into a bank directory for as long
// as it lives, under the session's working-directory mutex, and returns to
// the saved directory afterwards.
#pragma once

#include <mutex>

class ScopedBankWorkingDirectory {
 public:
  ScopedBankWorkingDirectory(std::mutex& workingDirectoryMutex, int bankFd);
  ~ScopedBankWorkingDirectory();
  ScopedBankWorkingDirectory(const ScopedBankWorkingDirectory&) = delete;
  ScopedBankWorkingDirectory& operator=(const ScopedBankWorkingDirectory&) = delete;

  // Whether the process is now in the bank directory.
  bool changed() const { return changed_; }
  // Whether the saved directory was re-entered.
  bool restored() const { return restored_; }

  // Re-enters the saved directory; true once that has happened.
  bool Restore();

 private:
  std::unique_lock<std::mutex> lock_;
  int savedFd_ = -1;
  bool changed_ = false;
  bool restored_ = false;
};
