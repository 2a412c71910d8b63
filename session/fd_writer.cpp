/*
 * Carries out MLX writer calls on a raw descriptor with lseek and write. Any failure clears good_,
 * which turns later writes into no-ops.
 */
#include "session/fd_writer.h"

#include <unistd.h>

#include <cerrno>

// A failed lseek marks the writer bad and reports position 0.
size_t FdWriter::tell() {
  const off_t position = lseek(fd_, 0, SEEK_CUR);
  if (position < 0) {
    good_ = false;
    return 0;
  }
  return static_cast<size_t>(position);
}

void FdWriter::seek(int64_t off, std::ios_base::seekdir way) {
  // beg, cur and end map to SEEK_SET, SEEK_CUR and SEEK_END.
  const int whence = way == std::ios_base::beg ? SEEK_SET : way == std::ios_base::cur ? SEEK_CUR : SEEK_END;
  if (lseek(fd_, static_cast<off_t>(off), whence) < 0) good_ = false;
}

void FdWriter::write(const char* data, size_t n) {
  // Retries after short writes and EINTR until all n bytes are written or an error clears good_.
  while (good_ && n > 0) {
    const ssize_t written = ::write(fd_, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      good_ = false;
      return;
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
}
