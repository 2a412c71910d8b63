#include "math_dispatch.h"

#include <atomic>

namespace mlx::core {

namespace {

std::atomic<bool> forced_portable{false};

bool cpu_has_fma() {
#if defined(__x86_64__)
  // libgcc reports these only where the system also saves the AVX registers.
  static const bool has = __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

bool use_fma_math() { return cpu_has_fma() && !forced_portable.load(std::memory_order_relaxed); }

void force_portable_math(bool portable) { forced_portable.store(portable, std::memory_order_relaxed); }

}  // namespace mlx::core
