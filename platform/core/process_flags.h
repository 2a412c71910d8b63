// The helper's two process-wide flags. The service writes them (the stop
// flag after "shutdown" and at the end of the accept loop, the signal flag
// from the SIGTERM/SIGINT handler); the line reader, the watchdog and the
// session's blocking steps only read them.
#pragma once

#include <atomic>

extern std::atomic<bool> gStopRequested;
extern std::atomic<int> gSignalReceived;  // 1 once a signal arrived; never cleared

// The signal handler stores into gSignalReceived, so both must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);
