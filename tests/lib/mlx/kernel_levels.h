#pragma once

// The kernel levels lib/mlx's kernels come in (kernel_table.h): AVX-512,
// AVX2 with FMA and F16C, and the portable one. Tests run them at every
// level this processor has; where bits are the rule all give the same.

#include <gtest/gtest.h>

#include <vector>

#include "lib/mlx/src/cpu/kernel_table.h"

namespace mlx_test {

// The levels this processor runs, the widest first.
inline std::vector<mlx::core::VectorLevel> kernel_levels() {
  using mlx::core::VectorLevel;
  std::vector<VectorLevel> levels;
  for (VectorLevel l : {VectorLevel::avx512, VectorLevel::avx2, VectorLevel::portable}) {
    if (l <= mlx::core::cpu_vector_level()) levels.push_back(l);
  }
  return levels;
}

inline const char* kernel_level_name(mlx::core::VectorLevel level) {
  switch (level) {
    case mlx::core::VectorLevel::avx512: return "Avx512";
    case mlx::core::VectorLevel::avx2: return "Avx2";
    case mlx::core::VectorLevel::portable: break;
  }
  return "Portable";
}

// Every kernel runs at `level` while this lives.
class ScopedKernelLevel {
 public:
  explicit ScopedKernelLevel(mlx::core::VectorLevel level) {
    mlx::core::use_kernel_table(&mlx::core::kernel_table_of(level));
  }
  ~ScopedKernelLevel() { mlx::core::use_kernel_table(nullptr); }
  ScopedKernelLevel(const ScopedKernelLevel&) = delete;
  ScopedKernelLevel& operator=(const ScopedKernelLevel&) = delete;
};

// Runs f once at each level.
template <typename F>
void in_every_kernel_level(F f) {
  for (mlx::core::VectorLevel level : kernel_levels()) {
    SCOPED_TRACE(kernel_level_name(level));
    ScopedKernelLevel scoped(level);
    f();
  }
}

}  // namespace mlx_test
