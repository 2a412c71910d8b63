// Built with AVX2, FMA and F16C: the inline code this file shares
// (simd_avx2.h) only files built for the same instructions include, so
// none of theirs can leak into the rest.
#include "cpu/half_arithmetic.h"

#include "cpu/x86/avx2/simd_avx2.h"

namespace mlx::core {

namespace {

// Of two NaNs the result is the first operand's, as in the portable form's
// scalar arithmetic: the sum and product are written out, since the
// compiler may swap the operands of the intrinsics.
template <HalfOp op>
__m256 apply(__m256 a, __m256 b) {
  __m256 r;
  if constexpr (op == HalfOp::Add) {
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
  } else if constexpr (op == HalfOp::Subtract) {
    return _mm256_sub_ps(a, b);
  } else if constexpr (op == HalfOp::Multiply) {
    asm("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
  } else {
    return _mm256_div_ps(a, b);
  }
}

using Lanes = kernels::Avx2Lanes;

template <HalfOp op>
void run(const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    Lanes::store_f16(z + i, apply<op>(Lanes::load_f16(x + i), Lanes::load_f16(y + i)));
  }
  if (i < n) {
    // The tail through a full-width block, so it rounds the same way.
    alignas(16) uint16_t xs[8] = {}, ys[8] = {}, zs[8];
    for (size_t k = 0; k < n - i; ++k) {
      xs[k] = x[i + k];
      ys[k] = y[i + k];
    }
    Lanes::store_f16(zs, apply<op>(Lanes::load_f16(xs), Lanes::load_f16(ys)));
    for (size_t k = 0; k < n - i; ++k) {
      z[i + k] = zs[k];
    }
  }
}

}  // namespace

void half_arithmetic_f16c(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  switch (op) {
    case HalfOp::Add: return run<HalfOp::Add>(x, y, z, n);
    case HalfOp::Subtract: return run<HalfOp::Subtract>(x, y, z, n);
    case HalfOp::Multiply: return run<HalfOp::Multiply>(x, y, z, n);
    case HalfOp::Divide: return run<HalfOp::Divide>(x, y, z, n);
  }
}

}  // namespace mlx::core
