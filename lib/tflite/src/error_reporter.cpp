/*
 * Formats a printf-style message into a 1024-byte buffer, cutting longer text, and writes it to
 * standard error as one flushed "ERROR: " line.
 */
#include "error_reporter.h"

#include <cstdarg>
#include <cstdio>

namespace corvane::tflite {

void ReportError(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::fprintf(stderr, "ERROR: %s\n", line);
  std::fflush(stderr);
}

}  // namespace corvane::tflite
