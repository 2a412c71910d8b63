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

struct Halves {
  static __m256 load(const uint16_t* p) { return Lanes::load_f16(p); }
  static void store(uint16_t* p, __m256 v) { Lanes::store_f16(p, v); }
};

struct Bfloats {
  static __m256 load(const uint16_t* p) { return Lanes::load_bf16(p); }
  static void store(uint16_t* p, __m256 v) { Lanes::store_bf16(p, v); }
};

template <HalfOp op, typename E>
void run(const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    E::store(z + i, apply<op>(E::load(x + i), E::load(y + i)));
  }
  if (i < n) {
    // The tail through a full-width block, so it rounds the same way.
    alignas(16) uint16_t xs[8] = {}, ys[8] = {}, zs[8];
    for (size_t k = 0; k < n - i; ++k) {
      xs[k] = x[i + k];
      ys[k] = y[i + k];
    }
    E::store(zs, apply<op>(E::load(xs), E::load(ys)));
    for (size_t k = 0; k < n - i; ++k) {
      z[i + k] = zs[k];
    }
  }
}

template <typename E>
void run_op(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  switch (op) {
    case HalfOp::Add: return run<HalfOp::Add, E>(x, y, z, n);
    case HalfOp::Subtract: return run<HalfOp::Subtract, E>(x, y, z, n);
    case HalfOp::Multiply: return run<HalfOp::Multiply, E>(x, y, z, n);
    case HalfOp::Divide: return run<HalfOp::Divide, E>(x, y, z, n);
  }
}

}  // namespace

void half_arithmetic_f16c(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  run_op<Halves>(op, x, y, z, n);
}

void bfloat_arithmetic_avx2(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  run_op<Bfloats>(op, x, y, z, n);
}

}  // namespace mlx::core
