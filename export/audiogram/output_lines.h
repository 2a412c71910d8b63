#pragma once

#include <cstdint>
#include <string>

namespace audiogram {

// Writes one line with a line feed on standard output and flushes it at once;
// false when it could not be written (its reader has gone away, say).
[[nodiscard]] bool printLine(const std::string& line);
[[nodiscard]] bool printProgressLine(int64_t completedFrames, int64_t totalFrames);
[[nodiscard]] bool printCompleteLine();

}  // namespace audiogram
