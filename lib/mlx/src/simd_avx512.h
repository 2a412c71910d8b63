#pragma once

// Sixteen float lanes in AVX-512 (F, BW, DQ, VL) registers. Only the
// translation unit built for those instructions includes this; it must
// give the same bits as the portable lanes.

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
  // Every NaN becomes MLX's one NaN, 0x7FC0.
  static void store_bf16(uint16_t* p, F a) {
    __mmask16 nan = _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q);
    U bits = _mm512_mask_blend_epi32(nan, _mm512_srli_epi32(bf16_rounded(a), 16), _mm512_set1_epi32(0x7FC0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(bits));
  }
  static F round_f16(F a) { return _mm512_cvtph_ps(_mm512_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)); }
  // Every NaN becomes MLX's one NaN of its sign, 0x7D00.
  static void store_f16(uint16_t* p, F a) {
    __m256i h = _mm512_cvtps_ph(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __mmask16 nan = _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q);
    U sign = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(a), 16), _mm512_set1_epi32(0x8000));
    __m256i canonical = _mm512_cvtepi32_epi16(_mm512_or_si512(sign, _mm512_set1_epi32(0x7D00)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_mask_blend_epi16(nan, h, canonical));
  }
  static F broadcast_bf16(uint16_t bits) {
    return _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(static_cast<uint32_t>(bits) << 16)));
  }
  static F broadcast_f16(uint16_t bits) { return _mm512_cvtph_ps(_mm256_set1_epi16(static_cast<short>(bits))); }

  static F add(F a, F b) { return _mm512_add_ps(a, b); }
  static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
  static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
  static F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
  static F fnmadd(F a, F b, F c) { return _mm512_fnmadd_ps(a, b, c); }
  // The lanes' sum, adding lane l + half to lane l as the halves shrink.
  static float halving_sum(F a) {
    __m256 s8 = _mm256_add_ps(_mm512_castps512_ps256(a), _mm512_extractf32x8_ps(a, 1));
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(s8), _mm256_extractf128_ps(s8, 1));
    __m128 s2 = _mm_add_ps(s4, _mm_movehl_ps(s4, s4));
    return _mm_cvtss_f32(_mm_add_ss(s2, _mm_movehdup_ps(s2)));
  }

  // r[i] lane j becomes r[j] lane i.
  static void transpose(F r[16]) {
    F t[16];
    for (int i = 0; i < 16; i += 2) {
      t[i] = _mm512_unpacklo_ps(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_ps(r[i], r[i + 1]);
    }
    // Within each 128-bit lane, rows 4i..4i+3 now form a 4x4 block.
    for (int i = 0; i < 16; i += 4) {
      r[i] = _mm512_shuffle_ps(t[i], t[i + 2], 0x44);
      r[i + 1] = _mm512_shuffle_ps(t[i], t[i + 2], 0xEE);
      r[i + 2] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0x44);
      r[i + 3] = _mm512_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    // Then the 4x4 blocks of 128-bit lanes.
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0x88);
      t[i + 4] = _mm512_shuffle_f32x4(r[i], r[i + 4], 0xDD);
      t[i + 8] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0x88);
      t[i + 12] = _mm512_shuffle_f32x4(r[i + 8], r[i + 12], 0xDD);
    }
    for (int i = 0; i < 4; ++i) {
      r[i] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0x88);
      r[i + 8] = _mm512_shuffle_f32x4(t[i], t[i + 8], 0xDD);
      r[i + 4] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0x88);
      r[i + 12] = _mm512_shuffle_f32x4(t[i + 4], t[i + 12], 0xDD);
    }
  }

  static U load_u(const uint32_t* p) { return _mm512_loadu_si512(p); }
  static U set1u(uint32_t a) { return _mm512_set1_epi32(static_cast<int>(a)); }
  // Even lanes p[0], odd lanes p[1].
  static U broadcast_u64(const uint32_t* p) {
    uint64_t pair;
    __builtin_memcpy(&pair, p, sizeof(pair));
    return _mm512_set1_epi64(static_cast<long long>(pair));
  }
  // Lanes 0-7 p[0], lanes 8-15 p[1].
  static U set1u_pair(const uint32_t* p) {
    return _mm512_inserti64x4(_mm512_set1_epi32(static_cast<int>(p[0])), _mm256_set1_epi32(static_cast<int>(p[1])), 1);
  }
  static U srlv(U a, U s) { return _mm512_srlv_epi32(a, s); }
  static U and_(U a, U b) { return _mm512_and_si512(a, b); }
  static U load_u8(const uint8_t* p) {
    return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  // table[q] per lane, for q < 16.
  static F lookup(F table, U q) { return _mm512_permutexvar_ps(q, table); }
  static F to_float(U a) { return _mm512_cvtepi32_ps(a); }

  // ---- dense products ----
  // Half-precision weights taken two at a time: each 32-bit lane holds the
  // values of two neighbouring steps, the first in its low half.
  static U load_pairs(const uint16_t* p) { return _mm512_loadu_si512(p); }
  static void store_pairs(uint32_t* p, U a) { _mm512_storeu_si512(p, a); }
  // r[i] lane j becomes r[j] lane i.
  static void transpose_pairs(U r[16]) {
    F f[16];
    for (int i = 0; i < 16; ++i) f[i] = _mm512_castsi512_ps(r[i]);
    transpose(f);
    for (int i = 0; i < 16; ++i) r[i] = _mm512_castps_si512(f[i]);
  }
  // A pair's first values to low, its second ones to high.
  static void widen_pairs_bf16(U a, F& low, F& high) {
    low = _mm512_castsi512_ps(_mm512_slli_epi32(a, 16));
    high = _mm512_castsi512_ps(_mm512_and_si512(a, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u))));
  }
  static void widen_pairs_f16(U a, F& low, F& high) {
    // The first values to the lower 256 bits, the second ones to the upper.
    alignas(64) static constexpr uint16_t kSplit[32] = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30,
                                                        1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31};
    U split = _mm512_permutexvar_epi16(_mm512_load_si512(kSplit), a);
    low = _mm512_cvtph_ps(_mm512_castsi512_si256(split));
    high = _mm512_cvtph_ps(_mm512_extracti64x4_epi64(split, 1));
  }

  // ---- quantised products ----
  // 4-bit weights of bfloat16 type looked up in word tables: a register
  // of 32 words holds the 16-entry tables of two rows, so one two-register
  // word permute dequantises 32 weights of four rows.

  // The tables of two rows from their entries as floats holding bfloat16
  // values: words 0-15 from a, 16-31 from b (their upper halves).
  static U bf16_table_pair(F a, F b) {
    alignas(64) static constexpr uint16_t kUpperHalves[32] = {1,  3,  5,  7,  9,  11, 13, 15, 17, 19, 21,
                                                              23, 25, 27, 29, 31, 33, 35, 37, 39, 41, 43,
                                                              45, 47, 49, 51, 53, 55, 57, 59, 61, 63};
    return _mm512_permutex2var_epi16(_mm512_castps_si512(a), _mm512_load_si512(kUpperHalves), _mm512_castps_si512(b));
  }
  // The 16 bytes at each of four rows, 128-bit part c holding the dwords c
  // of rows 0-3: part c then has, at shift 4t, the values 8c + t (low
  // words) and 8c + t + 4 (high words) of the four rows.
  static U row_quad_dwords(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, const uint8_t* r3) {
    alignas(64) static constexpr uint32_t kByDword[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    U rows = _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r0)));
    rows = _mm512_inserti32x4(rows, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1)), 1);
    rows = _mm512_inserti32x4(rows, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r2)), 2);
    rows = _mm512_inserti32x4(rows, _mm_loadu_si128(reinterpret_cast<const __m128i*>(r3)), 3);
    return _mm512_permutexvar_epi32(_mm512_load_si512(kByDword), rows);
  }
  // The weights of the values at shift 4 * shift of row_quad_dwords: the
  // table words of row i are 16i-16i+15 of (low, high).
  static U bf16_lookup_quad(U quad, int shift, U low, U high) {
    const U kRowOfDword =
        _mm512_set_epi32(0x00300030, 0x00200020, 0x00100010, 0, 0x00300030, 0x00200020, 0x00100010, 0, 0x00300030,
                         0x00200020, 0x00100010, 0, 0x00300030, 0x00200020, 0x00100010, 0);
    U values = _mm512_srli_epi32(quad, static_cast<unsigned>(4 * shift));
    // (values & 0xF) | row, in every word
    U index = _mm512_ternarylogic_epi32(values, _mm512_set1_epi32(0x000F000F), kRowOfDword, 0xEA);
    return _mm512_permutex2var_epi16(low, index, high);
  }
  // The 128-bit parts: part j of q[i] becomes part i of q[j].
  static void transpose_parts(U q[4]) {
    U t0 = _mm512_shuffle_i32x4(q[0], q[1], 0x44), t1 = _mm512_shuffle_i32x4(q[0], q[1], 0xEE);
    U t2 = _mm512_shuffle_i32x4(q[2], q[3], 0x44), t3 = _mm512_shuffle_i32x4(q[2], q[3], 0xEE);
    q[0] = _mm512_shuffle_i32x4(t0, t2, 0x88);
    q[1] = _mm512_shuffle_i32x4(t0, t2, 0xDD);
    q[2] = _mm512_shuffle_i32x4(t1, t3, 0x88);
    q[3] = _mm512_shuffle_i32x4(t1, t3, 0xDD);
  }
  // 8-bit weights read into output lanes: the 32 bytes at a (lanes 0-7)
  // and at b (lanes 8-15), whose dwords transpose_row_pairs turns into
  // lanes of one row each.
  static U row_pair_dwords(const uint8_t* a, const uint8_t* b) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    return _mm512_inserti64x4(_mm512_castsi256_si512(low), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), 1);
  }
  // From r[i] = row_pair_dwords(row i, row i + 8), r[c] lane i becomes
  // dword c of row i.
  static void transpose_row_pairs(U r[8]) {
    U t[8];
    for (int i = 0; i < 8; i += 2) {
      t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
      t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
      r[i] = _mm512_unpacklo_epi64(t[i], t[i + 2]);
      r[i + 1] = _mm512_unpackhi_epi64(t[i], t[i + 2]);
      r[i + 2] = _mm512_unpacklo_epi64(t[i + 1], t[i + 3]);
      r[i + 3] = _mm512_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    // Each 128-bit part now holds four rows' dword of one column; the
    // parts of rows 0-3 and 4-7 of each half are paired up.
    const U kLow = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), kHigh = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    for (int i = 0; i < 4; ++i) {
      t[i] = _mm512_permutex2var_epi64(r[i], kLow, r[i + 4]);
      t[i + 4] = _mm512_permutex2var_epi64(r[i], kHigh, r[i + 4]);
    }
    for (int i = 0; i < 8; ++i) r[i] = t[i];
  }
};

}  // namespace mlx::core::kernels
