/*
 * Moves a watched file's modification time forward during the first read of it, while the reader
 * is held by a fanotify access-permission event. The constructor marks the file and starts Serve
 * on its own thread; the destructor signals the stop pipe and joins that thread before closing the
 * descriptors it uses.
 */
#include "tests/session/change_on_first_read.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

ScopedChangeOnFirstRead::ScopedChangeOnFirstRead(const std::filesystem::path& file) {
  fanotifyFd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fanotifyFd_ < 0) return;
  if (fanotify_mark(fanotifyFd_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0 ||
      pipe2(stopPipe_, O_CLOEXEC) != 0) {
    close(fanotifyFd_);
    fanotifyFd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

ScopedChangeOnFirstRead::~ScopedChangeOnFirstRead() {
  if (fanotifyFd_ < 0) return;
  char stop = 's';
  if (write(stopPipe_[1], &stop, 1) != 1) {
    // The thread then ends when the descriptors close below.
  }
  thread_.join();
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  close(fanotifyFd_);
}

void ScopedChangeOnFirstRead::Serve() {
  // Local to Serve, so only the first read event in the object's lifetime changes the file.
  bool changed = false;
  alignas(fanotify_event_metadata) char buffer[4096];
  while (true) {
    pollfd fds[2] = {{fanotifyFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    ssize_t length = read(fanotifyFd_, buffer, sizeof(buffer));
    if (length <= 0) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      if (event->fd < 0) continue;
      if (!changed) {
        struct stat info {};
        fstat(event->fd, &info);
        // Access time stays as it was and only the modification time moves, by five seconds: 100 s
        // becomes 105 s.
        timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_sec += 5;
        // The change goes through the event's own descriptor, so it hits the file being read even
        // if its name has moved.
        futimens(event->fd, times);
        changed = true;
      }
      fanotify_response response{};
      response.fd = event->fd;
      response.response = FAN_ALLOW;
      // FAN_ALLOW lets the held read continue once the change is in place.
      if (write(fanotifyFd_, &response, sizeof(response)) != sizeof(response)) return;
      close(event->fd);
    }
  }
}
