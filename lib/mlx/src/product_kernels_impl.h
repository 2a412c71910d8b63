#pragma once

// The matrix-product kernels, written once over a set of eight float
// lanes V (simd_portable.h, simd_avx2.h) and built once per set, each in a
// namespace the including file names (MLX_KERNEL_TARGET): the AVX2 build
// must share no inline function with code built for any processor. Code
// here uses only V and builtins for the same reason.
//
// Weights stored [n, k] (x @ w.T, as linear layers keep them) are read
// eight rows at a time and transposed in registers, so that each lane
// holds one output and adds its products in ascending k. Weights stored
// [k, n] are read a row at a time with one lane per column.

#include "product_kernels.h"

#ifndef MLX_KERNEL_TARGET
#error "define MLX_KERNEL_TARGET before including product_kernels_impl.h"
#endif

namespace mlx::core::kernels::MLX_KERNEL_TARGET {

// The storage and rounding of one element type.
template <class V, ElementType E>
struct Elements;

template <class V>
struct Elements<V, ElementType::float32> {
  using Storage = float;
  using F = typename V::F;
  static F load(const float* p) { return V::load(p); }
  static void store(float* p, F a) { V::store(p, a); }
  static F round(F a) { return a; }
  static F broadcast(const float* p) { return V::set1(*p); }
  // acc + x * w with the product rounded first, as MLX adds it.
  static F madd(F x, F w, F acc) { return V::add(acc, V::mul(x, w)); }
};

template <class V>
struct Elements<V, ElementType::bfloat16> {
  using Storage = uint16_t;
  using F = typename V::F;
  static F load(const uint16_t* p) { return V::load_bf16(p); }
  static void store(uint16_t* p, F a) { V::store_bf16(p, a); }
  static F round(F a) { return V::round_bf16(a); }
  static F broadcast(const uint16_t* p) { return V::broadcast_bf16(*p); }
  // Products of two bfloat16 values can fall below float's normal range,
  // where rounding them first differs from a fused add: keep them apart.
  static F madd(F x, F w, F acc) { return V::add(acc, V::mul(x, w)); }
};

template <class V>
struct Elements<V, ElementType::float16> {
  using Storage = uint16_t;
  using F = typename V::F;
  static F load(const uint16_t* p) { return V::load_f16(p); }
  static void store(uint16_t* p, F a) { V::store_f16(p, a); }
  static F round(F a) { return V::round_f16(a); }
  static F broadcast(const uint16_t* p) { return V::broadcast_f16(*p); }
  // Products of two float16 values are exact in float: fusing is the same sum.
  static F madd(F x, F w, F acc) { return V::fmadd(x, w, acc); }
};

template <typename T>
constexpr T min_of(T a, T b) {
  return a < b ? a : b;
}

// Up to eight elements from p as lanes; lanes past count are zero.
template <class V, ElementType E>
typename V::F load_part(const typename Elements<V, E>::Storage* p, size_t count) {
  typename Elements<V, E>::Storage padded[8] = {};
  __builtin_memcpy(padded, p, count * sizeof(padded[0]));
  return Elements<V, E>::load(padded);
}

template <class V, ElementType E>
void store_part(typename Elements<V, E>::Storage* p, typename V::F a, size_t count) {
  if (count == 8) {
    Elements<V, E>::store(p, a);
    return;
  }
  typename Elements<V, E>::Storage padded[8];
  Elements<V, E>::store(padded, a);
  __builtin_memcpy(p, padded, count * sizeof(padded[0]));
}

// x rows that share one pass over the weights; more rows take more passes.
constexpr size_t kRowsPerPass = 32;
// Depth of one transposed tile of eight weight rows.
constexpr size_t kTileDepth = 64;
// Columns of one pass over weights stored [k, n].
constexpr size_t kPassWidth = 256;

// ---- dense weights ----

// Fills tile[j * 8 + i] = w(row i, k0 + j) for j < depth.
template <class V, ElementType E>
void fill_transposed_tile(const typename Elements<V, E>::Storage* const rows[8], size_t k0, size_t depth,
                          float* tile) {
  using F = typename V::F;
  for (size_t j = 0; j < depth; j += 8) {
    size_t count = min_of<size_t>(8, depth - j);
    F r[8];
    for (int i = 0; i < 8; ++i) {
      r[i] = count == 8 ? Elements<V, E>::load(rows[i] + k0 + j) : load_part<V, E>(rows[i] + k0 + j, count);
    }
    V::transpose8(r);
    for (int t = 0; t < 8; ++t) {
      V::store(tile + (j + t) * 8, r[t]);
    }
  }
}

// acc[r] (eight outputs of x row r) += sum over the tile's depth.
template <class V, ElementType E>
void accumulate_tile(const float* tile, size_t depth, const float* x, size_t x_stride, size_t rows, float* acc) {
  using F = typename V::F;
  using El = Elements<V, E>;
  size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* x0 = x + r * x_stride;
    F a0 = V::load(acc + r * 8), a1 = V::load(acc + r * 8 + 8);
    F a2 = V::load(acc + r * 8 + 16), a3 = V::load(acc + r * 8 + 24);
    for (size_t j = 0; j < depth; ++j) {
      F t = V::load(tile + j * 8);
      a0 = El::madd(V::set1(x0[j]), t, a0);
      a1 = El::madd(V::set1(x0[x_stride + j]), t, a1);
      a2 = El::madd(V::set1(x0[2 * x_stride + j]), t, a2);
      a3 = El::madd(V::set1(x0[3 * x_stride + j]), t, a3);
    }
    V::store(acc + r * 8, a0);
    V::store(acc + r * 8 + 8, a1);
    V::store(acc + r * 8 + 16, a2);
    V::store(acc + r * 8 + 24, a3);
  }
  for (; r < rows; ++r) {
    const float* x0 = x + r * x_stride;
    F a = V::load(acc + r * 8);
    for (size_t j = 0; j < depth; ++j) {
      a = El::madd(V::set1(x0[j]), V::load(tile + j * 8), a);
    }
    V::store(acc + r * 8, a);
  }
}

// out = T(alpha * acc + beta * out), rounded once.
template <class V, ElementType E>
void finish_dense(const DenseProduct& p, typename V::F acc, typename Elements<V, E>::Storage* out, size_t count) {
  using F = typename V::F;
  F v = V::mul(V::set1(p.alpha), acc);
  if (p.beta != 0.0f) {
    F c = count == 8 ? Elements<V, E>::load(out) : load_part<V, E>(out, count);
    v = V::add(v, V::mul(V::set1(p.beta), c));
  }
  store_part<V, E>(out, v, count);
}

template <class V, ElementType E>
void dense_transposed(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
  using S = typename Elements<V, E>::Storage;
  const S* w = static_cast<const S*>(p.w) + b * p.w_batch_stride;
  const float* x = p.x + b * p.x_batch_stride;
  S* out = static_cast<S*>(p.out) + b * p.m * p.n;
  alignas(32) float tile[kTileDepth * 8];
  alignas(32) float acc[kRowsPerPass * 8];
  for (size_t n0 = n_begin; n0 < n_end; n0 += 8) {
    const S* rows[8];
    for (size_t i = 0; i < 8; ++i) {
      rows[i] = w + min_of(n0 + i, p.n - 1) * p.ld;  // lanes past the end repeat the last row
    }
    size_t count = min_of<size_t>(8, n_end - n0);
    for (size_t m0 = 0; m0 < p.m; m0 += kRowsPerPass) {
      size_t rows_here = min_of(kRowsPerPass, p.m - m0);
      for (size_t i = 0; i < rows_here * 8; ++i) acc[i] = 0.0f;
      for (size_t k0 = 0; k0 < p.k; k0 += kTileDepth) {
        size_t depth = min_of(kTileDepth, p.k - k0);
        fill_transposed_tile<V, E>(rows, k0, depth, tile);
        accumulate_tile<V, E>(tile, depth, x + m0 * p.k + k0, p.k, rows_here, acc);
      }
      for (size_t r = 0; r < rows_here; ++r) {
        finish_dense<V, E>(p, V::load(acc + r * 8), out + (m0 + r) * p.n + n0, count);
      }
    }
  }
}

template <class V, ElementType E>
void dense_plain(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
  using F = typename V::F;
  using El = Elements<V, E>;
  using S = typename El::Storage;
  const S* w = static_cast<const S*>(p.w) + b * p.w_batch_stride;
  const float* x = p.x + b * p.x_batch_stride;
  S* out = static_cast<S*>(p.out) + b * p.m * p.n;
  alignas(32) float acc[8 * kPassWidth];
  constexpr size_t kRows = 8;
  for (size_t c0 = n_begin; c0 < n_end; c0 += kPassWidth) {
    size_t width = min_of(kPassWidth, n_end - c0);
    size_t full = width / 8 * 8;
    for (size_t m0 = 0; m0 < p.m; m0 += kRows) {
      size_t rows_here = min_of(kRows, p.m - m0);
      for (size_t i = 0; i < rows_here * kPassWidth; ++i) acc[i] = 0.0f;
      for (size_t k = 0; k < p.k; ++k) {
        const S* wk = w + k * p.ld + c0;
        F xs[kRows];
        for (size_t r = 0; r < rows_here; ++r) xs[r] = V::set1(x[(m0 + r) * p.k + k]);
        for (size_t j = 0; j < width; j += 8) {
          F wv = j < full ? El::load(wk + j) : load_part<V, E>(wk + j, width - j);
          for (size_t r = 0; r < rows_here; ++r) {
            float* a = acc + r * kPassWidth + j;
            V::store(a, El::madd(xs[r], wv, V::load(a)));
          }
        }
      }
      for (size_t r = 0; r < rows_here; ++r) {
        for (size_t j = 0; j < width; j += 8) {
          finish_dense<V, E>(p, V::load(acc + r * kPassWidth + j), out + (m0 + r) * p.n + c0 + j,
                             min_of<size_t>(8, width - j));
        }
      }
    }
  }
}

// ---- quantised weights ----

// 32 values of eight packed rows: words[w * 8 + i] is word w of row i.
// tile[j * 8 + i] = value j of row i.
template <class V, int Bits>
void unpack_rows(const uint32_t* words, float* tile) {
  using U = typename V::U;
  const U mask = V::set1u((1u << Bits) - 1u);
  for (int j = 0; j < 32; ++j) {
    int bit = j * Bits, w = bit / 32, s = bit % 32;
    U v = V::srl(V::load_u(words + w * 8), s);
    if (s + Bits > 32) {
      v = V::or_(v, V::sll(V::load_u(words + (w + 1) * 8), 32 - s));
    }
    V::store(tile + j * 8, V::to_float(V::and_(v, mask)));
  }
}

// 32 consecutive values of one packed row: values[j] = value j.
template <class V, int Bits>
void unpack_run(const uint32_t* words, float* values) {
  using U = typename V::U;
  const U mask = V::set1u((1u << Bits) - 1u);
  if constexpr (Bits == 4) {
    alignas(32) const uint32_t shifts[8] = {0, 4, 8, 12, 16, 20, 24, 28};
    U s = V::load_u(shifts);
    for (int w = 0; w < 4; ++w) {
      V::store(values + w * 8, V::to_float(V::and_(V::srlv(V::set1u(words[w]), s), mask)));
    }
  } else {
    alignas(32) uint32_t q[32];
    for (int j = 0; j < 32; ++j) {
      int bit = j * Bits, w = bit / 32, s = bit % 32;
      uint32_t v = words[w] >> s;
      if (s + Bits > 32) {
        v |= words[w + 1] << (32 - s);
      }
      q[j] = v & ((1u << Bits) - 1u);
    }
    for (int j = 0; j < 32; j += 8) {
      V::store(values + j, V::to_float(V::and_(V::load_u(q + j), mask)));
    }
  }
}

// T(T(scale * q) + bias), the weight MLX multiplies with.
template <class V, ElementType E>
typename V::F dequantize(typename V::F q, typename V::F scale, typename V::F bias) {
  using El = Elements<V, E>;
  return El::round(V::add(El::round(V::mul(scale, q)), bias));
}

// acc = T(acc + T(x * w)), the step MLX takes for each product.
template <class V, ElementType E>
typename V::F accumulate_rounded(typename V::F acc, typename V::F x, typename V::F w) {
  using El = Elements<V, E>;
  return El::round(V::add(acc, El::round(V::mul(x, w))));
}

template <class V, ElementType E, int Bits>
void quantized_transposed(const QuantizedProduct& p, size_t n_begin, size_t n_end) {
  using F = typename V::F;
  using El = Elements<V, E>;
  using S = typename El::Storage;
  const size_t words_per_row = p.k * Bits / 32, groups = p.k / p.group_size;
  const S* scales = static_cast<const S*>(p.scales);
  const S* biases = static_cast<const S*>(p.biases);
  S* out = static_cast<S*>(p.out);
  alignas(32) uint32_t words[Bits * 8];
  alignas(32) float tile[32 * 8];
  alignas(32) float acc[kRowsPerPass * 8];
  alignas(32) S lane_scales[8], lane_biases[8];
  for (size_t n0 = n_begin; n0 < n_end; n0 += 8) {
    size_t row[8];
    for (size_t i = 0; i < 8; ++i) row[i] = min_of(n0 + i, p.n - 1);
    size_t count = min_of<size_t>(8, n_end - n0);
    for (size_t m0 = 0; m0 < p.m; m0 += kRowsPerPass) {
      size_t rows_here = min_of(kRowsPerPass, p.m - m0);
      for (size_t i = 0; i < rows_here * 8; ++i) acc[i] = 0.0f;
      for (size_t g = 0; g < groups; ++g) {
        for (int i = 0; i < 8; ++i) {
          lane_scales[i] = scales[row[i] * groups + g];
          lane_biases[i] = biases[row[i] * groups + g];
        }
        F scale = El::load(lane_scales), bias = El::load(lane_biases);
        for (size_t k0 = g * p.group_size; k0 < (g + 1) * p.group_size; k0 += 32) {
          const size_t first_word = k0 * Bits / 32;
          for (int w = 0; w < Bits; ++w) {
            for (int i = 0; i < 8; ++i) words[w * 8 + i] = p.w[row[i] * words_per_row + first_word + w];
          }
          unpack_rows<V, Bits>(words, tile);
          for (int j = 0; j < 32; ++j) {
            V::store(tile + j * 8, dequantize<V, E>(V::load(tile + j * 8), scale, bias));
          }
          for (size_t r = 0; r < rows_here; ++r) {
            const float* xr = p.x + (m0 + r) * p.k + k0;
            F a = V::load(acc + r * 8);
            for (int j = 0; j < 32; ++j) {
              a = accumulate_rounded<V, E>(a, V::set1(xr[j]), V::load(tile + j * 8));
            }
            V::store(acc + r * 8, a);
          }
        }
      }
      for (size_t r = 0; r < rows_here; ++r) {
        store_part<V, E>(out + (m0 + r) * p.n + n0, V::load(acc + r * 8), count);
      }
    }
  }
}

template <class V, ElementType E, int Bits>
void quantized_plain(const QuantizedProduct& p, size_t n_begin, size_t n_end) {
  using F = typename V::F;
  using El = Elements<V, E>;
  using S = typename El::Storage;
  const size_t words_per_row = p.n * Bits / 32, groups = p.n / p.group_size;
  const S* scales = static_cast<const S*>(p.scales);
  const S* biases = static_cast<const S*>(p.biases);
  S* out = static_cast<S*>(p.out);
  constexpr size_t kRows = 8;
  alignas(32) float acc[kRows * kPassWidth];
  alignas(32) float weights[32];
  for (size_t c0 = n_begin; c0 < n_end; c0 += kPassWidth) {
    size_t width = min_of(kPassWidth, n_end - c0);  // a multiple of 32
    for (size_t m0 = 0; m0 < p.m; m0 += kRows) {
      size_t rows_here = min_of(kRows, p.m - m0);
      for (size_t i = 0; i < rows_here * kPassWidth; ++i) acc[i] = 0.0f;
      for (size_t k = 0; k < p.k; ++k) {
        F xs[kRows];
        for (size_t r = 0; r < rows_here; ++r) xs[r] = V::set1(p.x[(m0 + r) * p.k + k]);
        for (size_t j = 0; j < width; j += 32) {
          size_t col = c0 + j, g = col / p.group_size;
          F scale = El::broadcast(scales + k * groups + g), bias = El::broadcast(biases + k * groups + g);
          unpack_run<V, Bits>(p.w + k * words_per_row + col * Bits / 32, weights);
          for (size_t v = 0; v < 32; v += 8) {
            F wv = dequantize<V, E>(V::load(weights + v), scale, bias);
            for (size_t r = 0; r < rows_here; ++r) {
              float* a = acc + r * kPassWidth + j + v;
              V::store(a, accumulate_rounded<V, E>(V::load(a), xs[r], wv));
            }
          }
        }
      }
      for (size_t r = 0; r < rows_here; ++r) {
        for (size_t j = 0; j < width; j += 8) {
          El::store(out + (m0 + r) * p.n + c0 + j, V::load(acc + r * kPassWidth + j));
        }
      }
    }
  }
}

// ---- the kernel set of one lane type ----

template <class V>
struct KernelsOf {
  template <ElementType E>
  static void dense_of(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
    if (p.transposed) {
      dense_transposed<V, E>(p, b, n_begin, n_end);
    } else {
      dense_plain<V, E>(p, b, n_begin, n_end);
    }
  }

  static void dense(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
    switch (p.type) {
      case ElementType::float32: return dense_of<ElementType::float32>(p, b, n_begin, n_end);
      case ElementType::bfloat16: return dense_of<ElementType::bfloat16>(p, b, n_begin, n_end);
      case ElementType::float16: return dense_of<ElementType::float16>(p, b, n_begin, n_end);
    }
  }

  template <ElementType E, int Bits>
  static void quantized_of(const QuantizedProduct& p, size_t n_begin, size_t n_end) {
    if (p.transposed) {
      quantized_transposed<V, E, Bits>(p, n_begin, n_end);
    } else {
      quantized_plain<V, E, Bits>(p, n_begin, n_end);
    }
  }

  template <ElementType E>
  static void quantized_bits(const QuantizedProduct& p, size_t n_begin, size_t n_end) {
    switch (p.bits) {
      case 2: return quantized_of<E, 2>(p, n_begin, n_end);
      case 3: return quantized_of<E, 3>(p, n_begin, n_end);
      case 4: return quantized_of<E, 4>(p, n_begin, n_end);
      case 5: return quantized_of<E, 5>(p, n_begin, n_end);
      case 6: return quantized_of<E, 6>(p, n_begin, n_end);
      case 8: return quantized_of<E, 8>(p, n_begin, n_end);
      default: return;  // refused before any kernel runs
    }
  }

  static void quantized(const QuantizedProduct& p, size_t n_begin, size_t n_end) {
    switch (p.type) {
      case ElementType::float32: return quantized_bits<ElementType::float32>(p, n_begin, n_end);
      case ElementType::bfloat16: return quantized_bits<ElementType::bfloat16>(p, n_begin, n_end);
      case ElementType::float16: return quantized_bits<ElementType::float16>(p, n_begin, n_end);
    }
  }

  static constexpr KernelSet set{&dense, &quantized};
};

}  // namespace mlx::core::kernels::MLX_KERNEL_TARGET
