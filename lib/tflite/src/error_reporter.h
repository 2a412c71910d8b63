// Diagnostics on standard error, one "ERROR: " line each, as the runtime's
// default reporter writes them.
#pragma once

namespace corvane::tflite {

void ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace corvane::tflite
