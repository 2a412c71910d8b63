// Built with AVX2 and F16C: this file includes nothing inline that other
// files share, so no instruction of theirs can leak into the rest.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace mlx::core::detail {

namespace {

// Eight floats rounded to float16; NaN lanes become sign | 0x7D00.
__m128i float16_lanes(__m256 v) {
  __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
  __m128i canonical =
      _mm_or_si128(_mm_and_si128(h, _mm_set1_epi16(static_cast<short>(0x8000))), _mm_set1_epi16(0x7D00));
  return _mm_blendv_epi8(h, canonical, nan16);
}

// Eight floats rounded to bfloat16, to nearest even; NaN lanes become 0x7FC0.
__m128i bfloat16_lanes(__m256 v) {
  __m256i x = _mm256_castps_si256(v);
  __m256i odd = _mm256_and_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(1));
  __m256i rounded = _mm256_srli_epi32(_mm256_add_epi32(x, _mm256_add_epi32(odd, _mm256_set1_epi32(0x7FFF))), 16);
  __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  rounded = _mm256_blendv_epi8(rounded, _mm256_set1_epi32(0x7FC0), nan);
  // Both halves hold values below 2^16, so the saturating pack keeps them.
  __m128i lo = _mm256_castsi256_si128(rounded), hi = _mm256_extracti128_si256(rounded, 1);
  return _mm_packus_epi32(lo, hi);
}

__m256 widened_bfloat16(__m128i h) { return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16)); }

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
  in_eights(x, y, n, [](const uint16_t* a, float* b) {
    _mm256_storeu_ps(b, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))));
  });
}

void narrow_f16c(const float* x, uint16_t* y, size_t n) {
  in_eights(x, y, n, [](const float* a, uint16_t* b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), float16_lanes(_mm256_loadu_ps(a)));
  });
}

void widen_bfloat_avx2(const uint16_t* x, float* y, size_t n) {
  in_eights(x, y, n, [](const uint16_t* a, float* b) {
    _mm256_storeu_ps(b, widened_bfloat16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))));
  });
}

void narrow_bfloat_avx2(const float* x, uint16_t* y, size_t n) {
  in_eights(x, y, n, [](const float* a, uint16_t* b) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b), bfloat16_lanes(_mm256_loadu_ps(a)));
  });
}

}  // namespace mlx::core::detail
