/*
 * Holds a process-wide byte limit, starting at 2^32, which is read and set through relaxed atomic
 * loads and stores.
 */
#include "array_limit.h"

#include <atomic>

namespace mlx::core::detail {
namespace {

std::atomic<size_t> limit{size_t{1} << 32};

}  // namespace

size_t max_array_bytes() { return limit.load(std::memory_order_relaxed); }
void set_max_array_bytes(size_t bytes) { limit.store(bytes, std::memory_order_relaxed); }

}  // namespace mlx::core::detail
