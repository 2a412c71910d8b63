#pragma once

// Sixteen float lanes in AVX-512 (F, BW, DQ, VL) registers, and the one
// rounding of float to each half type there. Only translation units built
// for those instructions include this; it must give the same bits as the
// portable lanes.

#include <immintrin.h>

#include <cstdint>

namespace mlx::core::kernels {

struct Avx512Lanes {
  static constexpr int kLanes = 16;
  using F = __m512;
  using U = __m512i;

  static F set1(float a) { return _mm512_set1_ps(a); }
  static F load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, F a) { _mm512_storeu_ps(p, a); }

  static F load_bf16(const uint16_t* p) {
    __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  static F load_f16(const uint16_t* p) {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  }

  // Nearest-even bfloat16 in the upper half of each lane, as the integer
  // rounding of the portable form does it; the hardware conversion would
  // flush subnormals.
  static U bf16_rounded(F a) {
    U u = _mm512_castps_si512(a);
    U lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    return _mm512_add_epi32(u, _mm512_add_epi32(lsb, _mm512_set1_epi32(0x7FFF)));
  }
  // For the kernels' steps between loads and stores: a NaN stays a NaN
  // (results of arithmetic on bfloat16 values have no low bits to carry
  // into it), and the store makes it MLX's one NaN.
  static F round_bf16(F a) {
    return _mm512_castsi512_ps(_mm512_and_si512(bf16_rounded(a), _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  // Nearest-even bfloat16 in the low half of each lane; every NaN becomes
  // MLX's one NaN, 0x7FC0.
  static U bf16_bits(F a) {
    __mmask16 nan = _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q);
    return _mm512_mask_blend_epi32(nan, _mm512_srli_epi32(bf16_rounded(a), 16), _mm512_set1_epi32(0x7FC0));
  }
  static void store_bf16(uint16_t* p, F a) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(bf16_bits(a)));
  }
  static F round_f16(F a) { return _mm512_cvtph_ps(_mm512_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)); }
  // Sixteen float16 values; every NaN becomes MLX's one NaN of its sign, 0x7D00.
  static __m256i f16_bits(F a) {
    __m256i h = _mm512_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256i canonical =
        _mm256_or_si256(_mm256_and_si256(h, _mm256_set1_epi16(static_cast<short>(0x8000))), _mm256_set1_epi16(0x7D00));
    return _mm256_mask_mov_epi16(h, _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q), canonical);
  }
  static void store_f16(uint16_t* p, F a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), f16_bits(a)); }
  static F broadcast_bf16(uint16_t bits) {
    return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits) << 16)));
  }
  static F broadcast_f16(uint16_t bits) { return _mm512_cvtph_ps(_mm256_set1_epi16(static_cast<short>(bits))); }

  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F fma(F a, F b, F c) { return fmadd(a, b, c); }  // a * b + c rounded once
  static F fnmadd(F a, F b, F c) { return _mm512_fnmadd_ps(a, b, c); }
  // The lanes' sum, adding lane l + half to lane l as the halves shrink.
  static float halving_sum(F a) {
    __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(a), _mm512_extractf32x8_ps(a, 1));
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_movehdup_ps(s2)));
  }

  static U load_u(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static U set1u(uint32_t a) { return _mm512_set1_epi32(static_cast<int>(a)); }
  // Lanes 0-7 p[0], lanes 8-15 p[1].
  static U set1u_pair(const uint32_t* p) {
    return _mm512_inserti64x4(_mm512_set1_epi32(static_cast<int>(p[0])), _mm256_set1_epi32(static_cast<int>(p[1])), 1);
  }
  static U srlv(U a, U s) { return _mm512_srlv_epi32(a, s); }
  static U and_(U a, U b) { return _mm512_and_si512(a, b); }
  static U load_u8(const uint8_t* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static F to_float(U a) { return _mm512_cvtepi32_ps(a); }
  // Lane i of `table` for each lane's low four bits; the rest are ignored.
  static F lookup16(U index, F table) { return _mm512_permutexvar_ps(index, table); }

  // Sums of 16 floats folded in halves into 8 doubles: to[l] +=
  // s[l] + s[l + 8], added in float.
  static void add_folded_sums(const F* s, double* to) {
    __m256 folded = _mm256_add_ps(_mm512_castps512_ps256(s[0]), _mm512_extractf32x8_ps(s[0], 1));
    _mm512_storeu_pd(to, _mm512_add_pd(_mm512_loadu_pd(to), _mm512_cvtps_pd(folded)));
  }
  // The same into to[l] = +0.0 + ..., as into zeroed sums.
  static void set_folded_sums(const F* s, double* to) {
    __m256 folded = _mm256_add_ps(_mm512_castps512_ps256(s[0]), _mm512_extractf32x8_ps(s[0], 1));
    _mm512_storeu_pd(to, _mm512_add_pd(_mm512_setzero_pd(), _mm512_cvtps_pd(folded)));
  }
  // s[l] + s[l + 4], then likewise by halves down to one.
  static double sum_of_eight(const double* s) {
    __m256d s4 = _mm256_add_pd(_mm256_loadu_pd(s), _mm256_loadu_pd(s + 4));
    __m128d s2 = _mm_add_pd(_mm256_castpd256_pd128(s4), _mm256_extractf128_pd(s4, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s2, _mm_unpackhi_pd(s2, s2)));
  }
};

}  // namespace mlx::core::kernels
