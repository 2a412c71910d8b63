/*
 * Defines the two flags the header declares; both start cleared.
 */
#include "platform/core/process_flags.h"

std::atomic<bool> gStopRequested{false};
std::atomic<int> gSignalReceived{0};
