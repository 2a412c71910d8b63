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

  static void transpose(F r[8]) {
    F t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    F t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    F t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    F t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    F s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    F s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    F s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    F s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
    r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
  }

  static U load_u(const uint32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static U set1u(uint32_t a) { return _mm256_set1_epi32(static_cast<int>(a)); }
  static U srlv(U a, U s) { return _mm256_srlv_epi32(a, s); }
  static U and_(U a, U b) { return _mm256_and_si256(a, b); }
  static U load_u8(const uint8_t* p) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  }
  static F to_float(U a) { return _mm256_cvtepi32_ps(a); }

  // ---- dense products ----
  // Half-precision weights taken two at a time: each 32-bit lane holds the
  // values of two neighbouring steps, the first in its low half.
  static U load_pairs(const uint16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store_pairs(uint32_t* p, U a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a); }
  // r[i] lane j becomes r[j] lane i.
  static void transpose_pairs(U r[8]) {
    F f[8];
    for (int i = 0; i < 8; ++i) f[i] = _mm256_castsi256_ps(r[i]);
    transpose(f);
    for (int i = 0; i < 8; ++i) r[i] = _mm256_castps_si256(f[i]);
  }
  // A pair's first values to low, its second ones to high.
  static void widen_pairs_bf16(U a, F& low, F& high) {
    low = _mm256_castsi256_ps(_mm256_slli_epi32(a, 16));
    high = _mm256_castsi256_ps(_mm256_and_si256(a, _mm256_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  static void widen_pairs_f16(U a, F& low, F& high) {
    // In each 128-bit half the four first values, then the four second
    // ones; then the first values of both halves together.
    const U split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                     0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    U s = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, split), 0xD8);
    low = _mm256_cvtph_ps(_mm256_castsi256_si128(s));
    high = _mm256_cvtph_ps(_mm256_extracti128_si256(s, 1));
  }
};

}  // namespace mlx::core::kernels
