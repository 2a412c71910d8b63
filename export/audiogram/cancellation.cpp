#include "export/audiogram/cancellation.h"

namespace audiogram {

std::atomic<bool> gCancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void handleSignal(int) { gCancelled.store(true); }

}  // namespace audiogram
