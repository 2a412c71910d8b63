/*
 * Opens without blocking, then restores blocking reads only for a regular file.
 */
#include "session/open_without_blocking.h"

#include <fcntl.h>
#include <sys/stat.h>

ScopedFd OpenWithoutBlocking(int dirFd, const char* name, int flags, mode_t mode) {
  ScopedFd fd(::openat(dirFd, name, flags | O_NONBLOCK, mode));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0) return ScopedFd();
  // Any file that is not regular comes back still non-blocking.
  if (!S_ISREG(info.st_mode)) return fd;
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return ScopedFd();
  return fd;
}
