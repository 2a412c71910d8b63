/*
 * Appends the file at path to contents, reading 64 KiB at a time and retrying reads interrupted by
 * a signal. It fails on an open or read error, keeping any bytes already appended.
 */
#include "export/audiogram/whole_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace audiogram {

bool readWholeFile(const std::string& path, std::size_t maximumBytes, std::string* contents) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  bool ok = true;
  for (;;) {
    ssize_t count = read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      ok = false;
      break;
    }
    if (count == 0) break;
    // The limit also counts what contents held before the call, and a total of exactly
    // maximumBytes passes.
    if (contents->size() + static_cast<std::size_t>(count) > maximumBytes) {
      ok = false;
      break;
    }
    contents->append(buffer, static_cast<std::size_t>(count));
  }
  close(fd);
  return ok;
}

}  // namespace audiogram
