#pragma once

// Products with affine-quantised weights; see product_kernels_impl.h.
//
// Each output is summed in float and rounded once to the output type, as
// MLX's GPU kernels compute it, each weight made in float as scale * q +
// bias in one rounding: scale * sum(x * q) + bias * sum(x) would lose
// what the two cancel. Every set takes the same steps in the same order,
// each a fused multiply-add, so all give the same bits (a model's tokens
// must not depend on the processor): weights stored [n, k] sum in
// kSumLanes partial sums along k, added by one tree at the end; weights
// stored [k, n] in kPlainSums partial sums per output.

#include "cpu/kernel_elements_impl.h"

namespace mlx::core::kernels::MLX_KERNEL_TARGET {

// The shift of each lane's value within the word it is read from.
template <size_t Lanes>
struct LaneShifts {
  alignas(64) uint32_t v[Lanes];
};

template <size_t Lanes>
constexpr LaneShifts<Lanes> lane_shifts(int bits) {
  LaneShifts<Lanes> s{};
  for (size_t i = 0; i < Lanes; ++i) s.v[i] = static_cast<uint32_t>(i * bits % 32);
  return s;
}

// V::kLanes consecutive values of a packed row from value k0, a multiple
// of the lane count: they start on a byte. Unmasked, 2- and 4-bit values
// keep the bits above them, for a lookup that reads only the low four.
template <class V, int Bits, bool Masked = true>
typename V::U unpack(const uint32_t* row, size_t k0) {
  constexpr size_t W = V::kLanes;
  if constexpr (Bits == 8) {
    return V::load_u8(reinterpret_cast<const uint8_t*>(row) + k0);
  } else if constexpr (Bits == 4 || Bits == 2) {
    // A word holds 8 values of 4 bits or 16 of 2: the lanes' values are
    // one word, part of one, or (16 lanes of 4 bits) two.
    static constexpr size_t kPerWord = 32 / Bits;
    static constexpr LaneShifts<W> kShifts = lane_shifts<W>(Bits);
    typename V::U words;
    if constexpr (W <= kPerWord) {
      words = V::set1u(row[k0 / kPerWord] >> (k0 % kPerWord * Bits));
    } else {
      words = V::set1u_pair(row + k0 / kPerWord);
    }
    const typename V::U shifted = V::srlv(words, V::load_u(kShifts.v));
    if constexpr (!Masked) return shifted;
    return V::and_(shifted, V::set1u((1u << Bits) - 1u));
  } else {
    // Eight values fill Bits bytes.
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row) + k0 * Bits / 8;
    alignas(64) uint32_t q[W];
    for (size_t c = 0; c < W; c += 8) {
      uint64_t packed = 0;
      __builtin_memcpy(&packed, bytes + c * Bits / 8, Bits);
      for (size_t i = 0; i < 8; ++i) q[c + i] = static_cast<uint32_t>(packed >> (i * Bits)) & ((1u << Bits) - 1u);
    }
    return V::load_u(q);
  }
}

// Sets that look a lane's value up in a table of sixteen by its low four
// bits (V::lookup16) make the weights of 4- and 2-bit codes from a table
// of each group's scale * q + bias: the values the fused multiply-add of
// the other sets gives, at a step a value instead of three.
template <class V>
concept LooksUpCodes = requires(typename V::U i, typename V::F t) {
  V::lookup16(i, t);
};
template <class V, int Bits>
constexpr bool kCodeTables = LooksUpCodes<V> && (Bits == 4 || Bits == 2);

// Lane i: the code that the low four bits i select, i mod 2^Bits.
template <class V, int Bits>
typename V::F table_codes() {
  alignas(64) float codes[V::kLanes];
  for (size_t i = 0; i < V::kLanes; ++i) codes[i] = static_cast<float>(i % (size_t{1} << Bits));
  return V::load(codes);
}

// Rows of weights stored [n, k] a kernel call takes at once, on every set:
// few enough that a model's narrow products (768 rows, say) still split
// into even shares for eight threads.
template <class V>
constexpr size_t kQuantizedBlock = 32;

// Partial sums of each output of weights stored [n, k]: lane j takes the
// steps with k mod 16 = j in ascending k (4 bits: k / 2 mod 16 = j, the
// even step then the odd one), held in kSumParts<V> registers.
constexpr size_t kSumLanes = 16;
template <class V>
constexpr size_t kSumParts = kSumLanes / V::kLanes;

// The sum of the kSumLanes lanes: lane l + 8 to lane l, then as the halves
// shrink (V::halving_sum), on every set.
template <class V>
float lane_total(const typename V::F (&parts)[kSumParts<V>]) {
  if constexpr (kSumParts<V> == 1) {
    return V::halving_sum(parts[0]);
  } else {
    static_assert(kSumParts<V> == 2);
    return V::halving_sum(V::add(parts[0], parts[1]));
  }
}

// x rows summed at once against a few weight rows, a register for each
// pair of an x row and a weight row and each part of their partial sums
// held at once: parts that do not fit are summed one after another (each
// lane's steps are its own, so the order of parts changes no bits).
constexpr size_t kMostQuantizedRows = 4;
template <class V>
constexpr size_t kQuantizedPairs = V::kLanes == 16 ? 16 : 8;  // of 32 registers, or 16
template <class V, size_t Rows>
constexpr size_t kWeightRowsFor = min_of<size_t>(4, max_of<size_t>(1, kQuantizedPairs<V> / Rows));

// out[r][i] = the outputs of weight rows `w` (Weights of them) for x rows
// x + r * p.k (Rows of them), unrounded. Unless null, `ahead` is the
// next Weights rows, asked for a line a step so that they are in cache
// when their turn comes: rows as short as a model's start a new stream
// every few lines, too soon for the processor's own prefetching.
template <class V, ElementType E, int Bits, size_t Weights, size_t Rows>
void quantized_sums(const QuantizedProduct& p, const uint32_t* const w[Weights],
                    const typename Elements<V, E>::Storage* const scales[Weights],
                    const typename Elements<V, E>::Storage* const biases[Weights], const float* x, const char* ahead,
                    float out[Rows][Weights]) {
  using F = typename V::F;
  using U = typename V::U;
  using El = Elements<V, E>;
  constexpr size_t W = V::kLanes, P = kSumParts<V>;
  constexpr size_t H = Weights * Rows * P <= kQuantizedPairs<V> ? P : 1;  // parts held at once
  const size_t groups = p.k / p.group_size;
  [[maybe_unused]] F codes{};
  if constexpr (kCodeTables<V, Bits>) codes = table_codes<V, Bits>();
  F parts[Weights][Rows][P];
  for (size_t h0 = 0; h0 < P; h0 += H) {
    F acc[Weights][Rows][H];
    for (size_t i = 0; i < Weights; ++i) {
      for (size_t r = 0; r < Rows; ++r) {
        for (size_t h = 0; h < H; ++h) acc[i][r][h] = V::set1(0.0f);
      }
    }
    for (size_t g = 0; g < groups; ++g) {
      F scale[Weights], bias[Weights], table[Weights];
      for (size_t i = 0; i < Weights; ++i) {
        scale[i] = El::broadcast(scales[i] + g);
        bias[i] = El::broadcast(biases[i] + g);
        if constexpr (kCodeTables<V, Bits>) table[i] = V::fma(scale[i], codes, bias[i]);
      }
      const size_t k_end = (g + 1) * p.group_size;
      if constexpr (Bits == 4) {
        // 16 bytes hold 32 values: the low halves those of even k, the high
        // ones those of odd k, met by x in that order (pairs_steps).
        static_assert(kPairedSteps == 2 * kSumLanes);
        const U kLow = V::set1u(0xFu), kHalf = V::set1u(4);
        for (size_t k0 = g * p.group_size; k0 < k_end; k0 += kPairedSteps) {
          if (ahead != nullptr && h0 == 0) prefetch_line(ahead + k0 * Weights * Bits / 8);
          for (size_t h = 0; h < H; ++h) {
            const size_t kh = k0 + W * (h0 + h);
            F even[Weights], odd[Weights];
            for (size_t i = 0; i < Weights; ++i) {
              U bytes = V::load_u8(reinterpret_cast<const uint8_t*>(w[i]) + k0 / 2 + W * (h0 + h));
              if constexpr (kCodeTables<V, Bits>) {
                even[i] = V::lookup16(bytes, table[i]);
                odd[i] = V::lookup16(V::srlv(bytes, kHalf), table[i]);
              } else {
                even[i] = V::fma(scale[i], V::to_float(V::and_(bytes, kLow)), bias[i]);
                odd[i] = V::fma(scale[i], V::to_float(V::srlv(bytes, kHalf)), bias[i]);
              }
            }
            for (size_t r = 0; r < Rows; ++r) {
              F x_even = V::load(x + r * p.k + kh), x_odd = V::load(x + r * p.k + kh + kSumLanes);
              for (size_t i = 0; i < Weights; ++i) {
                acc[i][r][h] = V::fma(x_odd, odd[i], V::fma(x_even, even[i], acc[i][r][h]));
              }
            }
          }
        }
      } else {
        for (size_t k0 = g * p.group_size; k0 < k_end; k0 += kSumLanes) {
          if (ahead != nullptr && h0 == 0) prefetch_line(ahead + k0 * Weights * Bits / 8);
          for (size_t h = 0; h < H; ++h) {
            const size_t kh = k0 + W * (h0 + h);
            F weight[Weights];
            for (size_t i = 0; i < Weights; ++i) {
              if constexpr (kCodeTables<V, Bits>) {
                weight[i] = V::lookup16(unpack<V, Bits, false>(w[i], kh), table[i]);
              } else {
                weight[i] = V::fma(scale[i], V::to_float(unpack<V, Bits>(w[i], kh)), bias[i]);
              }
            }
            for (size_t r = 0; r < Rows; ++r) {
              F xv = V::load(x + r * p.k + kh);
              for (size_t i = 0; i < Weights; ++i) acc[i][r][h] = V::fma(xv, weight[i], acc[i][r][h]);
            }
          }
        }
      }
    }
    for (size_t i = 0; i < Weights; ++i) {
      for (size_t r = 0; r < Rows; ++r) {
        for (size_t h = 0; h < H; ++h) parts[i][r][h0 + h] = acc[i][r][h];
      }
    }
  }
  for (size_t i = 0; i < Weights; ++i) {
    for (size_t r = 0; r < Rows; ++r) out[r][i] = lane_total<V>(parts[i][r]);
  }
}

// The outputs [n0, n_end) of weights stored [n, k] for x rows [m0, m0 +
// Rows): a few weight rows at a time, the last row again past n_end. The
// first pass over them asks for the rows that follow, up to ahead_end.
template <class V, ElementType E, int Bits, size_t Rows>
void quantized_row_pass(const QuantizedProduct& p, size_t n0, size_t n_end, size_t ahead_end, size_t m0, float* sums) {
  using S = typename Elements<V, E>::Storage;
  constexpr size_t kWeights = kWeightRowsFor<V, Rows>, kBlock = kQuantizedBlock<V>;
  const size_t words_per_row = p.k * Bits / 32, groups = p.k / p.group_size;
  for (size_t n = n0; n < n_end; n += kWeights) {
    const bool asks = m0 == 0 && n + 2 * kWeights <= ahead_end;
    const char* ahead = asks ? reinterpret_cast<const char*>(p.w + (n + kWeights) * words_per_row) : nullptr;
    if (asks) {
      const size_t bytes = kWeights * groups * sizeof(S);
      prefetch_run(static_cast<const S*>(p.scales) + (n + kWeights) * groups, bytes);
      prefetch_run(static_cast<const S*>(p.biases) + (n + kWeights) * groups, bytes);
    }
    const uint32_t* w[kWeights];
    const S* scales[kWeights];
    const S* biases[kWeights];
    for (size_t i = 0; i < kWeights; ++i) {
      const size_t row = min_of(n + i, n_end - 1);
      w[i] = p.w + row * words_per_row;
      scales[i] = static_cast<const S*>(p.scales) + row * groups;
      biases[i] = static_cast<const S*>(p.biases) + row * groups;
    }
    float out[Rows][kWeights];
    quantized_sums<V, E, Bits, kWeights, Rows>(p, w, scales, biases, p.x + m0 * p.k, ahead, out);
    for (size_t r = 0; r < Rows; ++r) {
      for (size_t i = 0; i < kWeights && n + i < n_end; ++i) sums[r * kBlock + n + i - n0] = out[r][i];
    }
  }
}

template <class V, ElementType E, int Bits>
void quantized_transposed(const QuantizedProduct& p, size_t n_begin, size_t n_end, size_t ahead_end) {
  using El = Elements<V, E>;
  using S = typename El::Storage;
  constexpr size_t W = V::kLanes, kBlock = kQuantizedBlock<V>;
  alignas(64) float sums[kMostQuantizedRows * kBlock];
  S* out = static_cast<S*>(p.out);
  for (size_t n0 = n_begin; n0 < n_end; n0 += kBlock) {
    const size_t n1 = min_of(n0 + kBlock, n_end), ahead = max_of(n_end, ahead_end);
    for (size_t m0 = 0; m0 < p.m; m0 += kMostQuantizedRows) {
      const size_t rows = min_of(kMostQuantizedRows, p.m - m0);
      switch (rows) {
        case 1: quantized_row_pass<V, E, Bits, 1>(p, n0, n1, ahead, m0, sums); break;
        case 2: quantized_row_pass<V, E, Bits, 2>(p, n0, n1, ahead, m0, sums); break;
        case 3: quantized_row_pass<V, E, Bits, 3>(p, n0, n1, ahead, m0, sums); break;
        default: quantized_row_pass<V, E, Bits, 4>(p, n0, n1, ahead, m0, sums); break;
      }
      for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 0; c < n1 - n0; c += W) {
          store_part<V, E>(out + (m0 + r) * p.n + n0 + c, V::load(sums + r * kBlock + c), min_of(W, n1 - n0 - c));
        }
      }
    }
  }
}

// Sums of each output over weights stored [k, n], step k going to sum
// k mod kPlainSums: shorter chains of roundings than one sum in order.
constexpr size_t kPlainSums = 4;  // added as (0 + 1) + (2 + 3)

// The columns [c0, c0 + width) of weights stored [k, n]: each step of k
// adds x * (scale * q + bias), the one term of its group.
template <class V, ElementType E, int Bits>
void quantized_plain_pass(const QuantizedProduct& p, size_t c0, size_t width, float* acc) {
  using F = typename V::F;
  using El = Elements<V, E>;
  using S = typename El::Storage;
  const size_t words_per_row = p.n * Bits / 32, groups = p.n / p.group_size;
  const S* scales = static_cast<const S*>(p.scales);
  const S* biases = static_cast<const S*>(p.biases);
  S* out = static_cast<S*>(p.out);
  constexpr size_t W = V::kLanes, kRows = kPlainRows, kSumSize = kRows * kPassWidth;
  for (size_t m0 = 0; m0 < p.m; m0 += kRows) {
    size_t rows_here = min_of(kRows, p.m - m0);
    for (size_t i = 0; i < kPlainSums * kSumSize; ++i) acc[i] = 0.0f;
    for (size_t k = 0; k < p.k; ++k) {
      float* sum = acc + k % kPlainSums * kSumSize;
      const uint32_t* wk = p.w + k * words_per_row;
      if (k + kPrefetchRows < p.k) {
        prefetch_run(wk + kPrefetchRows * words_per_row + c0 * Bits / 32, width * Bits / 8);
      }
      F xs[kRows];
      for (size_t r = 0; r < rows_here; ++r) xs[r] = V::set1(p.x[(m0 + r) * p.k + k]);
      F scale{}, bias{};
      for (size_t j = 0; j < width; j += W) {
        size_t col = c0 + j;
        if (j == 0 || col % p.group_size == 0) {
          size_t g = col / p.group_size;
          scale = El::broadcast(scales + k * groups + g);
          bias = El::broadcast(biases + k * groups + g);
        }
        F wv = V::fma(scale, V::to_float(unpack<V, Bits>(wk, col)), bias);
        for (size_t r = 0; r < rows_here; ++r) {
          float* a = sum + r * kPassWidth + j;
          V::store(a, V::fma(xs[r], wv, V::load(a)));
        }
      }
    }
    for (size_t r = 0; r < rows_here; ++r) {
      for (size_t j = 0; j < width; j += W) {
        const float* a = acc + r * kPassWidth + j;
        F total = V::add(V::add(V::load(a), V::load(a + kSumSize)),
                         V::add(V::load(a + 2 * kSumSize), V::load(a + 3 * kSumSize)));
        El::store(out + (m0 + r) * p.n + c0 + j, total);
      }
    }
  }
}

template <class V, ElementType E, int Bits>
void quantized_plain(const QuantizedProduct& p, size_t n_begin, size_t n_end) {
  alignas(64) float acc[kPlainSums * kPlainRows * kPassWidth];
  for (size_t c0 = n_begin; c0 < n_end; c0 += kPassWidth) {
    quantized_plain_pass<V, E, Bits>(p, c0, min_of(kPassWidth, n_end - c0), acc);  // a multiple of 32
  }
}

}  // namespace mlx::core::kernels::MLX_KERNEL_TARGET
