/*
 * Writes newline-terminated JSON status lines to standard output and flushes after each one, so a
 * reader sees progress and completion as they happen.
 */
#include "export/audiogram/output_lines.h"

#include <cinttypes>
#include <cstdio>

namespace audiogram {

bool printLine(const std::string& line) {
  // The line feed is attempted only when the whole body was written, so a short write never adds
  // it.
  bool written = fwrite(line.data(), 1, line.size(), stdout) == line.size() && fputc('\n', stdout) != EOF;
  return fflush(stdout) == 0 && written;
}

bool printProgressLine(int64_t completedFrames, int64_t totalFrames) {
  char line[128];
  snprintf(line, sizeof line,
           "{\"type\":\"progress\",\"phase\":\"render\",\"completedFrames\":%" PRId64 ",\"totalFrames\":%" PRId64 "}",
           completedFrames, totalFrames);
  return printLine(line);
}

bool printCompleteLine() { return printLine("{\"type\":\"complete\",\"ok\":true}"); }

}  // namespace audiogram
