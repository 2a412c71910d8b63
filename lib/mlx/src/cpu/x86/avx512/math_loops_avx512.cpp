// Built with AVX-512 F, BW, DQ and VL: the inline code this file shares
// (simd_avx512.h) only files built for the same instructions include, so
// none of theirs can leak into the rest.
#include "cpu/x86/avx512/math_loops_avx512.h"

#include <immintrin.h>

#include "cpu/softmax_lanes_impl.h"
#include "cpu/x86/avx512/simd_avx512.h"

namespace mlx::core::detail {

namespace {

constexpr size_t kLanes = 16;
constexpr float kInfinity = __builtin_inff();

__m512 lanes_of(float v) { return _mm512_set1_ps(v); }

// Calls body(i, mask) for the vectors of n elements from 0: whole ones
// with every lane set, which the compiler turns into plain loads and
// stores, then the partial one with the lanes below n.
template <typename Body>
__attribute__((always_inline)) inline void for_each_vector(size_t n, Body body) {
  size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    body(i, __mmask16(0xFFFF));
  }
  if (i < n) {
    body(i, __mmask16((1u << (n - i)) - 1u));
  }
}

__mmask16 nan_lanes(__m512 v) { return _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q); }

// exp_value of math_functions.h on sixteen lanes, step for step. Lanes
// past +-88 and NaN lanes are rare in data: only vectors holding one take
// the clamp and the edge values, which change no other lane.
__m512 exp_lanes(__m512 x) {
  __mmask16 outside = _mm512_cmp_ps_mask(_mm512_abs_ps(x), lanes_of(88.0f), _CMP_NLE_UQ);
  // max and min take their second operand for NaN, as the scalar
  // comparisons do.
  __m512 inside = outside == 0 ? x : _mm512_min_ps(_mm512_max_ps(x, lanes_of(-88.0f)), lanes_of(88.0f));
  __m512 y = _mm512_mul_ps(inside, lanes_of(1.442695f));
  __m512 k = _mm512_roundscale_ps(_mm512_add_ps(y, lanes_of(0.5f)), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  __mmask16 rounded_up = _mm512_cmp_ps_mask(_mm512_sub_ps(k, lanes_of(0.5f)), y, _CMP_GT_OQ);
  k = _mm512_mask_sub_ps(k, rounded_up, k, lanes_of(1.0f));
  __m512 f = _mm512_sub_ps(y, k);
  __m512 p = lanes_of(1.535336188319500e-4f);
  p = _mm512_fmadd_ps(p, f, lanes_of(1.339887440266574e-3f));
  p = _mm512_fmadd_ps(p, f, lanes_of(9.618437357674640e-3f));
  p = _mm512_fmadd_ps(p, f, lanes_of(5.550332471162809e-2f));
  p = _mm512_fmadd_ps(p, f, lanes_of(2.402264791363012e-1f));
  p = _mm512_fmadd_ps(p, f, lanes_of(6.931472028550421e-1f));
  p = _mm512_fmadd_ps(p, f, lanes_of(1.0f));
  __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvttps_epi32(k), _mm512_set1_epi32(127)), 23);
  __m512 e = _mm512_mul_ps(_mm512_castsi512_ps(bits), p);
  if (outside == 0) {
    return e;
  }
  e = _mm512_mask_mov_ps(e, _mm512_cmp_ps_mask(x, lanes_of(88.0f), _CMP_GT_OQ), lanes_of(kInfinity));
  e = _mm512_mask_mov_ps(e, _mm512_cmp_ps_mask(x, lanes_of(-88.0f), _CMP_LT_OQ), _mm512_setzero_ps());
  return _mm512_mask_mov_ps(e, nan_lanes(x), x);
}

// Loads and stores of each element kind, widened to float and rounded back
// as the element types' own conversions do (MLX's one NaN of each type).
struct Floats {
  static __m512 load(const void* p, size_t i, __mmask16 m) {
    return _mm512_maskz_loadu_ps(m, static_cast<const float*>(p) + i);
  }
  static void store(void* p, size_t i, __mmask16 m, __m512 v) {
    _mm512_mask_storeu_ps(static_cast<float*>(p) + i, m, v);
  }
  static __m512 rounded(__m512 v) { return v; }
};

struct Bfloats {
  static __m512i bits(__m512 v) { return kernels::Avx512Lanes::bf16_bits(v); }
  static __m512 load(const void* p, size_t i, __mmask16 m) {
    __m256i h = _mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(p) + i);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  // The low halves of the 32-bit lanes gathered into the lower 256 bits: a
  // word permute, which is quicker here than the narrowing move.
  static void store(void* p, size_t i, __mmask16 m, __m512 v) {
    const __m512i low_halves = _mm512_set_epi16(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 28, 26, 24, 22, 20,
                                                18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    __m512i packed = _mm512_permutexvar_epi16(low_halves, bits(v));
    _mm256_mask_storeu_epi16(static_cast<uint16_t*>(p) + i, m, _mm512_castsi512_si256(packed));
  }
  static __m512 rounded(__m512 v) { return _mm512_castsi512_ps(_mm512_slli_epi32(bits(v), 16)); }
};

struct Halves {
  static __m256i bits(__m512 v) { return kernels::Avx512Lanes::f16_bits(v); }
  static __m512 load(const void* p, size_t i, __mmask16 m) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(p) + i));
  }
  static void store(void* p, size_t i, __mmask16 m, __m512 v) {
    _mm256_mask_storeu_epi16(static_cast<uint16_t*>(p) + i, m, bits(v));
  }
  static __m512 rounded(__m512 v) { return _mm512_cvtph_ps(bits(v)); }
};

// Runs run(E{}) with the loads and stores of the element kind.
template <typename Run>
auto with_kind(VectorElement kind, Run run) {
  switch (kind) {
    case VectorElement::float16: return run(Halves{});
    case VectorElement::bfloat16: return run(Bfloats{});
    case VectorElement::float32: break;
  }
  return run(Floats{});
}

// 1 / (1 + e) for e = e^|x| rounded to the element type, mirrored for
// positive x (sigmoid_from_exp).
template <typename E>
void sigmoid_lanes(const void* x, void* y, size_t n) {
  for_each_vector(
      n, [&](size_t i, __mmask16 m) __attribute__((always_inline)) {
        __m512 v = E::load(x, i, m);
        __m512 e = E::rounded(exp_lanes(_mm512_abs_ps(v)));
        __m512 s = _mm512_div_ps(lanes_of(1.0f), _mm512_add_ps(lanes_of(1.0f), e));
        __mmask16 negative = _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ);
        E::store(y, i, m, _mm512_mask_mov_ps(_mm512_sub_ps(lanes_of(1.0f), s), negative, s));
      });
}

// Of two NaN operands it does not matter whose comes out: bfloat16 has one.
template <HalfOp op>
__m512 arithmetic_lanes(__m512 a, __m512 b) {
  if constexpr (op == HalfOp::Add) {
    return _mm512_add_ps(a, b);
  } else if constexpr (op == HalfOp::Subtract) {
    return _mm512_sub_ps(a, b);
  } else if constexpr (op == HalfOp::Multiply) {
    return _mm512_mul_ps(a, b);
  } else {
    return _mm512_div_ps(a, b);
  }
}

template <HalfOp op>
void bfloat_arithmetic(const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  for_each_vector(
      n, [&](size_t i, __mmask16 m) __attribute__((always_inline)) {
        Bfloats::store(z, i, m, arithmetic_lanes<op>(Bfloats::load(x, i, m), Bfloats::load(y, i, m)));
      });
}

// Sixteen rows of sixteen turned into sixteen columns of sixteen: columns[j]
// holds element j of every row, row r in lane r.
void transpose(const __m512 rows[kLanes], __m512 columns[kLanes]) {
  __m512 pairs[kLanes];
  for (size_t p = 0; p < kLanes; p += 2) {
    pairs[p] = _mm512_unpacklo_ps(rows[p], rows[p + 1]);
    pairs[p + 1] = _mm512_unpackhi_ps(rows[p], rows[p + 1]);
  }
  // quads[4q + c]: in each 128-bit lane L, rows 4q..4q+3 at column 4L + c.
  __m512 quads[kLanes];
  for (size_t q = 0; q < kLanes; q += 4) {
    __m512d lo0 = _mm512_castps_pd(pairs[q]), hi0 = _mm512_castps_pd(pairs[q + 1]);
    __m512d lo1 = _mm512_castps_pd(pairs[q + 2]), hi1 = _mm512_castps_pd(pairs[q + 3]);
    quads[q] = _mm512_castpd_ps(_mm512_unpacklo_pd(lo0, lo1));
    quads[q + 1] = _mm512_castpd_ps(_mm512_unpackhi_pd(lo0, lo1));
    quads[q + 2] = _mm512_castpd_ps(_mm512_unpacklo_pd(hi0, hi1));
    quads[q + 3] = _mm512_castpd_ps(_mm512_unpackhi_pd(hi0, hi1));
  }
  for (size_t c = 0; c < 4; ++c) {
    __m512 s0 = _mm512_shuffle_f32x4(quads[c], quads[4 + c], _MM_SHUFFLE(1, 0, 1, 0));
    __m512 s1 = _mm512_shuffle_f32x4(quads[c], quads[4 + c], _MM_SHUFFLE(3, 2, 3, 2));
    __m512 s2 = _mm512_shuffle_f32x4(quads[8 + c], quads[12 + c], _MM_SHUFFLE(1, 0, 1, 0));
    __m512 s3 = _mm512_shuffle_f32x4(quads[8 + c], quads[12 + c], _MM_SHUFFLE(3, 2, 3, 2));
    columns[c] = _mm512_shuffle_f32x4(s0, s2, _MM_SHUFFLE(2, 0, 2, 0));
    columns[4 + c] = _mm512_shuffle_f32x4(s0, s2, _MM_SHUFFLE(3, 1, 3, 1));
    columns[8 + c] = _mm512_shuffle_f32x4(s1, s3, _MM_SHUFFLE(2, 0, 2, 0));
    columns[12 + c] = _mm512_shuffle_f32x4(s1, s3, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// Each row's values turned into exp(value - the row's max) in place and
// the exponentials summed in order, all rows at once: row r in lane r,
// sixteen columns at a time turned on their side. The sums' chain of adds
// waits on nothing but the exponentials of its own columns.
__m512 exponentials_and_ordered_sums(float* e, size_t rows, size_t n, const float* maxima) {
  __m512 sum = _mm512_setzero_ps();
  for_each_vector(
      n, [&](size_t j, __mmask16 m) __attribute__((always_inline)) {
        __m512 tile[kLanes], columns[kLanes];
        for (size_t r = 0; r < kLanes; ++r) {
          if (r < rows) {
            float* at = e + r * n + j;
            tile[r] = exp_lanes(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, at), lanes_of(maxima[r])));
            _mm512_mask_storeu_ps(at, m, tile[r]);
          } else {
            tile[r] = _mm512_setzero_ps();
          }
        }
        transpose(tile, columns);
        size_t count = n - j < kLanes ? n - j : kLanes;
        for (size_t c = 0; c < count; ++c) {
          sum = _mm512_add_ps(sum, columns[c]);
        }
      });
  return sum;
}

// The steps of softmax_rows_in_lanes, sixteen rows at most.
struct SoftmaxLanes {
  static constexpr size_t kLanes = 16;

  template <typename E>
  static float row_max(const void* x, size_t first, size_t n, float* e, bool& nan) {
    __m512 part = lanes_of(-kInfinity);
    __mmask16 nans = 0;
    for_each_vector(
        n, [&](size_t i, __mmask16 m) __attribute__((always_inline)) {
          __m512 v = E::load(x, first + i, m);
          nans |= nan_lanes(v);
          part = _mm512_mask_max_ps(part, m, v, part);
          _mm512_mask_storeu_ps(e + i, m, v);
        });
    nan = nans != 0;
    // Which of +0 and -0 is the max changes no exponential.
    return _mm512_reduce_max_ps(part);
  }

  static __m512 exponentials_and_ordered_sums(float* e, size_t rows, size_t n, const float* maxima) {
    return detail::exponentials_and_ordered_sums(e, rows, n, maxima);
  }

  static __m512 inverse(__m512 sums) { return _mm512_div_ps(lanes_of(1.0f), sums); }

  template <typename E>
  static void store_scaled_row(const float* e, __m512 inverses, size_t r, void* y, size_t first, size_t n) {
    __m512 inv = _mm512_permutexvar_ps(_mm512_set1_epi32(static_cast<int>(r)), inverses);
    for_each_vector(
        n, [&](size_t i, __mmask16 m) __attribute__((always_inline)) {
          E::store(y, first + i, m, _mm512_mul_ps(_mm512_maskz_loadu_ps(m, e + i), inv));
        });
  }
};

}  // namespace

void sigmoid_avx512(VectorElement kind, const void* x, void* y, size_t n) {
  with_kind(kind, [&](auto e) { sigmoid_lanes<decltype(e)>(x, y, n); });
}

void bfloat_arithmetic_avx512(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n) {
  switch (op) {
    case HalfOp::Add: return bfloat_arithmetic<HalfOp::Add>(x, y, z, n);
    case HalfOp::Subtract: return bfloat_arithmetic<HalfOp::Subtract>(x, y, z, n);
    case HalfOp::Multiply: return bfloat_arithmetic<HalfOp::Multiply>(x, y, z, n);
    case HalfOp::Divide: return bfloat_arithmetic<HalfOp::Divide>(x, y, z, n);
  }
}

uint32_t softmax_rows_avx512(VectorElement kind, const void* x, void* y, size_t rows, size_t n, float* scratch) {
  return with_kind(kind,
                   [&](auto e) { return softmax_rows_in_lanes<SoftmaxLanes, decltype(e)>(x, y, rows, n, scratch); });
}

}  // namespace mlx::core::detail
