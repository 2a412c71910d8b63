/*
 * Runs an action inside another thread's open of a named file by answering fanotify
 * open-permission events on a directory from a private thread. The constructor sets up the mark
 * and the stop pipe, then starts Serve, which keeps each opener blocked until it writes FAN_ALLOW
 * and runs the action first when the opened file's name matches. The destructor wakes Serve
 * through the stop pipe and joins it before closing the descriptors it uses.
 */
#include "tests/session/act_on_first_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <climits>

ScopedActOnFirstOpen::ScopedActOnFirstOpen(const std::filesystem::path& directory,
                                           std::string name, std::function<void()> action)
    : name_(std::move(name)), action_(std::move(action)) {
  // The event's own descriptor is opened without blocking, so a FIFO
  // opened in the directory cannot hold this thread.
  fanotifyFd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // With no fanotify descriptor the object stays unarmed, no thread starts and the destructor does
  // nothing.
  if (fanotifyFd_ < 0) return;
  if (fanotify_mark(fanotifyFd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD,
                    directory.c_str()) != 0 ||
      pipe2(stopPipe_, O_CLOEXEC) != 0) {
    close(fanotifyFd_);
    fanotifyFd_ = -1;
    return;
  }
  // The thread starts only after every descriptor it polls is valid.
  thread_ = std::thread([this] { Serve(); });
}

ScopedActOnFirstOpen::~ScopedActOnFirstOpen() {
  if (fanotifyFd_ < 0) return;
  char stop = 's';
  if (write(stopPipe_[1], &stop, 1) != 1) {
    // The thread then ends when the descriptors close below.
  }
  // Joining before the closes keeps Serve from polling or answering on a descriptor that is
  // already closed or reused.
  thread_.join();
  close(stopPipe_[0]);
  close(stopPipe_[1]);
  close(fanotifyFd_);
}

void ScopedActOnFirstOpen::Serve() {
  alignas(fanotify_event_metadata) char buffer[4096];
  while (true) {
    pollfd fds[2] = {{fanotifyFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    ssize_t length = read(fanotifyFd_, buffer, sizeof(buffer));
    if (length <= 0) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      // An event without a descriptor has nothing to answer, so it is skipped.
      if (event->fd < 0) continue;
      if (!acted_.load()) {
        char opened[PATH_MAX] = {};
        // The proc link of the event descriptor gives the opened file's path; only its last
        // component is compared with name_.
        const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
        if (readlink(link.c_str(), opened, sizeof(opened) - 1) > 0 &&
            std::filesystem::path(opened).filename() == name_) {
          action_();
          // The flag is set after the action returns, so acted() turns true only once the action
          // is done; opens of other names leave it false.
          acted_.store(true);
        }
      }
      fanotify_response response{};
      response.fd = event->fd;
      response.response = FAN_ALLOW;
      // Answering after the action keeps the opener blocked until the action's changes are in
      // place.
      if (write(fanotifyFd_, &response, sizeof(response)) != sizeof(response)) return;
      close(event->fd);
    }
  }
}
