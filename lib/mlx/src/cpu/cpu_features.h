#pragma once

// Which vector instructions this processor runs, decided at run time from
// what it reports; kernel_table.h holds the kernels of each level.

namespace mlx::core {

// The instruction sets the kernels come in, each including the one before.
enum class VectorLevel { portable, avx2, avx512 };

// What this processor runs and this build holds kernels for: AVX2 with FMA
// and F16C; AVX-512 F, BW, DQ and VL. Either only where the system saves
// their registers.
VectorLevel cpu_vector_level();

}  // namespace mlx::core
