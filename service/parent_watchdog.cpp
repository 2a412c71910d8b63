/*
 * Polls on the caller's thread whether the parent process is gone, and ends the whole process at
 * once if it is.
 */
#include "service/parent_watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/core/process_flags.h"

namespace {

constexpr std::chrono::milliseconds kCheckInterval{250};
constexpr int kParentGoneExitCode = 4;

// getppid changes once the parent dies and the process is reparented; kill with signal 0 only
// probes, and ESRCH means no such process, while a permission error still counts as alive.
bool ParentIsGone(pid_t parentPid) { return getppid() != parentPid || (kill(parentPid, 0) != 0 && errno == ESRCH); }

}  // namespace

void ParentWatchdog(pid_t parentPid) {
  while (!gStopRequested.load() && gSignalReceived.load() == 0) {
    // _exit skips destructors and atexit handlers.
    if (ParentIsGone(parentPid)) _exit(kParentGoneExitCode);
    std::this_thread::sleep_for(kCheckInterval);
  }
}
