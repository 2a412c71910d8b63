/*
 * Writes a whole buffer to a descriptor within an optional time bound. Each write waits in poll
 * for writability, and the time left is checked before every poll. Interrupted calls and writes
 * that would block are repeated, and short writes advance the offset until every byte is out.
 */
#include "service/bounded_write.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool WriteAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  const bool hasDeadline = bound.count() > 0;
  const Clock::time_point deadline = Clock::now() + bound;
  if (fd < 0) return false;

  std::size_t written = 0;
  while (written < bytes.size()) {
    int waitMs = -1;
    if (hasDeadline) {
      // ceil rounds up, so a remainder of 0.4 ms becomes a 1 ms poll rather than a 0 ms one. The
      // cap of 1,000,000 ms keeps the value within int.
      const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return false;
      waitMs = static_cast<int>(std::min<long long>(remaining.count(), 1000 * 1000));
    }
    pollfd descriptor{fd, POLLOUT, 0};
    const int ready = poll(&descriptor, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) continue;  // the deadline is checked on the next turn
    if ((descriptor.revents & (POLLERR | POLLNVAL)) != 0) return false;

    const ssize_t count = write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}
