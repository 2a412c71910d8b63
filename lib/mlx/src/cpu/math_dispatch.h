#pragma once

// Loops over MLX's own math functions (math_functions.h) run in a form
// built for AVX2 and FMA where the kernel table's level has them
// (kernel_table.h), where each std::fmaf is one instruction instead of a
// call into the C library and the loop runs eight elements at a time. A
// fused multiply-add rounds once either way, and vector lanes take the
// same steps, so both forms give the same bits.

#include "cpu/kernel_table.h"

namespace mlx::core {

namespace detail {

#if defined(__x86_64__)
template <typename Loop>
__attribute__((target("avx2,fma"))) void run_with_fma(const Loop& loop) {
  loop();
}
#endif

template <typename Loop>
void run_portable(const Loop& loop) {
  loop();
}

}  // namespace detail

// Runs `loop` (a lambda marked always_inline, so that it and the math it
// calls are compiled into each form) in the form of the kernel table.
template <typename Loop>
void run_math_loop(const Loop& loop) {
#if defined(__x86_64__)
  if (kernel_table().level >= VectorLevel::avx2) {
    detail::run_with_fma(loop);
    return;
  }
#endif
  detail::run_portable(loop);
}

}  // namespace mlx::core
