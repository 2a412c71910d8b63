#pragma once

// Loops over MLX's own math functions (math_functions.h) run in a form
// built for AVX2 and FMA when the processor has them (with F16C, which the
// half conversions of half_blocks.h take), where each std::fmaf is one
// instruction instead of a call into the C library and the loop runs eight
// elements at a time. A fused multiply-add rounds once either way, and
// vector lanes take the same steps, so both forms give the same bits.

namespace mlx::core {

// The processor has AVX2, FMA and F16C (and the system saves their
// registers) and no test asked for the portable form.
bool use_fma_math();

// Where use_fma_math() holds, the processor has AVX-512 F, BW, DQ and VL
// too and no test lowered the vector level below them: the loops written
// for AVX-512 (math_loops_avx512.h) run.
bool use_avx512_math();

// Test seam: runs the portable form even where FMA is there.
void force_portable_math(bool portable);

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
// calls are compiled into each form) in the form this processor takes.
template <typename Loop>
void run_math_loop(const Loop& loop) {
#if defined(__x86_64__)
  if (use_fma_math()) {
    detail::run_with_fma(loop);
    return;
  }
#endif
  detail::run_portable(loop);
}

}  // namespace mlx::core
