// Built with AVX2, FMA and F16C, as the other files of this folder.
#include "cpu/x86/avx2/math_loops_avx2.h"

#include <immintrin.h>

#include <cstring>

#include "cpu/softmax_lanes_impl.h"
#include "cpu/x86/avx2/simd_avx2.h"

namespace mlx::core::detail {

namespace {

using kernels::Avx2Lanes;

constexpr size_t kLanes = 8;
constexpr float kInfinity = __builtin_inff();

__m256 lanes_of(float v) { return _mm256_set1_ps(v); }

// Every lane below `count` set, for the partial vector at a row's end.
__m256i lanes_below(size_t count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(count)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__m256 nan_lanes(__m256 v) { return _mm256_cmp_ps(v, v, _CMP_UNORD_Q); }

// exp_value of math_functions.h on eight lanes, step for step, as
// exp_lanes of math_loops_avx512.cpp takes them.
__m256 exp_lanes(__m256 x) {
  __m256 magnitude = _mm256_andnot_ps(lanes_of(-0.0f), x);
  const int outside = _mm256_movemask_ps(_mm256_cmp_ps(magnitude, lanes_of(88.0f), _CMP_NLE_UQ));
  // max and min take their second operand for NaN, as the scalar
  // comparisons do.
  __m256 inside = outside == 0 ? x : _mm256_min_ps(_mm256_max_ps(x, lanes_of(-88.0f)), lanes_of(88.0f));
  __m256 y = _mm256_mul_ps(inside, lanes_of(1.442695f));
  __m256 k = _mm256_floor_ps(_mm256_add_ps(y, lanes_of(0.5f)));
  __m256 rounded_up = _mm256_cmp_ps(_mm256_sub_ps(k, lanes_of(0.5f)), y, _CMP_GT_OQ);
  k = _mm256_sub_ps(k, _mm256_and_ps(rounded_up, lanes_of(1.0f)));
  __m256 f = _mm256_sub_ps(y, k);
  __m256 p = lanes_of(1.535336188319500e-4f);
  p = _mm256_fmadd_ps(p, f, lanes_of(1.339887440266574e-3f));
  p = _mm256_fmadd_ps(p, f, lanes_of(9.618437357674640e-3f));
  p = _mm256_fmadd_ps(p, f, lanes_of(5.550332471162809e-2f));
  p = _mm256_fmadd_ps(p, f, lanes_of(2.402264791363012e-1f));
  p = _mm256_fmadd_ps(p, f, lanes_of(6.931472028550421e-1f));
  p = _mm256_fmadd_ps(p, f, lanes_of(1.0f));
  __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(k), _mm256_set1_epi32(127)), 23);
  __m256 e = _mm256_mul_ps(_mm256_castsi256_ps(bits), p);
  if (outside == 0) {
    return e;
  }
  e = _mm256_blendv_ps(e, lanes_of(kInfinity), _mm256_cmp_ps(x, lanes_of(88.0f), _CMP_GT_OQ));
  e = _mm256_blendv_ps(e, _mm256_setzero_ps(), _mm256_cmp_ps(x, lanes_of(-88.0f), _CMP_LT_OQ));
  return _mm256_blendv_ps(e, x, nan_lanes(x));
}

// Loads and stores of eight elements of each kind, widened to float and
// rounded back as the element types' own conversions do (MLX's one NaN of
// each type).
struct Floats {
  static constexpr size_t kBytes = 4;
  static __m256 load(const void* p) { return _mm256_loadu_ps(static_cast<const float*>(p)); }
  static void store(void* p, __m256 v) { _mm256_storeu_ps(static_cast<float*>(p), v); }
  static __m256 rounded(__m256 v) { return v; }
};

struct Bfloats {
  static constexpr size_t kBytes = 2;
  static __m256 load(const void* p) { return Avx2Lanes::load_bf16(static_cast<const uint16_t*>(p)); }
  static void store(void* p, __m256 v) { Avx2Lanes::store_bf16(static_cast<uint16_t*>(p), v); }
  static __m256 rounded(__m256 v) {
    __m256i bits = _mm256_srli_epi32(Avx2Lanes::bf16_rounded(v), 16);
    bits = _mm256_blendv_epi8(bits, _mm256_set1_epi32(0x7FC0), _mm256_castps_si256(nan_lanes(v)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(bits, 16));
  }
};

struct Halves {
  static constexpr size_t kBytes = 2;
  static __m256 load(const void* p) { return Avx2Lanes::load_f16(static_cast<const uint16_t*>(p)); }
  static void store(void* p, __m256 v) { Avx2Lanes::store_f16(static_cast<uint16_t*>(p), v); }
  static __m256 rounded(__m256 v) { return _mm256_cvtph_ps(Avx2Lanes::f16_lanes(v)); }
};

template <typename E>
const void* element_at(const void* p, size_t i) {
  return static_cast<const char*>(p) + i * E::kBytes;
}
template <typename E>
void* element_at(void* p, size_t i) {
  return static_cast<char*>(p) + i * E::kBytes;
}

// The vector of elements [i, i + count) of p, count at most eight; lanes
// past count hold zero.
template <typename E>
__m256 load_part(const void* p, size_t i, size_t count) {
  if (count == kLanes) {
    return E::load(element_at<E>(p, i));
  }
  alignas(32) unsigned char part[kLanes * 4] = {};
  std::memcpy(part, element_at<E>(p, i), count * E::kBytes);
  return E::load(part);
}

template <typename E>
void store_part(void* p, size_t i, size_t count, __m256 v) {
  if (count == kLanes) {
    E::store(element_at<E>(p, i), v);
    return;
  }
  alignas(32) unsigned char part[kLanes * 4];
  E::store(part, v);
  std::memcpy(element_at<E>(p, i), part, count * E::kBytes);
}

// Calls body(i, count) for the vectors of n elements from 0, the last one
// partial.
template <typename Body>
__attribute__((always_inline)) inline void for_each_vector(size_t n, Body body) {
  for (size_t i = 0; i < n; i += kLanes) {
    body(i, n - i < kLanes ? n - i : kLanes);
  }
}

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
      n, [&](size_t i, size_t count) __attribute__((always_inline)) {
        __m256 v = load_part<E>(x, i, count);
        __m256 e = E::rounded(exp_lanes(_mm256_andnot_ps(lanes_of(-0.0f), v)));
        __m256 s = _mm256_div_ps(lanes_of(1.0f), _mm256_add_ps(lanes_of(1.0f), e));
        __m256 negative = _mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_LT_OQ);
        store_part<E>(y, i, count, _mm256_blendv_ps(_mm256_sub_ps(lanes_of(1.0f), s), s, negative));
      });
}

// Eight rows of eight turned into eight columns of eight: columns[j] holds
// element j of every row, row r in lane r.
void transpose(const __m256 rows[kLanes], __m256 columns[kLanes]) {
  __m256 pairs[kLanes], quads[kLanes];
  for (size_t p = 0; p < kLanes; p += 2) {
    pairs[p] = _mm256_unpacklo_ps(rows[p], rows[p + 1]);
    pairs[p + 1] = _mm256_unpackhi_ps(rows[p], rows[p + 1]);
  }
  // quads[4h + c]: in each 128-bit half, rows 4h..4h+3 at column 4 * half + c.
  for (size_t h = 0; h < kLanes; h += 4) {
    quads[h] = _mm256_shuffle_ps(pairs[h], pairs[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
    quads[h + 1] = _mm256_shuffle_ps(pairs[h], pairs[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
    quads[h + 2] = _mm256_shuffle_ps(pairs[h + 1], pairs[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
    quads[h + 3] = _mm256_shuffle_ps(pairs[h + 1], pairs[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (size_t c = 0; c < 4; ++c) {
    columns[c] = _mm256_permute2f128_ps(quads[c], quads[4 + c], 0x20);
    columns[4 + c] = _mm256_permute2f128_ps(quads[c], quads[4 + c], 0x31);
  }
}

// Each row's values turned into exp(value - the row's max) in place and
// the exponentials summed in order, all rows at once: row r in lane r,
// eight columns at a time turned on their side.
__m256 exponentials_and_ordered_sums(float* e, size_t rows, size_t n, const float* maxima) {
  __m256 sum = _mm256_setzero_ps();
  for_each_vector(
      n, [&](size_t j, size_t count) __attribute__((always_inline)) {
        const __m256i m = lanes_below(count);
        __m256 tile[kLanes], columns[kLanes];
        for (size_t r = 0; r < kLanes; ++r) {
          if (r < rows) {
            float* at = e + r * n + j;
            tile[r] = exp_lanes(_mm256_sub_ps(_mm256_maskload_ps(at, m), lanes_of(maxima[r])));
            _mm256_maskstore_ps(at, m, tile[r]);
          } else {
            tile[r] = _mm256_setzero_ps();
          }
        }
        transpose(tile, columns);
        for (size_t c = 0; c < count; ++c) {
          sum = _mm256_add_ps(sum, columns[c]);
        }
      });
  return sum;
}

// The steps of softmax_rows_in_lanes, eight rows at most.
struct SoftmaxLanes {
  static constexpr size_t kLanes = 8;

  template <typename E>
  static float row_max(const void* x, size_t first, size_t n, float* e, bool& nan) {
    __m256 part = lanes_of(-kInfinity);
    int nans = 0;
    for_each_vector(
        n, [&](size_t i, size_t count) __attribute__((always_inline)) {
          const __m256i m = lanes_below(count);
          __m256 v = load_part<E>(x, first + i, count);
          nans |= _mm256_movemask_ps(_mm256_and_ps(nan_lanes(v), _mm256_castsi256_ps(m)));
          part = _mm256_blendv_ps(part, _mm256_max_ps(v, part), _mm256_castsi256_ps(m));
          _mm256_maskstore_ps(e + i, m, v);
        });
    nan = nans != 0;
    // Which of +0 and -0 is the max changes no exponential.
    __m256 half = _mm256_max_ps(part, _mm256_permute2f128_ps(part, part, 0x01));
    half = _mm256_max_ps(half, _mm256_shuffle_ps(half, half, _MM_SHUFFLE(1, 0, 3, 2)));
    half = _mm256_max_ps(half, _mm256_shuffle_ps(half, half, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm256_cvtss_f32(half);
  }

  static __m256 exponentials_and_ordered_sums(float* e, size_t rows, size_t n, const float* maxima) {
    return detail::exponentials_and_ordered_sums(e, rows, n, maxima);
  }

  static __m256 inverse(__m256 sums) { return _mm256_div_ps(lanes_of(1.0f), sums); }

  template <typename E>
  static void store_scaled_row(const float* e, __m256 inverses, size_t r, void* y, size_t first, size_t n) {
    __m256 inv = _mm256_permutevar8x32_ps(inverses, _mm256_set1_epi32(static_cast<int>(r)));
    for_each_vector(
        n, [&](size_t i, size_t count) __attribute__((always_inline)) {
          store_part<E>(y, first + i, count, _mm256_mul_ps(_mm256_maskload_ps(e + i, lanes_below(count)), inv));
        });
  }
};

}  // namespace

void sigmoid_avx2(VectorElement kind, const void* x, void* y, size_t n) {
  with_kind(kind, [&](auto e) { sigmoid_lanes<decltype(e)>(x, y, n); });
}

uint32_t softmax_rows_avx2(VectorElement kind, const void* x, void* y, size_t rows, size_t n, float* scratch) {
  return with_kind(kind, [&](auto e) {
    using E = decltype(e);
    // Sixteen rows at most, eight at a time.
    uint32_t with_nan = softmax_rows_in_lanes<SoftmaxLanes, E>(x, y, rows < kLanes ? rows : kLanes, n, scratch);
    if (rows > kLanes) {
      with_nan |= softmax_rows_in_lanes<SoftmaxLanes, E>(element_at<E>(x, kLanes * n), element_at<E>(y, kLanes * n),
                                                         rows - kLanes, n, scratch + kLanes * n)
                  << kLanes;
    }
    return with_nan;
  });
}

}  // namespace mlx::core::detail
