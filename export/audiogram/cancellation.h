#pragma once

#include <atomic>

namespace audiogram {

// Set by SIGINT or SIGTERM and never cleared; the frame and audio loops stop at
// their next turn, and a failure reported after it exits with 130.
extern std::atomic<bool> gCancelled;

void handleSignal(int signalNumber);

// Ends the render with its cancellation failure once a signal has come; the
// long steps call it at each turn, so a signal ends any phase within a second.
void failIfCancelled();

// For FFmpeg's interrupt callback: non-zero once a signal has come.
int interruptedBySignal(void*);

}  // namespace audiogram
