/*
 * Keeps a process-wide byte limit in a relaxed atomic and checks a shape against it by division,
 * so the element product never overflows.
 */
#include "core/array_limit.h"

#include <atomic>
#include <cstdint>

namespace mlx::core::detail {
namespace {

std::atomic<size_t> limit{size_t{1} << 32};

}  // namespace

size_t max_array_bytes() { return limit.load(std::memory_order_relaxed); }
void set_max_array_bytes(size_t bytes) { limit.store(bytes, std::memory_order_relaxed); }

bool within_array_limit(const Shape& shape, Dtype dtype) {
  const uint64_t bound = max_array_bytes();
  uint64_t n = 1;
  for (auto d : shape) {
    // A zero dimension skips this test, and the product then stays zero and always fits.
    if (d != 0 && n > bound / static_cast<uint64_t>(d)) {
      return false;
    }
    n *= static_cast<uint64_t>(d);
  }
  return n <= bound / dtype.size;
}

}  // namespace mlx::core::detail
