// Names of the builtin operator codes, for messages.
#pragma once

#include <cstdint>

namespace corvane::tflite {

const char* OperatorName(int32_t code);

}  // namespace corvane::tflite
