// A write loop that reports its outcome and never waits longer than its
// bound, so a peer that stops reading cannot hold the helper.
#pragma once

#include <chrono>
#include <string_view>

// Writes every byte, waiting for writability before each write and
// repeating writes a signal interrupted. A bound of zero or less waits
// without a deadline. False when a write fails or the bound passes first.
bool WriteAllWithin(int fd, std::string_view bytes, std::chrono::milliseconds bound);
