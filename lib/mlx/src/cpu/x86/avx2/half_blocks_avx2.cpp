// Built with AVX2, FMA and F16C: the inline code this file shares
// (simd_avx2.h) only files built for the same instructions include, so
// none of theirs can leak into the rest.
#include <cstddef>
#include <cstdint>

#include "cpu/x86/avx2/simd_avx2.h"

namespace mlx::core::detail {

namespace {

using Lanes = kernels::Avx2Lanes;

// Runs a block of eight lanes over n elements; the tail goes through a
// full block, so it takes the same steps.
template <typename In, typename Out, typename Block>
void in_eights(const In* x, Out* y, size_t n, Block block) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    block(x + i, y + i);
  }
  if (i < n) {
    In xs[8] = {};
    Out ys[8];
    for (size_t k = 0; k < n - i; ++k) {
      xs[k] = x[i + k];
    }
    block(xs, ys);
    for (size_t k = 0; k < n - i; ++k) {
      y[i + k] = ys[k];
    }
  }
}

}  // namespace

void widen_f16c(const uint16_t* x, float* y, size_t n) {
  in_eights(x, y, n, [](const uint16_t* a, float* b) { Lanes::store(b, Lanes::load_f16(a)); });
}

void narrow_f16c(const float* x, uint16_t* y, size_t n) {
  in_eights(x, y, n, [](const float* a, uint16_t* b) { Lanes::store_f16(b, Lanes::load(a)); });
}

void widen_bfloat_avx2(const uint16_t* x, float* y, size_t n) {
  in_eights(x, y, n, [](const uint16_t* a, float* b) { Lanes::store(b, Lanes::load_bf16(a)); });
}

void narrow_bfloat_avx2(const float* x, uint16_t* y, size_t n) {
  in_eights(x, y, n, [](const float* a, uint16_t* b) { Lanes::store_bf16(b, Lanes::load(a)); });
}

}  // namespace mlx::core::detail
