#pragma once

// Eight float lanes in AVX2, FMA and F16C registers, and the one rounding
// of float to each half type there. Only translation units built for those
// instructions include this; it must give the same bits as the portable
// lanes.

#include <immintrin.h>

#include <cstdint>

namespace mlx::core::kernels {

struct Avx2Lanes {
  static constexpr int kLanes = 8;
  using F = __m256;
  using U = __m256i;

  static F set1(float a) { return _mm256_set1_ps(a); }
  static F load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, F a) { _mm256_storeu_ps(p, a); }

  static F load_bf16(const uint16_t* p) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  static F load_f16(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

  // Nearest-even bfloat16 in the upper half of each lane, as the integer
  // rounding of the portable form does it (a NaN's payload may carry).
  static U bf16_rounded(F a) {
    U u = _mm256_castps_si256(a);
    U lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
    return _mm256_add_epi32(u, _mm256_add_epi32(lsb, _mm256_set1_epi32(0x7FFF)));
  }
  // For the kernels' steps between loads and stores: a NaN stays a NaN
  // (results of arithmetic on bfloat16 values have no low bits to carry
  // into it), and the store makes it MLX's one NaN.
  static F round_bf16(F a) {
    return _mm256_castsi256_ps(_mm256_and_si256(bf16_rounded(a), _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  // Eight bfloat16 values; every NaN becomes MLX's one NaN, 0x7FC0.
  static __m128i bf16_lanes(F a) {
    U rounded = _mm256_srli_epi32(bf16_rounded(a), 16);
    U nan = _mm256_castps_si256(_mm256_cmp_ps(a, a, _CMP_UNORD_Q));
    rounded = _mm256_blendv_epi8(rounded, _mm256_set1_epi32(0x7FC0), nan);
    // Every lane is below 2^16, so the saturating pack keeps it.
    return _mm_packus_epi32(_mm256_castsi256_si128(rounded), _mm256_extracti128_si256(rounded, 1));
  }
  static void store_bf16(uint16_t* p, F a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), bf16_lanes(a)); }
  static F round_f16(F a) { return _mm256_cvtph_ps(_mm256_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)); }
  // Eight float16 values; every NaN becomes MLX's one NaN of its sign, 0x7D00.
  static __m128i f16_lanes(F a) {
    __m128i h = _mm256_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    U nan = _mm256_castps_si256(_mm256_cmp_ps(a, a, _CMP_UNORD_Q));
    __m128i nan16 = _mm_packs_epi32(_mm256_castsi256_si128(nan), _mm256_extracti128_si256(nan, 1));
    __m128i canonical =
        _mm_or_si128(_mm_and_si128(h, _mm_set1_epi16(static_cast<short>(0x8000))), _mm_set1_epi16(0x7D00));
    return _mm_blendv_epi8(h, canonical, nan16);
  }
  static void store_f16(uint16_t* p, F a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), f16_lanes(a)); }
  static F broadcast_bf16(uint16_t bits) {
    return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits) << 16)));
  }
  static F broadcast_f16(uint16_t bits) { return _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(bits))); }

  static F add(F a, F b) { return _mm256_add_ps(a, b); }
  static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
  static F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
  static F fma(F a, F b, F c) { return fmadd(a, b, c); }  // a * b + c rounded once
  static F fnmadd(F a, F b, F c) { return _mm256_fnmadd_ps(a, b, c); }
  // The lanes' sum, adding lane l + half to lane l as the halves shrink.
  static float halving_sum(F a) {
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_movehdup_ps(s2)));
  }

  static U load_u(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static U set1u(uint32_t a) { return _mm256_set1_epi32(static_cast<int>(a)); }
  static U srlv(U a, U s) { return _mm256_srlv_epi32(a, s); }
  static U and_(U a, U b) { return _mm256_and_si256(a, b); }
  static U load_u8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static F to_float(U a) { return _mm256_cvtepi32_ps(a); }

  // Sums of 16 floats folded in halves into 8 doubles: to[l] +=
  // s[l] + s[l + 8], added in float.
  static void add_folded_sums(const F* s, double* to) {
    F folded = _mm256_add_ps(s[0], s[1]);
    _mm256_storeu_pd(to, _mm256_add_pd(_mm256_loadu_pd(to), _mm256_cvtps_pd(_mm256_castps256_ps128(folded))));
    _mm256_storeu_pd(to + 4, _mm256_add_pd(_mm256_loadu_pd(to + 4), _mm256_cvtps_pd(_mm256_extractf128_ps(folded, 1))));
  }
  // The same into to[l] = +0.0 + ..., as into zeroed sums.
  static void set_folded_sums(const F* s, double* to) {
    F folded = _mm256_add_ps(s[0], s[1]);
    _mm256_storeu_pd(to, _mm256_add_pd(_mm256_setzero_pd(), _mm256_cvtps_pd(_mm256_castps256_ps128(folded))));
    _mm256_storeu_pd(to + 4, _mm256_add_pd(_mm256_setzero_pd(), _mm256_cvtps_pd(_mm256_extractf128_ps(folded, 1))));
  }
  // s[l] + s[l + 4], then likewise by halves down to one.
  static double sum_of_eight(const double* s) {
    __m256d s4 = _mm256_add_pd(_mm256_loadu_pd(s), _mm256_loadu_pd(s + 4));
    __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(s4), _mm256_extractf128_pd(s4, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2)));
  }
};

}  // namespace mlx::core::kernels
