/*
 * Holds the working-directory mutex for its whole life, because the working directory belongs to
 * the whole process. It saves the current directory as a descriptor, enters the bank directory,
 * and goes back either through Restore or in the destructor.
 */
#include "session/bank_working_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include "session/owned_directory.h"

// The lock is taken in the initialiser, before anything is saved or changed.
ScopedBankWorkingDirectory::ScopedBankWorkingDirectory(std::mutex& workingDirectoryMutex, int bankFd)
    : lock_(workingDirectoryMutex) {
  savedFd_ = OpenDirectoryNoFollow(AT_FDCWD, ".");
  // If the current directory cannot be saved, the process stays where it is and changed_ stays
  // false.
  if (savedFd_ >= 0 && ::fchdir(bankFd) == 0) {
    changed_ = true;
    return;
  }
  if (savedFd_ >= 0) ::close(savedFd_);
  savedFd_ = -1;
}

bool ScopedBankWorkingDirectory::Restore() {
  // When the directory was never changed, this returns false unless it was already restored.
  if (!changed_) return restored_;
  if (savedFd_ < 0 || ::fchdir(savedFd_) != 0) return false;
  changed_ = false;
  restored_ = true;
  ::close(savedFd_);
  savedFd_ = -1;
  return true;
}

ScopedBankWorkingDirectory::~ScopedBankWorkingDirectory() {
  // A failed return in the destructor is ignored; lock_, declared first, is destroyed last, so the
  // mutex is released only after the descriptor is closed.
  if (changed_ && savedFd_ >= 0 && ::fchdir(savedFd_) == 0) {
    changed_ = false;
    restored_ = true;
  }
  if (savedFd_ >= 0) ::close(savedFd_);
}
