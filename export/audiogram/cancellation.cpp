/*
 * Holds the cancellation flag that the signal handler sets, and the two ways the render polls it:
 * a throwing check for the loops and FFmpeg's interrupt callback.
 */
#include "export/audiogram/cancellation.h"

#include "export/audiogram/failure.h"

namespace audiogram {

std::atomic<bool> gCancelled{false};
// A lock-free atomic, so storing to it from a signal handler is async-signal-safe.
static_assert(std::atomic<bool>::is_always_lock_free);

void handleSignal(int) { gCancelled.store(true); }

void failIfCancelled() {
  if (gCancelled.load()) fail("Audiogram rendering cancelled");
}

int interruptedBySignal(void*) { return gCancelled.load() ? 1 : 0; }

}  // namespace audiogram
