#pragma once

// CORVANE_MLX_VECTOR_LEVEL=avx2 or portable runs lib/mlx's kernels at that
// level, below the processor's own (kernel_table.h); applied before any
// benchmark runs in a program that links kernel_level.cpp.

#include <string>

namespace corvane::bench {

// The level lib/mlx's kernels run at: "avx512", "avx2" or "portable".
std::string KernelLevelName();

}  // namespace corvane::bench
