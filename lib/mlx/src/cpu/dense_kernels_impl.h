#pragma once

// Products with dense weights (float32, bfloat16, float16); see
// product_kernels_impl.h.

#include "cpu/kernel_elements_impl.h"

namespace mlx::core::kernels::MLX_KERNEL_TARGET {

// Depth of one transposed tile of a vector of weight rows: a cache line
// of bfloat16 values per row, used up before the next rows are read, so
// that rows a power of two apart, which share a few cache sets, do not
// evict each other's lines half read.
constexpr size_t kTileDepth = 32;

// Asks for the lines of each row a few tiles ahead of k0: so many streams
// at once are more than the processor follows on its own. Nearer is
// slower, and so is going on into the next block's rows near a row's end,
// or asking for each line just before reading the tile's.
template <size_t W, typename S>
void prefetch_rows_ahead(const S* const rows[W], size_t k0, size_t depth, size_t row_length) {
  // Written so that GCC 12 keeps the requests: with the test the other way
  // round it drops the loop as having no effect.
  const size_t at = k0 + 512 / sizeof(S);
  if (at + depth > row_length) {
    return;
  }
  for (size_t i = 0; i < W; ++i) {
    for (size_t line = 0; line < depth * sizeof(S); line += 64) {
      __builtin_prefetch(reinterpret_cast<const char*>(rows[i] + at) + line);
    }
  }
}

// Half-precision weights stored [n, k] taken as pairs of neighbouring
// steps in 32-bit lanes: one transpose of W rows of pairs puts two steps
// of W outputs in each vector, and widening its low, then high halves
// gives them in order, with half the shuffles of transposing the widened
// values.
template <class V, ElementType E>
struct Pairs {
  using F = typename V::F;
  using U = typename V::U;
  static void widen(U a, F& low, F& high) {
    if constexpr (E == ElementType::bfloat16)
      V::widen_pairs_bf16(a, low, high);
    else
      V::widen_pairs_f16(a, low, high);
  }
  // acc + x * w with the product rounded first, as MLX adds it; for float16
  // the product is exact, and keeping it apart from the sum makes each
  // step wait for an addition only, not a fused one.
  static F madd(F x, F w, F acc) { return V::add(acc, V::mul(x, w)); }
};

// Pairs in one transposed tile of a vector of rows.
constexpr size_t kTilePairs = kTileDepth / 2;

// Rows of one block, read a line of each at a time: more streams at once
// are slower, fewer leave the sums of a single x row waiting on each other.
// Sixteen lanes read best one vector of rows, eight lanes four.
template <class V>
constexpr size_t kPairBlock = V::kLanes == 16 ? 16 : 32;

// tile[j * W + i] = the pair (w(row i, k0 + 2j), w(row i, k0 + 2j + 1)) for
// 2j < depth, a missing second value zero.
template <class V>
void fill_pair_tile(const uint16_t* const rows[V::kLanes], size_t k0, size_t depth, size_t row_length, uint32_t* tile) {
  using U = typename V::U;
  constexpr size_t W = V::kLanes;
  prefetch_rows_ahead<W>(rows, k0, depth, row_length);
  for (size_t j = 0; 2 * j < depth; j += W) {
    size_t count = min_of<size_t>(2 * W, depth - 2 * j);
    U r[W];
    for (size_t i = 0; i < W; ++i) {
      const uint16_t* at = rows[i] + k0 + 2 * j;
      if (count == 2 * W) {
        r[i] = V::load_pairs(at);
      } else {
        uint16_t padded[2 * W] = {};
        __builtin_memcpy(padded, at, count * sizeof(uint16_t));
        r[i] = V::load_pairs(padded);
      }
    }
    V::transpose_pairs(r);
    for (size_t t = 0; t < W && 2 * (j + t) < depth; ++t) {
      V::store_pairs(tile + (j + t) * W, r[t]);
    }
  }
}

// acc[r][v] (outputs v * W.. of x row r) += the sums over the tiles'
// depth for Rows x rows at once, whose sums wait on each other's less;
// tile v holds rows v * W to v * W + W - 1.
template <class V, ElementType E, size_t Rows>
void accumulate_pair_rows(const uint32_t* tiles, size_t depth, const float* x, size_t x_stride, float* acc) {
  using F = typename V::F;
  using P = Pairs<V, E>;
  constexpr size_t W = V::kLanes, kBlock = kPairBlock<V>, kVectors = kBlock / W, kTile = kTilePairs * W;
  const size_t pairs = depth / 2;
  F a[Rows][kVectors];
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v < kVectors; ++v) a[r][v] = V::load(acc + r * kBlock + v * W);
  }
  for (size_t j = 0; j < pairs; ++j) {
    F b[Rows], c[Rows];
    for (size_t r = 0; r < Rows; ++r) {
      b[r] = V::set1(x[r * x_stride + 2 * j]);
      c[r] = V::set1(x[r * x_stride + 2 * j + 1]);
    }
    for (size_t v = 0; v < kVectors; ++v) {
      F lo, hi;
      P::widen(V::load_u(tiles + v * kTile + j * W), lo, hi);
      for (size_t r = 0; r < Rows; ++r) a[r][v] = P::madd(c[r], hi, P::madd(b[r], lo, a[r][v]));
    }
  }
  if (depth % 2 != 0) {
    for (size_t v = 0; v < kVectors; ++v) {
      F lo, hi;
      P::widen(V::load_u(tiles + v * kTile + pairs * W), lo, hi);
      for (size_t r = 0; r < Rows; ++r) a[r][v] = P::madd(V::set1(x[r * x_stride + 2 * pairs]), lo, a[r][v]);
    }
  }
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v < kVectors; ++v) V::store(acc + r * kBlock + v * W, a[r][v]);
  }
}

// Four x rows at once where their sums fit the registers (one vector of
// outputs a row), else two.
template <class V>
constexpr size_t kPairRows = kPairBlock<V> == V::kLanes ? 4 : 2;

template <class V, ElementType E>
void accumulate_pair_tiles(const uint32_t* tiles, size_t depth, const float* x, size_t x_stride, size_t rows,
                           float* acc) {
  constexpr size_t kBlock = kPairBlock<V>, kRows = kPairRows<V>;
  size_t r = 0;
  for (; r + kRows <= rows; r += kRows) {
    accumulate_pair_rows<V, E, kRows>(tiles, depth, x + r * x_stride, x_stride, acc + r * kBlock);
  }
  if constexpr (kRows > 2) {
    if (r + 2 <= rows) {
      accumulate_pair_rows<V, E, 2>(tiles, depth, x + r * x_stride, x_stride, acc + r * kBlock);
      r += 2;
    }
  }
  if (r < rows) {
    accumulate_pair_rows<V, E, 1>(tiles, depth, x + r * x_stride, x_stride, acc + r * kBlock);
  }
}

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

template <class V, ElementType E>
void dense_transposed(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
  static_assert(E != ElementType::float32);
  constexpr size_t W = V::kLanes, kBlock = kPairBlock<V>, kVectors = kBlock / W;
  const uint16_t* w = static_cast<const uint16_t*>(p.w) + b * p.w_batch_stride;
  const float* x = p.x + b * p.x_batch_stride;
  uint16_t* out = static_cast<uint16_t*>(p.out) + b * p.m * p.n;
  alignas(64) uint32_t tiles[kVectors * kTilePairs * W];
  alignas(64) float acc[kRowsPerPass * kBlock];
  for (size_t n0 = n_begin; n0 < n_end; n0 += kBlock) {
    const uint16_t* rows[kBlock];
    for (size_t i = 0; i < kBlock; ++i) {
      rows[i] = w + min_of(n0 + i, p.n - 1) * p.ld;  // lanes past the end repeat the last row
    }
    for (size_t m0 = 0; m0 < p.m; m0 += kRowsPerPass) {
      size_t rows_here = min_of(kRowsPerPass, p.m - m0);
      for (size_t i = 0; i < rows_here * kBlock; ++i) acc[i] = 0.0f;
      for (size_t k0 = 0; k0 < p.k; k0 += kTileDepth) {
        size_t depth = min_of(kTileDepth, p.k - k0);
        for (size_t v = 0; v < kVectors; ++v) {
          fill_pair_tile<V>(rows + v * W, k0, depth, p.k, tiles + v * kTilePairs * W);
        }
        accumulate_pair_tiles<V, E>(tiles, depth, x + m0 * p.k + k0, p.k, rows_here, acc);
      }
      for (size_t r = 0; r < rows_here; ++r) {
        for (size_t v = 0; v < kVectors && n0 + v * W < n_end; ++v) {
          finish_dense<V, E>(p, V::load(acc + r * kBlock + v * W), out + (m0 + r) * p.n + n0 + v * W,
                             min_of<size_t>(W, n_end - n0 - v * W));
        }
      }
    }
  }
}

// float32 weights stored [n, k] need not match MLX bit for bit, only come
// within rounding of it: each output adds its products in kPartialSums
// sums, sum l taking the steps k = l mod kPartialSums in ascending order,
// and adds those in a fixed tree at the end. The rows are then read
// straight through, a few at a time, streams the processor prefetches on
// its own, with no transposing. The sums are the same whatever the lane
// count.
constexpr size_t kPartialSums = 16;
constexpr size_t kPartialRows = 8;  // rows of weights read at once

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
  F acc[Rows][kPlainVectors];
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v < kPlainVectors; ++v) acc[r][v] = V::set1(0.0f);
  }
  for (size_t k = 0; k < p.k; ++k) {
    const auto* wk = w + k * p.ld + c0;
    if (k + kPrefetchRows < p.k) {
      prefetch_run(wk + kPrefetchRows * p.ld, width * sizeof(*wk));
    }
    F wv[kPlainVectors];
    for (size_t v = 0; v < kPlainVectors; ++v) {
      if (Whole || v < full) {
        wv[v] = El::load(wk + v * W);
      } else {
        wv[v] = v == full && rest > 0 ? load_part<V, E>(wk + v * W, rest) : V::set1(0.0f);
      }
    }
    for (size_t r = 0; r < Rows; ++r) {
      F xr = V::set1(x[r * p.k + k]);
      for (size_t v = 0; v < kPlainVectors; ++v) acc[r][v] = El::madd(xr, wv[v], acc[r][v]);
    }
  }
  // Through memory once at the end: finishing straight from acc, in a loop
  // the compiler does not unroll, would keep acc on the stack all along.
  alignas(64) float sums[Rows][kPlainVectors * W];
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v < kPlainVectors; ++v) V::store(sums[r] + v * W, acc[r][v]);
  }
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v * W < width; ++v) {
      finish_dense<V, E>(p, V::load(sums[r] + v * W), out + r * p.n + c0 + v * W, min_of<size_t>(W, width - v * W));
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
  for (size_t c0 = n_begin; c0 < n_end; c0 += kStripe) {
    size_t width = min_of(kStripe, n_end - c0);
    auto rows = [&](auto whole) {
      size_t m0 = 0;
      for (; m0 + 2 <= p.m; m0 += 2) {
        dense_plain_stripe<V, E, 2, decltype(whole)::value>(p, w, x + m0 * p.k, out + m0 * p.n, c0, width);
      }
      if (m0 < p.m) {
        dense_plain_stripe<V, E, 1, decltype(whole)::value>(p, w, x + m0 * p.k, out + m0 * p.n, c0, width);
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
