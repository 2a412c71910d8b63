// Built with AVX2 and F16C: this file includes nothing inline that other
// files share, so no instruction of theirs can leak into the rest.
#include <immintrin.h>

#include "half_arithmetic.h"

namespace mlx::core {

namespace {

template <HalfOp op>
__m256 apply(__m256 a, __m256 b) {
  if constexpr (op == HalfOp::Add) {
    return _mm256_add_ps(a, b);
  } else if constexpr (op == HalfOp::Subtract) {
    return _mm256_sub_ps(a, b);
  } else if constexpr (op == HalfOp::Multiply) {
    return _mm256_mul_ps(a, b);
  } else {
    return _mm256_div_ps(a, b);
  }
}

// Eight results rounded to half; NaN lanes become sign | 0x7D00.
__m128i to_half(__m256 r) {
  __m128i h = _mm256_cvtps_ph(r, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(r, r, _CMP_UNORD_Q));
  __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
  __m128i canonical =
      _mm_or_si128(_mm_and_si128(h, _mm_set1_epi16(static_cast<short>(0x8000))), _mm_set1_epi16(0x7D00));
  return _mm_blendv_epi8(h, canonical, nan16);
}

template <HalfOp op>
void run(const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    __m256 b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + i), to_half(apply<op>(a, b)));
  }
  if (i < n) {
    // The tail through a full-width block, so it rounds the same way.
    alignas(16) uint16_t xs[8] = {}, ys[8] = {}, zs[8];
    for (size_t k = 0; k < n - i; ++k) {
      xs[k] = x[i + k];
      ys[k] = y[i + k];
    }
    __m256 a = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(xs)));
    __m256 b = _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(ys)));
    _mm_store_si128(reinterpret_cast<__m128i*>(zs), to_half(apply<op>(a, b)));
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
