#include "export/audiogram/created_file.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace audiogram {

ScopedCreatedFile::ScopedCreatedFile(bool removeOnDestruction) : removeOnDestruction_(removeOnDestruction) {}

ScopedCreatedFile::~ScopedCreatedFile() {
  if (removeOnDestruction_) remove();
  if (fd_ >= 0) close(fd_);
}

bool ScopedCreatedFile::create(const std::string& path, mode_t mode) {
  path_ = path;
  return adopt(open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool ScopedCreatedFile::createUnique(const std::string& prefix, const std::string& suffix) {
  path_ = prefix + "XXXXXX" + suffix;
  return adopt(mkostemps(path_.data(), static_cast<int>(suffix.size()), O_NOFOLLOW | O_CLOEXEC));
}

bool ScopedCreatedFile::adopt(int fd) {
  if (fd < 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    int error = errno;
    unlink(path_.c_str());
    close(fd);
    errno = error;
    return false;
  }
  fd_ = fd;
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return true;
}

void ScopedCreatedFile::remove() {
  if (fd_ < 0) return;
  struct stat status {};
  if (lstat(path_.c_str(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_) {
    unlink(path_.c_str());
  }
  device_ = 0;
  inode_ = 0;
  removeOnDestruction_ = false;
}

std::string ScopedCreatedFile::descriptorUrl() const { return "file:/dev/fd/" + std::to_string(fd_); }

}  // namespace audiogram
