#include "export/audiogram/output_lines.h"

#include <cinttypes>
#include <cstdio>

namespace audiogram {

void printLine(const std::string& line) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

void printProgressLine(int64_t completedFrames, int64_t totalFrames) {
  char line[128];
  snprintf(line, sizeof line, "{\"type\":\"progress\",\"phase\":\"render\",\"completedFrames\":%" PRId64
           ",\"totalFrames\":%" PRId64 "}",
           completedFrames, totalFrames);
  printLine(line);
}

void printCompleteLine() { printLine("{\"type\":\"complete\",\"ok\":true}"); }

}  // namespace audiogram
