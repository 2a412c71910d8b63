/*
 * Takes an exclusive, non-blocking flock on a lease file in a private "Runtime" directory under
 * the data root, and writes an owner record into it. Each directory and the file are opened
 * without following links and checked for owner and mode. The runtime descriptor is kept until the
 * lease file's name has been matched against its descriptor. The lease is held while fd_ stays
 * open, and Release or the destructor unlocks it. CorvaneDataRoot derives the data root from the
 * user's password-database home directory.
 */
#include "session/live_lease.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "session/open_without_blocking.h"
#include "session/owned_directory.h"
#include "session/scoped_fd.h"

namespace corvane::axo7 {
namespace {

constexpr const char* kRuntimeDirectoryName = "Runtime";
constexpr const char* kLeaseFileName = "axo7-live.lock";
constexpr size_t kMaxOwnerBytes = 80;

// For example, owner "app" in process 4242 gives "app pid=4242\n"; truncating first keeps no tail
// of a longer old record, and a short write counts as failure.
bool WriteLeaseRecord(int fd, const std::string& owner) {
  const std::string record = owner + " pid=" + std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return false;
  if (::lseek(fd, 0, SEEK_SET) != 0) return false;
  ssize_t written = ::write(fd, record.data(), record.size());
  if (written < 0 || static_cast<size_t>(written) != record.size()) return false;
  return ::fsync(fd) == 0;
}

}  // namespace

LiveLease::~LiveLease() { Release(); }

// Unlocks and then closes; once fd_ is -1, further calls do nothing.
void LiveLease::Release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool LiveLease::TryAcquire(const std::filesystem::path& root, const std::string& owner, bool& busy,
                           std::string& message) {
  // Any lease already held is dropped first, so a failed call leaves none held.
  Release();
  busy = false;
  message.clear();

  if (!root.is_absolute() || owner.empty() || owner.size() > kMaxOwnerBytes) {
    message = "the AXO7 lease root or owner is invalid";
    return false;
  }

  struct stat info {};
  ScopedFd rootFd = OpenOwnedDataRoot(root, info);
  if (!rootFd.valid()) {
    message = "the Corvane data directory is not a safe owned directory";
    return false;
  }

  // An existing directory is accepted here, because the next step checks it.
  if (::mkdirat(rootFd.get(), kRuntimeDirectoryName, 0700) != 0 && errno != EEXIST) {
    message = "the Corvane runtime directory could not be created";
    return false;
  }

  ScopedFd runtimeFd = OpenOwnedDirectory(rootFd.get(), kRuntimeDirectoryName, 077, info);
  if (!runtimeFd.valid()) {
    message = "the Corvane runtime directory is not private";
    return false;
  }
  rootFd.Reset();

  // 0600 applies only when the file is created; an existing file is checked below.
  ScopedFd leaseFd =
      OpenWithoutBlocking(runtimeFd.get(), kLeaseFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!leaseFd.valid()) {
    message = "the AXO7 live lease could not be opened safely";
    return false;
  }

  struct stat named {};
  // Requires a regular file of the user with one link and no bits beyond owner read and write,
  // sets it to exactly 0600, and then checks that the name still leads to this descriptor without
  // following a link.
  bool safe = ::fstat(leaseFd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() &&
              info.st_nlink == 1 && (info.st_mode & 0177) == 0 && ::fchmod(leaseFd.get(), 0600) == 0 &&
              ::fstatat(runtimeFd.get(), kLeaseFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
              named.st_dev == info.st_dev && named.st_ino == info.st_ino;
  if (!safe) {
    message = "the AXO7 live lease has unsafe ownership or permissions";
    return false;
  }
  runtimeFd.Reset();

  // EWOULDBLOCK means another process holds the lock, which is reported through busy.
  if (::flock(leaseFd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      busy = true;
      message = "another Corvane or AXO7 Audio Unit instance owns AXO7";
    } else {
      message = "the AXO7 live lease could not be acquired";
    }
    return false;
  }

  // The record is written only while the lock is held.
  if (!WriteLeaseRecord(leaseFd.get(), owner)) {
    ::flock(leaseFd.get(), LOCK_UN);
    message = "the AXO7 live lease record could not be written";
    return false;
  }

  fd_ = leaseFd.Release();
  return true;
}

}  // namespace corvane::axo7

// Uses the home directory from the password database for the real user id, not an environment
// variable; root stays empty on failure.
bool CorvaneDataRoot(std::filesystem::path& root) {
  root.clear();
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no suggestion, and then 16384 bytes are used.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Doubles the buffer on each ERANGE, for example 16384 to 32768, and stops trying once it has
  // reached 1 MiB.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return false;
  root = std::filesystem::path(found->pw_dir) / "Corvane";
  return true;
}
