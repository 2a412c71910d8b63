/*
 * Reads a line by alternating poll, waiting at most 250 ms, with a one-byte read, so between bytes
 * it can notice the stop flags and the deadline. The buffer is cleared on entry and grows byte by
 * byte, and only a non-empty line ended by a line feed is a success.
 */
#include "service/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/core/process_flags.h"

namespace {

// Caps each poll wait, which bounds how late a set flag or a passed deadline is noticed.
constexpr std::chrono::milliseconds kLongestWait{250};

}  // namespace

ReadResult ReadLine(int fd, unsigned long maxBytes, std::string& line, bool observeFlags,
                    std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  line.clear();
  const bool hasDeadline = timeout.count() > 0;
  // Computed even without a deadline, but read only when hasDeadline is true.
  const Clock::time_point deadline = Clock::now() + timeout;
  // poll ignores a negative descriptor, which would make this wait forever.
  if (fd < 0) return ReadResult::Error;

  for (;;) {
    if (observeFlags && (gStopRequested.load() || gSignalReceived.load() != 0)) {
      return ReadResult::Stopped;
    }

    int waitMs = static_cast<int>(kLongestWait.count());
    if (hasDeadline) {
      const auto remaining = deadline - Clock::now();
      // Checked before every byte's poll, so a peer sending bytes slowly still reaches the
      // deadline.
      if (remaining < std::chrono::milliseconds(1)) return ReadResult::Error;
      if (remaining < std::chrono::milliseconds(2)) {
        waitMs = 1;
      } else {
        const auto wholeMs = std::chrono::duration_cast<std::chrono::milliseconds>(remaining);
        // Waits the remaining whole milliseconds, capped: 1.2 s left gives 250, and 40.7 ms gives
        // 40.
        waitMs = static_cast<int>(std::min(wholeMs, kLongestWait).count());
      }
    }

    pollfd descriptor{fd, POLLIN, 0};
    const int ready = poll(&descriptor, 1, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Error;
    }
    // A timed-out poll loops back to recheck the flags and the deadline.
    if (ready == 0) continue;
    // A hang-up alone is left to the read, which then sees the end of input.
    if ((descriptor.revents & (POLLERR | POLLNVAL)) != 0) return ReadResult::Error;

    char byte = 0;
    const ssize_t count = read(fd, &byte, 1);
    // End of input after some bytes is an unfinished line, so it is an error, not end of file.
    if (count == 0) return line.empty() ? ReadResult::EndOfFile : ReadResult::Error;
    if (count < 0) {
      if (errno == EINTR) continue;
      return ReadResult::Error;
    }
    if (byte == '\n') return line.empty() ? ReadResult::Error : ReadResult::Line;
    line.push_back(byte);
    // Checked after the push, so exactly maxBytes bytes are allowed and one more fails.
    if (line.size() > maxBytes) return ReadResult::Error;
  }
}
