#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/scoped_temp_dir.h"

namespace {

constexpr const char* kMemoryRoot = "/dev/shm";

}  // namespace

void WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) std::abort();
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

const std::string& ScratchDirectoryPath() {
  // On the memory file system where there is one, so the file a harness
  // writes for every run never waits for a disk.
  static const corvane::testing::ScopedTempDir dir =
      access(kMemoryRoot, W_OK) == 0 ? corvane::testing::ScopedTempDir(kMemoryRoot) : corvane::testing::ScopedTempDir();
  return dir.path().native();
}

void WriteInputFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) std::abort();
  WriteFully(fd, bytes);
  if (close(fd) != 0) std::abort();
}
