#pragma once

// Which vector instructions the matrix-product kernels use, decided at run
// time from what the processor reports.

namespace mlx::core {

// The instruction sets the kernels come in, each including the one before.
enum class VectorLevel { portable, avx2, avx512 };

// What this processor runs and this build holds kernels for: AVX2 with FMA
// and F16C; AVX-512 F, BW, DQ and VL. Either only where the system saves
// their registers.
VectorLevel cpu_vector_level();

// The level the kernels take now: the processor's, or lower where a test
// asked for it.
VectorLevel kernel_vector_level();

// Test seam: every level gives the same bits; a test lowers the level to
// check that. limit_vector_level(VectorLevel::avx512) lifts the limit.
void limit_vector_level(VectorLevel level);

}  // namespace mlx::core
