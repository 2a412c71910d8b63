/*
 * Opens directories without following links and accepts one only when it is owned by the user and
 * has none of the forbidden bits.
 */
#include "session/owned_directory.h"

#include <fcntl.h>
#include <unistd.h>

int OpenDirectoryNoFollow(int dirFd, const char* name) {
  return ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

ScopedFd OpenOwnedDirectory(int dirFd, const char* name, mode_t forbiddenBits, struct stat& info) {
  ScopedFd fd(OpenDirectoryNoFollow(dirFd, name));
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !IsOwnedDirectory(info, forbiddenBits)) {
    return ScopedFd();
  }
  return fd;
}

ScopedFd OpenOwnedDataRoot(const std::filesystem::path& dataRoot, struct stat& info) {
  return OpenOwnedDirectory(AT_FDCWD, dataRoot.c_str(), kSharedDirectoryForbiddenBits, info);
}

bool IsOwnedDirectory(const struct stat& info, mode_t forbiddenBits) {
  // With the shared bits 022, a mode of 0755 passes, but 0775 fails because 0775 & 022 is 020.
  return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & forbiddenBits) == 0;
}
