#pragma once

// Products with dense weights (float32, bfloat16, float16); see
// product_kernels_impl.h.

#include "cpu/kernel_elements_impl.h"

namespace mlx::core::kernels::MLX_KERNEL_TARGET {

// out = T(alpha * acc + beta * out), rounded once.
template <class V, ElementType E>
void finish_dense(const DenseProduct& p, typename V::F acc, typename Elements<V, E>::Storage* out, size_t count) {
  using F = typename V::F;
  F v = V::mul(V::set1(p.alpha), acc);
  if (p.beta != 0.0f) {
    F c = count == V::kLanes ? Elements<V, E>::load(out) : load_part<V, E>(out, count);
    v = V::add(v, V::mul(V::set1(p.beta), c));
  }
  store_part<V, E>(out, v, count);
}

// Weights stored [n, k] need not match MLX bit for bit, only come within
// rounding of it: each output adds its products in kPartialSums sums, sum l
// taking the steps k = l mod kPartialSums in ascending order, and adds
// those in a fixed tree at the end. The rows are then read straight
// through, a few at a time, streams the processor prefetches on its own,
// with no transposing. The sums are the same whatever the lane count.
constexpr size_t kPartialSums = 16;

// The partial sums of one output added in the fixed tree: sum l + half
// to sum l as the halves shrink, the first halving across vectors where
// they are of eight lanes.
template <class V>
float add_partial_sums(const typename V::F (&acc)[kPartialSums / V::kLanes]) {
  static_assert(kPartialSums / V::kLanes <= 2);
  if constexpr (kPartialSums / V::kLanes == 2) {
    return V::halving_sum(V::add(acc[0], acc[1]));
  } else {
    return V::halving_sum(acc[0]);
  }
}

// Half-precision weights: each partial sum adds kFloatRun / kPartialSums
// products at a time in float, fused; sums l and l + 8 of a run are added
// in float, and the runs so folded added up in double (kFoldedSums of
// them). An output is then within a few float roundings of the runs of the
// exact sum, nearer than float sums along the whole of k, as MLX's are,
// while the runs in float keep the kernel nearly as fast as float sums. The
// loops over registers are unrolled whole: GCC keeps an array it indexes
// in memory, and stores it after every step.
constexpr size_t kFloatRun = 128;

constexpr size_t kFoldedSums = kPartialSums / 2;

// x rows a block takes at once, and weight rows for so many x rows: their
// float sums fill half the registers, x and the widened weights the rest.
// More weight rows at once are more streams from memory.
constexpr size_t kHalfRows = 4;
template <class V, size_t Rows>
constexpr size_t kHalfOutputs = min_of<size_t>(8, (V::kLanes == 16 ? 16 : 8) / Rows / (kPartialSums / V::kLanes));

// Steps of x a block of outputs takes in turn: their x rows stay in the
// first-level cache while each weight row passes. A whole number of runs.
constexpr size_t kHalfChunk = 1024;
static_assert(kHalfChunk % kFloatRun == 0);

// Bytes ahead of its sums each weight row is asked for: a few rows at once
// are fewer streams than the processor keeps in flight on its own.
constexpr size_t kHalfAheadBytes = 1024;

// acc += the products of the steps [k, k + count) of Outputs weight rows w
// and Rows rows of x, count at most kPartialSums. Always inlined: called
// apart, its sums would live in memory too.
template <class V, ElementType E, size_t Rows, size_t Outputs, bool Whole>
__attribute__((always_inline)) inline void half_step(const uint16_t* const w[Outputs], const float* x, size_t x_stride,
                                                     size_t k, size_t count,
                                                     typename V::F (&acc)[Rows][Outputs][kPartialSums / V::kLanes]) {
  using F = typename V::F;
  constexpr size_t W = V::kLanes;
#pragma GCC unroll 32
  for (size_t v = 0; v < kPartialSums / W; ++v) {
    const size_t lanes = Whole ? W : count > v * W ? min_of<size_t>(W, count - v * W) : 0;
    F xv[Rows];
#pragma GCC unroll 32
    for (size_t r = 0; r < Rows; ++r) {
      const float* at = x + r * x_stride + k + v * W;
      xv[r] = Whole ? V::load(at) : load_part<V, ElementType::float32>(at, lanes);
    }
#pragma GCC unroll 32
    for (size_t o = 0; o < Outputs; ++o) {
      const uint16_t* at = w[o] + k + v * W;
      F wv = Whole ? Elements<V, E>::load(at) : load_part<V, E>(at, lanes);
#pragma GCC unroll 32
      for (size_t r = 0; r < Rows; ++r) acc[r][o][v] = V::fma(xv[r], wv, acc[r][o][v]);
    }
  }
}

// sums[(r * stride + o) * kFoldedSums + l] += the folded sum l of x row r
// (rows k apart) and weight row o, over the steps [k_begin, k_end), which
// start a run; from step 0 on, the sums are set instead.
template <class V, ElementType E, size_t Rows, size_t Outputs>
void half_block(const DenseProduct& p, const uint16_t* const w[Outputs], const float* x, size_t k_begin, size_t k_end,
                double* sums, size_t stride) {
  using F = typename V::F;
  constexpr size_t kVectors = kPartialSums / V::kLanes;
  constexpr size_t kLine = 64 / sizeof(uint16_t), kAhead = kHalfAheadBytes / sizeof(uint16_t);
  for (size_t k0 = k_begin; k0 < k_end; k0 += kFloatRun) {
    const size_t end = min_of(k0 + kFloatRun, k_end), whole = k0 + (end - k0) / kPartialSums * kPartialSums;
    F acc[Rows][Outputs][kVectors];
#pragma GCC unroll 32
    for (size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 32
      for (size_t o = 0; o < Outputs; ++o) {
#pragma GCC unroll 32
        for (size_t v = 0; v < kVectors; ++v) acc[r][o][v] = V::set1(0.0f);
      }
    }
    size_t k = k0;
    for (; k + kLine <= whole; k += kLine) {
#pragma GCC unroll 32
      for (size_t o = 0; o < Outputs; ++o) prefetch_line(w[o] + k + kAhead);
#pragma GCC unroll 32
      for (size_t t = 0; t < kLine; t += kPartialSums) {
        half_step<V, E, Rows, Outputs, true>(w, x, p.k, k + t, kPartialSums, acc);
      }
    }
    for (; k < whole; k += kPartialSums) half_step<V, E, Rows, Outputs, true>(w, x, p.k, k, kPartialSums, acc);
    if (whole < end) {
      // Zeros past the end add +0 to every set's sums alike.
      half_step<V, E, Rows, Outputs, false>(w, x, p.k, whole, end - whole, acc);
    }
    // The first run starts the sums, which need no zeroing first.
#pragma GCC unroll 32
    for (size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 32
      for (size_t o = 0; o < Outputs; ++o) {
        double* to = sums + (r * stride + o) * kFoldedSums;
        if (k0 == 0) {
          V::set_folded_sums(acc[r][o], to);
        } else {
          V::add_folded_sums(acc[r][o], to);
        }
      }
    }
  }
}

// The sums of Rows x rows (rows k apart) over the outputs [0, count) of
// the weight rows w, kFoldedSums doubles an output, kDenseColumnStep
// outputs a row.
template <class V, ElementType E, size_t Rows>
void half_rows(const DenseProduct& p, const uint16_t* const* w, size_t count, const float* x, double* sums) {
  constexpr size_t O = kHalfOutputs<V, Rows>, kStride = kDenseColumnStep;
  for (size_t k0 = 0; k0 < p.k; k0 += kHalfChunk) {
    const size_t k1 = min_of(k0 + kHalfChunk, p.k);
    size_t o = 0;
    for (; o + O <= count; o += O) half_block<V, E, Rows, O>(p, w + o, x, k0, k1, sums + o * kFoldedSums, kStride);
    // The rest a few at a time: one output alone waits on each of its sums.
    if constexpr (O >= 4) {
      for (; o + 2 <= count; o += 2) {
        half_block<V, E, Rows, 2>(p, w + o, x, k0, k1, sums + o * kFoldedSums, kStride);
      }
    }
    for (; o < count; ++o) half_block<V, E, Rows, 1>(p, w + o, x, k0, k1, sums + o * kFoldedSums, kStride);
  }
}

template <class V, ElementType E>
void dense_transposed(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
  static_assert(E != ElementType::float32);
  constexpr size_t W = V::kLanes, kColumns = kDenseColumnStep, kRows = kHalfRows;
  const uint16_t* w = static_cast<const uint16_t*>(p.w) + b * p.w_batch_stride;
  const float* x = p.x + b * p.x_batch_stride;
  uint16_t* out = static_cast<uint16_t*>(p.out) + b * p.m * p.n;
  alignas(64) double sums[kRows * kColumns * kFoldedSums];
  alignas(64) float values[kColumns], addends[kColumns];
  for (size_t n0 = n_begin; n0 < n_end; n0 += kColumns) {
    const size_t count = min_of(kColumns, n_end - n0);
    const uint16_t* rows[kColumns];
    for (size_t i = 0; i < count; ++i) rows[i] = w + (n0 + i) * p.ld;
    for (size_t m0 = 0; m0 < p.m;) {
      const size_t left = p.m - m0, here = left >= kRows ? kRows : left >= 2 ? 2 : 1;
      if (here == kRows) {
        half_rows<V, E, kRows>(p, rows, count, x + m0 * p.k, sums);
      } else if (here == 2) {
        half_rows<V, E, 2>(p, rows, count, x + m0 * p.k, sums);
      } else {
        half_rows<V, E, 1>(p, rows, count, x + m0 * p.k, sums);
      }
      for (size_t r = 0; r < here; ++r) {
        uint16_t* o = out + (m0 + r) * p.n + n0;
        if (p.beta != 0.0f) {
          for (size_t c = 0; c < count; c += W) {
            V::store(addends + c, load_part<V, E>(o + c, min_of<size_t>(W, count - c)));
          }
        }
        for (size_t c = 0; c < count; ++c) {
          double value = p.alpha * V::sum_of_eight(sums + (r * kColumns + c) * kFoldedSums);
          if (p.beta != 0.0f) value += p.beta * static_cast<double>(addends[c]);
          values[c] = static_cast<float>(value);
        }
        for (size_t c = 0; c < count; c += W) {
          store_part<V, E>(o + c, V::load(values + c), min_of<size_t>(W, count - c));
        }
      }
      m0 += here;
    }
  }
}

// float32 weights stored [n, k] sum in the same partial sums, a few rows
// at a time.
constexpr size_t kPartialRows = 8;  // rows of weights read at once

// out for the x rows and the Rows outputs whose weights start at w[o].
template <class V, size_t Rows>
void dense_partial_rows(const DenseProduct& p, const float* const w[Rows], const float* x, float* out) {
  using F = typename V::F;
  using El = Elements<V, ElementType::float32>;
  constexpr size_t W = V::kLanes, kVectors = kPartialSums / W;
  const size_t whole = p.k / kPartialSums * kPartialSums, rest = p.k - whole;
  for (size_t r = 0; r < p.m; ++r) {
    const float* xr = x + r * p.k;
    F acc[Rows][kVectors];
    for (size_t o = 0; o < Rows; ++o) {
      for (size_t v = 0; v < kVectors; ++v) acc[o][v] = V::set1(0.0f);
    }
    for (size_t k = 0; k < whole; k += kPartialSums) {
      for (size_t v = 0; v < kVectors; ++v) {
        F xv = V::load(xr + k + v * W);
        for (size_t o = 0; o < Rows; ++o) acc[o][v] = El::madd(xv, V::load(w[o] + k + v * W), acc[o][v]);
      }
    }
    if (rest > 0) {
      // Zeros past the end add +0 to every set's sums alike.
      for (size_t v = 0; v < kVectors; ++v) {
        size_t count = rest > v * W ? min_of<size_t>(W, rest - v * W) : 0;
        F xv = load_part<V, ElementType::float32>(xr + whole + v * W, count);
        for (size_t o = 0; o < Rows; ++o) {
          acc[o][v] = El::madd(xv, load_part<V, ElementType::float32>(w[o] + whole + v * W, count), acc[o][v]);
        }
      }
    }
    for (size_t o = 0; o < Rows; ++o) {
      float value = p.alpha * add_partial_sums<V>(acc[o]);
      float* at = out + r * p.n + o;
      *at = p.beta != 0.0f ? value + p.beta * *at : value;
    }
  }
}

template <class V>
void dense_transposed_float(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
  const float* w = static_cast<const float*>(p.w) + b * p.w_batch_stride;
  const float* x = p.x + b * p.x_batch_stride;
  float* out = static_cast<float*>(p.out) + b * p.m * p.n;
  size_t n = n_begin;
  for (; n + kPartialRows <= n_end; n += kPartialRows) {
    const float* rows[kPartialRows];
    for (size_t o = 0; o < kPartialRows; ++o) rows[o] = w + (n + o) * p.ld;
    dense_partial_rows<V, kPartialRows>(p, rows, x, out + n);
  }
  for (; n < n_end; ++n) {
    const float* row[1] = {w + n * p.ld};
    dense_partial_rows<V, 1>(p, row, x, out + n);
  }
}

// Columns of weights stored [k, n] summed in registers at once: four lane
// vectors, each row's run of them one cache line of bfloat16 values.
constexpr size_t kPlainVectors = 4;

// out for Rows x rows over the columns [c0, c0 + width), width at most
// kPlainVectors vectors (all of them when Whole): the sums stay in
// registers over the whole depth, the weights read a run per row, the rows
// ahead asked for in time.
template <class V, ElementType E, size_t Rows, bool Whole>
void dense_plain_stripe(const DenseProduct& p, const typename Elements<V, E>::Storage* w, const float* x,
                        typename Elements<V, E>::Storage* out, size_t c0, size_t width) {
  using F = typename V::F;
  using El = Elements<V, E>;
  constexpr size_t W = V::kLanes;
  const size_t full = Whole ? kPlainVectors : width / W, rest = Whole ? 0 : width % W;
  // The loops over registers are unrolled whole: GCC keeps an array it
  // indexes in memory, and would load and store every sum at every step.
  F acc[Rows][kPlainVectors];
#pragma GCC unroll 8
  for (size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 8
    for (size_t v = 0; v < kPlainVectors; ++v) acc[r][v] = V::set1(0.0f);
  }
  for (size_t k = 0; k < p.k; ++k) {
    const auto* wk = w + k * p.ld + c0;
    if (k + kPrefetchRows < p.k) {
      prefetch_run(wk + kPrefetchRows * p.ld, width * sizeof(*wk));
    }
    F wv[kPlainVectors];
#pragma GCC unroll 8
    for (size_t v = 0; v < kPlainVectors; ++v) {
      if (Whole || v < full) {
        wv[v] = El::load(wk + v * W);
      } else {
        wv[v] = v == full && rest > 0 ? load_part<V, E>(wk + v * W, rest) : V::set1(0.0f);
      }
    }
#pragma GCC unroll 8
    for (size_t r = 0; r < Rows; ++r) {
      F xr = V::set1(x[r * p.k + k]);
#pragma GCC unroll 8
      for (size_t v = 0; v < kPlainVectors; ++v) acc[r][v] = El::madd(xr, wv[v], acc[r][v]);
    }
  }
  // Through memory once at the end: finishing straight from acc, in a loop
  // the compiler does not unroll, would keep acc on the stack all along.
  alignas(64) float sums[Rows][kPlainVectors * W];
#pragma GCC unroll 8
  for (size_t r = 0; r < Rows; ++r) {
#pragma GCC unroll 8
    for (size_t v = 0; v < kPlainVectors; ++v) V::store(sums[r] + v * W, acc[r][v]);
  }
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v * W < width; ++v) {
      finish_dense<V, E>(p, V::load(sums[r] + v * W), out + r * p.n + c0 + v * W, min_of<size_t>(W, width - v * W));
    }
  }
}

// Fewer columns than a vector's lanes over a short depth (attention's
// first step): a stripe's fixed cost, many times the sums' own, goes. Each
// output sums alone in the steps a stripe's lane takes, so its bits are
// the same; one chain at a time, which pays only while the chains are few.
constexpr size_t kNarrowSteps = 4096;

template <class V, ElementType E>
void dense_plain_narrow(const DenseProduct& p, const typename Elements<V, E>::Storage* w, const float* x,
                        typename Elements<V, E>::Storage* out, size_t n_begin, size_t n_end) {
  using El = Elements<V, E>;
  for (size_t c = n_begin; c < n_end; ++c) {
    for (size_t r = 0; r < p.m; ++r) {
      typename V::F acc = V::set1(0.0f);
      for (size_t k = 0; k < p.k; ++k) {
        acc = El::madd(V::set1(x[r * p.k + k]), El::broadcast(w + k * p.ld + c), acc);
      }
      finish_dense<V, E>(p, acc, out + r * p.n + c, 1);
    }
  }
}

template <class V, ElementType E>
void dense_plain(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
  using S = typename Elements<V, E>::Storage;
  constexpr size_t kStripe = kPlainVectors * V::kLanes;
  const S* w = static_cast<const S*>(p.w) + b * p.w_batch_stride;
  const float* x = p.x + b * p.x_batch_stride;
  S* out = static_cast<S*>(p.out) + b * p.m * p.n;
  if (n_end - n_begin < V::kLanes && p.m * (n_end - n_begin) * p.k <= kNarrowSteps) {
    dense_plain_narrow<V, E>(p, w, x, out, n_begin, n_end);
    return;
  }
  for (size_t c0 = n_begin; c0 < n_end; c0 += kStripe) {
    size_t width = min_of(kStripe, n_end - c0);
    auto rows = [&](auto whole) {
      constexpr bool kWhole = decltype(whole)::value;
      size_t m0 = 0;
      // With 32 registers four rows' sums fit beside the weights, so the
      // rows of attention's query groups read each weight row once.
      if constexpr (V::kLanes == 16) {
        for (; m0 + 4 <= p.m; m0 += 4) {
          dense_plain_stripe<V, E, 4, kWhole>(p, w, x + m0 * p.k, out + m0 * p.n, c0, width);
        }
        if (m0 + 3 == p.m) {
          dense_plain_stripe<V, E, 3, kWhole>(p, w, x + m0 * p.k, out + m0 * p.n, c0, width);
          m0 += 3;
        }
      }
      for (; m0 + 2 <= p.m; m0 += 2) {
        dense_plain_stripe<V, E, 2, kWhole>(p, w, x + m0 * p.k, out + m0 * p.n, c0, width);
      }
      if (m0 < p.m) {
        dense_plain_stripe<V, E, 1, kWhole>(p, w, x + m0 * p.k, out + m0 * p.n, c0, width);
      }
    };
    if (width == kStripe) {
      rows(Flag<true>{});
    } else {
      rows(Flag<false>{});
    }
  }
}

}  // namespace mlx::core::kernels::MLX_KERNEL_TARGET
