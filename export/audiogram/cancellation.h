#pragma once

#include <atomic>

namespace audiogram {

// Set by SIGINT or SIGTERM and never cleared; the frame and audio loops stop at
// their next turn, and a failure reported after it exits with 130.
extern std::atomic<bool> gCancelled;

void handleSignal(int signalNumber);

}  // namespace audiogram
