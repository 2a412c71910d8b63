#pragma once

// Which vector instructions the matrix-product kernels use, decided at run
// time from what the processor reports.

namespace mlx::core {

// True when the processor has AVX2, FMA and F16C and this build holds
// kernels for them.
bool cpu_has_avx2_kernels();

// Whether the kernels take their AVX2 form now: the processor has it and
// no test asked for the portable form.
bool use_avx2_kernels();

// Test seam: the portable kernels give the same bits as the AVX2 ones;
// a test switches to them to check that.
void force_portable_kernels(bool portable);

}  // namespace mlx::core
