/*
 * Chooses at run time which form the math loops take: FMA needs AVX2-level processor support and
 * no portable override set by a test, and AVX-512 also needs the kernel vector level.
 */
#include "math_dispatch.h"

#include <atomic>

#include "cpu_features.h"

namespace mlx::core {

namespace {

std::atomic<bool> forced_portable{false};

}  // namespace

bool use_fma_math() {
  return cpu_vector_level() >= VectorLevel::avx2 && !forced_portable.load(std::memory_order_relaxed);
}

bool use_avx512_math() { return use_fma_math() && kernel_vector_level() >= VectorLevel::avx512; }

void force_portable_math(bool portable) { forced_portable.store(portable, std::memory_order_relaxed); }

}  // namespace mlx::core
