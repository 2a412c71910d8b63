/*
 * Creates files exclusively relative to an open handle on their directory and records their device
 * and inode, so that later removal and checks act only on the file this object made. create opens
 * the directory and then the file through createIn; createUnique retries create with random names.
 * remove and isStillAtItsPath compare the identity now at the name with the recorded one. The
 * destructor removes the file if still asked to, then closes both descriptors.
 */
#include "export/audiogram/created_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

namespace audiogram {
namespace {

constexpr int kUniqueNameAttempts = 100;

bool isSameFile(const struct stat& status, dev_t device, ino_t inode) {
  return status.st_dev == device && status.st_ino == inode;
}

std::string randomCharacters() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6] = {};
  // Six random bytes, each turned into one character below.
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Without the random source, the clock and the pid still make clashes rare;
    // a taken name is skipped anyway.
    unsigned long seed = static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(clock());
    // Each byte is taken from the seed shifted right five more bits.
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(seed >>= 5);
  }
  std::string text;
  // sizeof counts the terminating NUL, hence the - 1: each byte maps to one of 62 characters.
  for (unsigned char byte : bytes) text.push_back(kAlphabet[byte % (sizeof kAlphabet - 1)]);
  return text;
}

}  // namespace

ScopedCreatedFile::ScopedCreatedFile(bool removeOnDestruction) : removeOnDestruction_(removeOnDestruction) {}

ScopedCreatedFile::~ScopedCreatedFile() {
  if (removeOnDestruction_) remove();
  if (fd_ >= 0) close(fd_);
  if (directoryFd_ >= 0) close(directoryFd_);
}

bool ScopedCreatedFile::create(const std::string& path, mode_t mode) {
  path_ = path;
  size_t slash = path.rfind('/');
  // "out/a.mp4" gives directory "out" and name "a.mp4"; "/a" gives "/" and "a"; "a" gives "." and
  // "a".
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // O_PATH only names the directory, which is enough for openat, fstatat and unlinkat.
  directoryFd_ = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd_ < 0) return false;
  return createIn(slash == std::string::npos ? path : path.substr(slash + 1), mode);
}

bool ScopedCreatedFile::createUnique(const std::string& prefix, const std::string& suffix) {
  for (int attempt = 0; attempt < kUniqueNameAttempts; ++attempt) {
    // create opens the directory again on every attempt, so the previous descriptor is closed
    // first.
    if (directoryFd_ >= 0) {
      close(directoryFd_);
      directoryFd_ = -1;
    }
    if (create(prefix + randomCharacters() + suffix, 0600)) return true;
    // Only a name clash is retried; any other failure returns at once with errno as set.
    if (errno != EEXIST) return false;
  }
  return false;
}

bool ScopedCreatedFile::createIn(const std::string& name, mode_t mode) {
  // With O_EXCL and O_NOFOLLOW, any existing entry at the name, a symlink included, makes this
  // fail.
  int fd = openat(directoryFd_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    int error = errno;
    // A file whose identity cannot be recorded is unlinked at once through the name just created,
    // and errno is restored for the caller.
    unlinkat(directoryFd_, name.c_str(), 0);
    close(fd);
    errno = error;
    return false;
  }
  name_ = name;
  fd_ = fd;
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return true;
}

void ScopedCreatedFile::remove() {
  if (fd_ < 0) return;
  struct stat status {};
  // Unlinked only while the name still refers to the recorded inode; a different file now at the
  // name is left alone.
  if (fstatat(directoryFd_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && isSameFile(status, device_, inode_)) {
    unlinkat(directoryFd_, name_.c_str(), 0);
  }
  // Identity cleared and removal switched off, so the destructor does not try again; fd_ stays
  // open until destruction.
  device_ = 0;
  inode_ = 0;
  removeOnDestruction_ = false;
}

bool ScopedCreatedFile::isStillAtItsPath() const {
  struct stat status {};
  // Uses the full path, unlike remove, which goes through the directory descriptor; after the
  // directory is renamed this returns false.
  return fd_ >= 0 && lstat(path_.c_str(), &status) == 0 && isSameFile(status, device_, inode_);
}

// /dev/fd/N reopens the file open on this descriptor, even if its name has since changed.
std::string ScopedCreatedFile::descriptorUrl() const { return "file:/dev/fd/" + std::to_string(fd_); }

}  // namespace audiogram
