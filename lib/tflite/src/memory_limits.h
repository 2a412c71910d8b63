// Bounds on the storage one model may claim: a small hostile file must not
// be able to take the machine's memory. Tests and fuzzing lower them.
#pragma once

#include <cstddef>

namespace corvane::tflite::detail {

std::size_t MaxTensorBytes();       // one tensor, default 2 GiB
std::size_t MaxInterpreterBytes();  // all tensors of one interpreter, default 4 GiB

// Not part of the C API; affects interpreters created afterwards.
void SetMemoryLimits(std::size_t tensor_bytes, std::size_t interpreter_bytes);

}  // namespace corvane::tflite::detail
