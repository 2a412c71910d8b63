/*
 * Factors the fanotify permission watcher into ScopedFanotifyHold, which runs a callback on each
 * event's descriptor before answering FAN_ALLOW, and builds the first-read and first-open helpers
 * on it. Each helper's callback captures this and uses members, and hold_ is declared after them:
 * it is built last and destroyed first, so its thread is joined before those members go away. If
 * the mark or stop pipe cannot be set up, the hold stays unarmed with no thread.
 */
#include "tests/session/fanotify_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

ScopedFanotifyHold::ScopedFanotifyHold(std::uint64_t mask, const std::filesystem::path& path,
                                       std::function<void(int fd)> onEvent)
    : onEvent_(std::move(onEvent)) {
  fanotifyFd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fanotifyFd_ < 0) return;
  if (fanotify_mark(fanotifyFd_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0 || pipe2(stopPipe_, O_CLOEXEC) != 0) {
    close(fanotifyFd_);
    fanotifyFd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

ScopedFanotifyHold::~ScopedFanotifyHold() {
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

void ScopedFanotifyHold::Serve() {
  alignas(fanotify_event_metadata) char buffer[4096];
  while (true) {
    pollfd fds[2] = {{fanotifyFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    // A readable stop pipe ends the loop even when events are waiting, and a failed poll ends it
    // too.
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    ssize_t length = read(fanotifyFd_, buffer, sizeof(buffer));
    if (length <= 0) return;
    auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(event, length); event = FAN_EVENT_NEXT(event, length)) {
      if (event->fd < 0) continue;
      // The callback runs while the process that caused the event still waits for the answer
      // below.
      onEvent_(event->fd);
      fanotify_response response{};
      response.fd = event->fd;
      response.response = FAN_ALLOW;
      if (write(fanotifyFd_, &response, sizeof(response)) != sizeof(response)) return;
      // Each event descriptor is closed after its answer so none outlive their event.
      close(event->fd);
    }
  }
}

ScopedChangeOnFirstRead::ScopedChangeOnFirstRead(const std::filesystem::path& file)
    : hold_(FAN_ACCESS_PERM, file, [this](int fd) {
        // Only the first read event changes the file; later ones pass through unchanged.
        if (changed_) return;
        struct stat info {};
        fstat(fd, &info);
        timespec times[2] = {info.st_atim, info.st_mtim};
        times[1].tv_sec += 5;
        futimens(fd, times);
        changed_ = true;
      }) {}

ScopedActOnFirstOpen::ScopedActOnFirstOpen(const std::filesystem::path& directory, std::string name,
                                           std::function<void()> action)
    : name_(std::move(name)),
      action_(std::move(action)),
      hold_(FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, directory, [this](int fd) {
        // acted_ is atomic because acted() reads it from the test's thread while this callback, on
        // the hold's thread, sets it.
        if (acted_.load()) return;
        char opened[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), opened, sizeof(opened) - 1) > 0 &&
            std::filesystem::path(opened).filename() == name_) {
          action_();
          acted_.store(true);
        }
      }) {}
