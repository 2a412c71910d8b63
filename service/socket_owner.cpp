/*
 * Creates the helper's listening Unix socket so that it is private from the start. The path is
 * recorded in the owner only after a successful bind, so the destructor never unlinks a path that
 * this process did not bind.
 */
#include "service/socket_owner.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace {

// The path field of the address this protocol was defined with; Linux's is
// larger, but the socket path keeps the same limit.
constexpr std::size_t kAddressPathBytes = 104;
// The number of pending connections the kernel queues for listen.
constexpr int kBacklog = 4;

}  // namespace

SocketOwner::~SocketOwner() {
  if (fd >= 0) close(fd);
  if (!path.empty()) unlink(path.c_str());
}

bool CreateListeningSocket(const std::filesystem::path& path, SocketOwner& owner) {
  const std::string& bytes = path.native();
  sockaddr_un address{};
  static_assert(sizeof(address.sun_path) >= kAddressPathBytes);
  // The path needs one more byte for its NUL: a 103-byte path fits in 104, but a 104-byte path
  // does not.
  if (bytes.empty() || bytes.size() + 1 > kAddressPathBytes) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.c_str(), bytes.size() + 1);

  owner.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (owner.fd < 0) return false;

  // The restrictive umask applies only to the bind, so the socket file is never created with group
  // or other bits.
  const mode_t previousMask = umask(077);
  const int bound = bind(owner.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  umask(previousMask);
  if (bound != 0) return false;
  owner.path = path;

  if (chmod(bytes.c_str(), 0600) != 0) return false;
  struct stat status {};
  // lstat examines the path itself rather than a link target, and checks the owner and an exact
  // mode of 0600.
  if (lstat(bytes.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || status.st_uid != getuid() ||
      (status.st_mode & 0777) != 0600) {
    return false;
  }
  if (listen(owner.fd, kBacklog) != 0) return false;
  // The descriptor is made non-blocking so that accept returns instead of waiting when a
  // connection vanishes after poll.
  const int flags = fcntl(owner.fd, F_GETFL);
  return flags >= 0 && fcntl(owner.fd, F_SETFL, flags | O_NONBLOCK) == 0;
}
