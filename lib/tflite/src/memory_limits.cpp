/*
 * Keeps the per-tensor and per-interpreter byte limits in process-wide atomics. MaxTensorBytes and
 * MaxInterpreterBytes read them, and SetMemoryLimits replaces them.
 */
#include "memory_limits.h"

#include <atomic>

namespace corvane::tflite::detail {
namespace {

std::atomic<std::size_t> tensor_limit{std::size_t{1} << 31};
std::atomic<std::size_t> interpreter_limit{std::size_t{4} << 30};

}  // namespace

std::size_t MaxTensorBytes() { return tensor_limit.load(std::memory_order_relaxed); }
std::size_t MaxInterpreterBytes() { return interpreter_limit.load(std::memory_order_relaxed); }

// The two stores are separate, so a concurrent reader may see the new tensor limit paired with the
// old interpreter limit.
void SetMemoryLimits(std::size_t tensor_bytes, std::size_t interpreter_bytes) {
  tensor_limit.store(tensor_bytes, std::memory_order_relaxed);
  interpreter_limit.store(interpreter_bytes, std::memory_order_relaxed);
}

}  // namespace corvane::tflite::detail
