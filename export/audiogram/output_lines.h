#pragma once

#include <cstdint>
#include <string>

namespace audiogram {

// Writes one line with a line feed on standard output and flushes it at once.
void printLine(const std::string& line);
void printProgressLine(int64_t completedFrames, int64_t totalFrames);
void printCompleteLine();

}  // namespace audiogram
