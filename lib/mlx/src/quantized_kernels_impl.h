#pragma once

// Products with affine-quantised weights; see product_kernels_impl.h.

#include <type_traits>

#include "kernel_elements_impl.h"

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

// Which of the values from k0 lane `lane` of unpack_in_any_order holds:
// sixteen lanes of 4 bits read their two words as one 64-bit broadcast,
// whose 32-bit lanes alternate between them; every other read is in order.
template <class V, int Bits>
constexpr size_t unpacked_value(size_t lane) {
  if constexpr (V::kLanes == 16 && Bits == 4) {
    return lane % 2 * 8 + lane / 2;
  } else {
    return lane;
  }
}

// V::kLanes consecutive values of a packed row from value k0, a multiple
// of the lane count: they start on a byte.
template <class V, int Bits>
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
    return V::and_(V::srlv(words, V::load_u(kShifts.v)), V::set1u((1u << Bits) - 1u));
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

// The values unpack reads, lane i holding the value unpacked_value(i)
// from k0. With Raw, 4-bit values keep the bits above them, which a
// 16-entry lookup does not read.
template <class V, int Bits, bool Raw>
typename V::U unpack_in_any_order(const uint32_t* row, size_t k0) {
  if constexpr (V::kLanes == 16 && Bits == 4) {
    static constexpr LaneShifts<16> kShifts = [] {
      LaneShifts<16> s{};
      for (size_t i = 0; i < 16; ++i) s.v[i] = static_cast<uint32_t>(i / 2 * 4);
      return s;
    }();
    typename V::U shifted = V::srlv(V::broadcast_u64(row + k0 / 8), V::load_u(kShifts.v));
    return Raw ? shifted : V::and_(shifted, V::set1u(0xFu));
  } else if constexpr (Bits == 4 && Raw) {
    static constexpr LaneShifts<V::kLanes> kShifts = lane_shifts<V::kLanes>(4);
    return V::srlv(V::set1u(row[k0 / 8]), V::load_u(kShifts.v));
  } else {
    return unpack<V, Bits>(row, k0);
  }
}

// T(a) for one step of a quantised product: round, or round_in_range
// where the operands' ranges were checked.
template <class V, ElementType E, bool InRange>
typename V::F round_step(typename V::F a) {
  if constexpr (InRange)
    return Elements<V, E>::round_in_range(a);
  else
    return Elements<V, E>::round(a);
}

// round_in_range(a * b) for bfloat16 a and b whose product is exact in
// float, given a_split = a * kBfloat16Split (exact too): the split's first product
// made from a_split, the exact one fused into the subtraction after it.
template <class V>
typename V::F round_exact_product_in_range(typename V::F a, typename V::F a_split, typename V::F b) {
  typename V::F c = V::mul(a_split, b);
  return V::sub(c, V::fnmadd(a, b, c));
}

// T(T(scale * q) + bias), the weight MLX multiplies with.
template <class V, ElementType E, bool InRange = false>
typename V::F dequantize(typename V::F q, typename V::F scale, typename V::F bias) {
  return round_step<V, E, InRange>(V::add(round_step<V, E, InRange>(V::mul(scale, q)), bias));
}

// The weights of one group: up to four bits they are looked up in a table
// of every value's weight, made with the same rounding, but for float32
// four bits, whose two roundless steps cost less than a 16-entry lookup.
template <class V, ElementType E, int Bits, bool InRange = false>
class GroupWeights {
 public:
  using F = typename V::F;
  using U = typename V::U;
  static constexpr bool kTable = Bits < 4 || (Bits == 4 && E != ElementType::float32);
  // A 16-entry lookup reads only the low four bits of a value.
  static constexpr bool kLooksUp16 = kTable && Bits == 4;
  // Registers of the table: every value's weight, at least one register.
  static constexpr size_t kTableParts = (size_t{1} << Bits) > V::kLanes ? (size_t{1} << Bits) / V::kLanes : 1;

  void set(F scale, F bias) {
    if constexpr (kTable) {
      alignas(64) static constexpr uint32_t kValues[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
      for (size_t i = 0; i < kTableParts; ++i) {
        table_[i] = dequantize<V, E, InRange>(V::to_float(V::load_u(kValues + i * V::kLanes)), scale, bias);
      }
    } else {
      scale_ = scale;
      bias_ = bias;
      if constexpr (InRange) {
        scale_split_ = V::mul(scale, V::set1(kBfloat16Split));
      }
    }
  }

  F operator()(U q) const {
    if constexpr (kTable && kTableParts == 1) {
      return V::lookup(table_[0], q);
    } else if constexpr (kTable) {
      return V::lookup16(table_[0], table_[1], q);
    } else if constexpr (InRange) {
      // scale * q is exact: a bfloat16 value times at most 8 bits
      F scaled = round_exact_product_in_range<V>(scale_, scale_split_, V::to_float(q));
      return round_step<V, E, InRange>(V::add(scaled, bias_));
    } else {
      return dequantize<V, E, InRange>(V::to_float(q), scale_, bias_);
    }
  }

 private:
  F table_[kTableParts]{};
  F scale_{}, bias_{}, scale_split_{};
};

// acc = T(acc + T(x * w)): the step MLX takes for each product.
template <class V, ElementType E>
typename V::F accumulate_rounded(typename V::F acc, typename V::F x, typename V::F w) {
  using El = Elements<V, E>;
  return El::round(V::add(acc, El::round(V::mul(x, w))));
}

// acc = T(acc + T(x * w)), given x_split = x * kBfloat16Split where the
// operands' ranges were checked.
template <class V, ElementType E, bool InRange>
typename V::F quantized_step(typename V::F acc, typename V::F x, typename V::F x_split, typename V::F w) {
  if constexpr (InRange) {
    // x * w is exact: two bfloat16 values
    return round_step<V, E, InRange>(V::add(acc, round_exact_product_in_range<V>(x, x_split, w)));
  } else {
    return accumulate_rounded<V, E>(acc, x, w);
  }
}

template <bool InRange>
float x_split_of(float x) {
  return InRange ? x * kBfloat16Split : x;
}

// Rows of weights stored [n, k] at once: four lane vectors.
template <class V>
constexpr size_t kQuantizedBlock = 4 * V::kLanes;
// k of one dequantised tile; every group size is a multiple of it.
constexpr size_t kQuantizedTileDepth = 32;

// tile[j * kQuantizedBlock + i] = w(row i, k0 + j) for the W = V::kLanes
// rows i from `first`, over the tile's depth: the weights of the block's
// rows made W k of one row at a time (where a row's group table serves all
// lanes) and turned into lanes of one k, one row each.
template <class V, ElementType E, int Bits, bool InRange>
void fill_quantized_rows(const uint32_t* const packed[kQuantizedBlock<V>],
                         const GroupWeights<V, E, Bits, InRange>* group, size_t k0, size_t first, float* tile) {
  using F = typename V::F;
  using Weights = GroupWeights<V, E, Bits, InRange>;
  constexpr size_t W = V::kLanes, kBlock = kQuantizedBlock<V>;
  for (size_t j = 0; j < kQuantizedTileDepth; j += W) {
    F r[W];
    for (size_t i = 0; i < W; ++i) {
      r[i] = group[first + i](unpack_in_any_order<V, Bits, Weights::kLooksUp16>(packed[first + i], k0 + j));
    }
    V::transpose(r);
    for (size_t t = 0; t < W; ++t) {
      V::store(tile + (j + unpacked_value<V, Bits>(t)) * kBlock + first, r[t]);
    }
  }
}

// Whether the lane set looks 4-bit bfloat16 weights up in word tables
// (Bfloat16WordTables), four rows a lookup, rather than a row at a time.
template <class V, ElementType E, int Bits>
constexpr bool kWordTables = E == ElementType::bfloat16&& Bits == 4 && requires(typename V::U u) {
  V::bf16_lookup_quad(u, 0, u, u);
};

// The 16-entry weight tables of a block's rows as bfloat16 words, two rows
// a register: the tables of rows 4i to 4i + 3 are low_[i] and high_[i].
template <class V, bool InRange>
class Bfloat16WordTables {
 public:
  using F = typename V::F;
  using U = typename V::U;
  static constexpr size_t kQuads = kQuantizedBlock<V> / 4;

  // The tables of rows 4 * quad to 4 * quad + 3, from their scales and biases.
  void set(size_t quad, const F scale[4], const F bias[4]) {
    alignas(64) static constexpr uint32_t kValues[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const F values = V::to_float(V::load_u(kValues));
    F t[4];
    for (size_t i = 0; i < 4; ++i) t[i] = dequantize<V, ElementType::bfloat16, InRange>(values, scale[i], bias[i]);
    low_[quad] = V::bf16_table_pair(t[0], t[1]);
    high_[quad] = V::bf16_table_pair(t[2], t[3]);
  }
  const U& low(size_t quad) const { return low_[quad]; }
  const U& high(size_t quad) const { return high_[quad]; }

 private:
  U low_[kQuads]{}, high_[kQuads]{};
};

// fill_quantized_rows for 4-bit bfloat16 weights through word tables:
// each lookup gives 32 weights of four rows, and only the 128-bit parts
// of four lookups are left to transpose, instead of a float per row.
template <class V, bool InRange>
void fill_word_table_rows(const uint32_t* const packed[kQuantizedBlock<V>],
                          const Bfloat16WordTables<V, InRange>& tables, size_t k0, size_t first, float* tile) {
  static_assert(V::kLanes == 16 && kQuantizedTileDepth == 32);
  constexpr size_t kBlock = kQuantizedBlock<V>;
  typename V::U quads[4];
  for (size_t i = 0; i < 4; ++i) {
    const uint8_t* r[4];
    for (size_t j = 0; j < 4; ++j) r[j] = reinterpret_cast<const uint8_t*>(packed[first + 4 * i + j]) + k0 / 2;
    quads[i] = V::row_quad_dwords(r[0], r[1], r[2], r[3]);
  }
  for (int shift = 0; shift < 4; ++shift) {
    typename V::U w[4];
    for (size_t i = 0; i < 4; ++i) {
      w[i] = V::bf16_lookup_quad(quads[i], shift, tables.low(first / 4 + i), tables.high(first / 4 + i));
    }
    V::transpose_parts(w);  // w[c]: the 16 rows' weights at 8c + shift (low words) and 8c + shift + 4 (high)
    for (size_t c = 0; c < 4; ++c) {
      typename V::F low, high;
      V::widen_pairs_bf16(w[c], low, high);
      V::store(tile + (8 * c + shift) * kBlock + first, low);
      V::store(tile + (8 * c + shift + 4) * kBlock + first, high);
    }
  }
}

// Whether the lane set reads 8-bit weights into output lanes
// (fill_byte_lane_rows) rather than a row at a time.
template <class V, int Bits>
constexpr bool kByteLanes = Bits == 8 && requires(typename V::U* r) {
  V::transpose_row_pairs(r);
};

// fill_quantized_rows for 8-bit weights read into output lanes: the rows'
// bytes are transposed four to a lane, before they become floats, and
// dequantised with each lane's own scale and bias (`weights`).
template <class V, ElementType E, bool InRange>
void fill_byte_lane_rows(const uint32_t* const packed[kQuantizedBlock<V>],
                         const GroupWeights<V, E, 8, InRange>& weights, size_t k0, size_t first, float* tile) {
  static_assert(V::kLanes == 16 && kQuantizedTileDepth == 32);
  constexpr size_t kBlock = kQuantizedBlock<V>;
  using U = typename V::U;
  U d[8];
  for (size_t i = 0; i < 8; ++i) {
    d[i] = V::row_pair_dwords(reinterpret_cast<const uint8_t*>(packed[first + i]) + k0,
                              reinterpret_cast<const uint8_t*>(packed[first + 8 + i]) + k0);
  }
  V::transpose_row_pairs(d);  // d[c]: the 16 rows' values 4c to 4c + 3
  const U kByte = V::set1u(0xFFu);
  for (size_t c = 0; c < 8; ++c) {
    for (uint32_t b = 0; b < 4; ++b) {
      U q = V::and_(V::srlv(d[c], V::set1u(8 * b)), kByte);
      V::store(tile + (4 * c + b) * kBlock + first, weights(q));
    }
  }
}

// acc = T(acc + T(x * w)) over the tile's depth from j_begin to j_end,
// in ascending k, for Rows x rows at once: each lane is one output, and
// the 4 * Rows sums are independent, so that they run side by side rather
// than wait on each other's roundings.
template <class V, ElementType E, size_t Rows, bool InRange>
void accumulate_quantized_tile(const float* tile, size_t j_begin, size_t j_end, const float* x, size_t x_stride,
                               float* acc) {
  using F = typename V::F;
  constexpr size_t W = V::kLanes, kBlock = kQuantizedBlock<V>, kVectors = kBlock / W;
  F a[Rows][kVectors];
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v < kVectors; ++v) a[r][v] = V::load(acc + r * kBlock + v * W);
  }
  for (size_t j = j_begin; j < j_end; ++j) {
    F w[kVectors];
    for (size_t v = 0; v < kVectors; ++v) w[v] = V::load(tile + j * kBlock + v * W);
    for (size_t r = 0; r < Rows; ++r) {
      float xj = x[r * x_stride + j];
      F xb = V::set1(xj), x_split = V::set1(x_split_of<InRange>(xj));
      for (size_t v = 0; v < kVectors; ++v) a[r][v] = quantized_step<V, E, InRange>(a[r][v], xb, x_split, w[v]);
    }
  }
  for (size_t r = 0; r < Rows; ++r) {
    for (size_t v = 0; v < kVectors; ++v) V::store(acc + r * kBlock + v * W, a[r][v]);
  }
}

// The least nonzero and the greatest magnitude of some values; a NaN
// counts as infinite.
struct Magnitudes {
  float least = __builtin_inff(), greatest = 0.0f;
};

// The bits of a float or bfloat16 value without its sign order the
// values as their magnitudes do, NaNs above infinity; one less than those
// bits, as unsigned, puts 0 above them all. Plain loops of integer
// minima and maxima, which the compiler turns into vector ones.
template <typename Bits, typename Value>
void add_magnitude_bits(const Value* v, size_t count, Bits& least_nonzero, Bits& greatest) {
  static_assert(sizeof(Bits) == sizeof(Value));
  constexpr Bits kMagnitude = static_cast<Bits>(static_cast<Bits>(~Bits{0}) >> 1);
  Bits low = static_cast<Bits>(least_nonzero - 1), high = greatest;
  for (size_t i = 0; i < count; ++i) {
    Bits bits;
    __builtin_memcpy(&bits, v + i, sizeof(bits));
    Bits a = static_cast<Bits>(bits & kMagnitude);
    Bits below = static_cast<Bits>(a - 1);
    low = below < low ? below : low;
    high = a > high ? a : high;
  }
  least_nonzero = static_cast<Bits>(low + 1);
  greatest = high;
}

inline float magnitude_of_float_bits(uint32_t bits) {
  if (bits >= 0x7F800000u) return __builtin_inff();
  float f;
  __builtin_memcpy(&f, &bits, sizeof(f));
  return f;
}

inline Magnitudes float_magnitudes(const float* v, size_t count) {
  uint32_t least = 0, greatest = 0;  // least 0: none yet
  add_magnitude_bits(v, count, least, greatest);
  return {least == 0 ? __builtin_inff() : magnitude_of_float_bits(least), magnitude_of_float_bits(greatest)};
}

inline float bfloat16_magnitude(uint16_t bits) { return magnitude_of_float_bits(static_cast<uint32_t>(bits) << 16); }

// Whether every value a bfloat16 product of x with the weights of these
// rows rounds is 0 or of magnitude in [2^-126, 2^111), so that
// round_in_range gives round's bits. Scales and biases in [2^-60, 2^60]
// or 0 keep every step of a weight's making inside it. A weight
// T(T(scale * q) + bias) that is not 0 is at least 2^-11 of the least
// nonzero |scale| or |bias| (a sum of two bfloat16 values is a multiple
// of the finer one's unit) and at most twice |scale| * (2^bits - 1) +
// |bias|. Products of at least 2^-118 round to multiples of 2^-126, so
// every sum of them is 0 or at least that; each of the k sums grows its
// terms by at most 2^-7, so products under 2^110 / (k * 2 * e^(k / 128))
// keep all sums under 2^111.
inline bool quantized_in_range(const Magnitudes& x, uint16_t least_bits, uint16_t greatest_bits, int bits, size_t k) {
  constexpr float kLeast = 0x1p-60f, kGreatest = 0x1p60f;
  float least = least_bits == 0 ? __builtin_inff() : bfloat16_magnitude(least_bits);
  float greatest = bfloat16_magnitude(greatest_bits);
  if (!(greatest <= kGreatest) || !(x.greatest <= kGreatest) || !(least >= kLeast) || !(x.least >= kLeast)) {
    return false;
  }
  double growth = 2.0 * __builtin_exp(static_cast<double>(k) / 128.0);
  double largest_product = 0x1p110 / (static_cast<double>(k) * growth);
  double weight_least = 0x1p-11 * static_cast<double>(least);
  double weight_greatest = 2.0 * static_cast<double>(greatest) * (1 << bits);
  return weight_least * x.least >= 0x1p-118 && weight_greatest * x.greatest <= largest_product;
}

// Memory asked for a slice at a time, one slice a step: the next block's
// while a block is worked on, in the order the block reads it, a line of
// each of its rows before the next line of any. A block's rows are read a
// short run from each at a time, more streams than the processor follows
// on its own.
struct SlicedPrefetch {
  const char* begin = nullptr;
  size_t rows = 0, row_bytes = 0, lines = 0, per_step = 0;  // lines of each row; lines a step

  SlicedPrefetch() = default;
  SlicedPrefetch(const void* p, size_t row_count, size_t bytes_per_row, size_t steps)
      : begin(static_cast<const char*>(p)),
        rows(row_count),
        row_bytes(bytes_per_row),
        lines((bytes_per_row + 63) / 64),
        per_step((row_count * lines + steps - 1) / steps) {}

  // Into the second-level cache: a block's rows are more than the first
  // level holds beside the block being read.
  void step(size_t s) const {
    size_t i = s * per_step, end = min_of(rows * lines, i + per_step);
    if (i >= end) return;
    size_t line = i / rows, row = i % rows;
    for (; i < end; ++i) {
      prefetch_line<1>(begin + row * row_bytes + line * 64);
      if (++row == rows) {
        row = 0;
        ++line;
      }
    }
  }
};

// The next block's rows, scales and biases.
struct BlockPrefetch {
  SlicedPrefetch rows, scales, biases;

  void step(size_t s) const {
    rows.step(s);
    scales.step(s);
    biases.step(s);
  }
};

// The first block of a range has no block before it to ask for its rows:
// it asks for the bytes of its rows `offset` on, the tiles ahead of it.
inline void prefetch_rows_at(const uint32_t* const* rows, size_t count, size_t offset, size_t row_bytes) {
  if (offset >= row_bytes) return;
  for (size_t i = 0; i < count; ++i) prefetch_line(reinterpret_cast<const char*>(rows[i]) + offset);
}

// The outputs [n0, n_end) of a block of kQuantizedBlock weight rows. The
// tiles are double-buffered: the next tile is filled a unit of rows at a
// time between parts of the sums over the current one, whose chains of
// roundings then wait side by side with the fill's work instead of after it.
template <class V, ElementType E, int Bits, bool InRange>
void quantized_block(const QuantizedProduct& p, const size_t row[kQuantizedBlock<V>],
                     const uint32_t* const packed[kQuantizedBlock<V>], size_t n0, size_t n_end, bool first_block,
                     const BlockPrefetch& next, float* tiles, float* acc) {
  using El = Elements<V, E>;
  using S = typename El::Storage;
  constexpr size_t W = V::kLanes, kBlock = kQuantizedBlock<V>, kVectors = kBlock / W;
  constexpr size_t kTileSize = kQuantizedTileDepth * kBlock, kStepsPerUnit = kQuantizedTileDepth / kVectors;
  constexpr size_t kTileBytes = kQuantizedTileDepth * Bits / 8, kTilesAhead = 8;
  const size_t row_bytes = p.k * Bits / 8;
  const size_t groups = p.k / p.group_size, tile_count = p.k / kQuantizedTileDepth;
  const size_t tiles_per_group = p.group_size / kQuantizedTileDepth;
  const S* scales = static_cast<const S*>(p.scales);
  const S* biases = static_cast<const S*>(p.biases);
  S* out = static_cast<S*>(p.out);
  constexpr bool kWords = kWordTables<V, E, Bits>, kBytes = kByteLanes<V, Bits>;
  // Word tables, or the weights of each unit of rows (kBytes) or each row.
  GroupWeights<V, E, Bits, InRange> group[kWords ? 1 : kBytes ? kVectors : kBlock];
  std::conditional_t<kWords, Bfloat16WordTables<V, InRange>, Flag<false>> word_tables;
  auto set_group = [&](size_t g) {
    if constexpr (kWords) {
      for (size_t q = 0; q < kBlock / 4; ++q) {
        typename V::F scale[4], bias[4];
        for (size_t i = 0; i < 4; ++i) {
          scale[i] = El::broadcast(scales + row[4 * q + i] * groups + g);
          bias[i] = El::broadcast(biases + row[4 * q + i] * groups + g);
        }
        word_tables.set(q, scale, bias);
      }
    } else if constexpr (kBytes) {
      for (size_t unit = 0; unit < kVectors; ++unit) {
        S unit_scales[W], unit_biases[W];
        for (size_t i = 0; i < W; ++i) {
          unit_scales[i] = scales[row[unit * W + i] * groups + g];
          unit_biases[i] = biases[row[unit * W + i] * groups + g];
        }
        group[unit].set(El::load(unit_scales), El::load(unit_biases));
      }
    } else {
      for (size_t i = 0; i < kBlock; ++i) {
        group[i].set(El::broadcast(scales + row[i] * groups + g), El::broadcast(biases + row[i] * groups + g));
      }
    }
  };
  auto fill_unit = [&](size_t t, size_t unit, float* tile) {
    if constexpr (kWords) {
      fill_word_table_rows<V, InRange>(packed, word_tables, t * kQuantizedTileDepth, unit * W, tile);
    } else if constexpr (kBytes) {
      fill_byte_lane_rows<V, E, InRange>(packed, group[unit], t * kQuantizedTileDepth, unit * W, tile);
    } else {
      fill_quantized_rows<V, E, Bits, InRange>(packed, group, t * kQuantizedTileDepth, unit * W, tile);
    }
  };
  for (size_t m0 = 0; m0 < p.m; m0 += kRowsPerPass) {
    size_t rows_here = min_of(kRowsPerPass, p.m - m0);
    for (size_t i = 0; i < rows_here * kBlock; ++i) acc[i] = 0.0f;
    if (first_block && m0 == 0) {
      // the lines of the first tiles, those before the ones asked for below
      for (size_t offset = 0; offset < kTilesAhead * kTileBytes; offset += 64) {
        prefetch_rows_at(packed, kBlock, offset, row_bytes);
      }
    }
    if (tile_count > 0) {
      set_group(0);
      for (size_t unit = 0; unit < kVectors; ++unit) fill_unit(0, unit, tiles);
    }
    for (size_t t = 0; t < tile_count; ++t) {
      const float* tile = tiles + t % 2 * kTileSize;
      float* following = tiles + (t + 1) % 2 * kTileSize;
      const bool more = t + 1 < tile_count;
      if (more && (t + 1) % tiles_per_group == 0) set_group((t + 1) / tiles_per_group);
      const float* x = p.x + m0 * p.k + t * kQuantizedTileDepth;
      for (size_t unit = 0; unit < kVectors; ++unit) {
        if (m0 == 0) {
          next.step(t * kVectors + unit);
          if (first_block) prefetch_rows_at(packed + unit * W, W, (t + kTilesAhead) * kTileBytes, row_bytes);
        }
        if (more) fill_unit(t + 1, unit, following);
        const size_t j0 = unit * kStepsPerUnit, j1 = j0 + kStepsPerUnit;
        size_t r = 0;
        for (; r + 2 <= rows_here; r += 2) {
          accumulate_quantized_tile<V, E, 2, InRange>(tile, j0, j1, x + r * p.k, p.k, acc + r * kBlock);
        }
        if (r < rows_here) {
          accumulate_quantized_tile<V, E, 1, InRange>(tile, j0, j1, x + r * p.k, p.k, acc + r * kBlock);
        }
      }
    }
    for (size_t r = 0; r < rows_here; ++r) {
      for (size_t v = 0; v < kVectors && n0 + v * W < n_end; ++v) {
        store_part<V, E>(out + (m0 + r) * p.n + n0 + v * W, V::load(acc + r * kBlock + v * W),
                         min_of<size_t>(W, n_end - n0 - v * W));
      }
    }
  }
}

// The outputs [n0, n_end) of the kQuantizedBlock weight rows from n0, the
// rows past p.n being the last row again.
template <class V, ElementType E, int Bits>
void transposed_block(const QuantizedProduct& p, const Magnitudes& x_magnitudes, size_t n0, size_t n_end,
                      bool first_block, size_t range_end, float* tiles, float* acc) {
  constexpr size_t kBlock = kQuantizedBlock<V>;
  const size_t words_per_row = p.k * Bits / 32, groups = p.k / p.group_size;
  size_t row[kBlock];
  const uint32_t* packed[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    row[i] = min_of(n0 + i, p.n - 1);
    packed[i] = p.w + row[i] * words_per_row;
  }
  BlockPrefetch next;
  if (n_end < range_end) {
    using S = typename Elements<V, E>::Storage;
    const size_t rows = min_of(n_end + kBlock, range_end) - n_end;
    const size_t steps = p.k / kQuantizedTileDepth * (kBlock / V::kLanes);  // units of rows filled
    next.rows = SlicedPrefetch(p.w + n_end * words_per_row, rows, words_per_row * 4, steps);
    // all of them are read when the block starts: asked for in the first steps
    const size_t parameter_steps = min_of<size_t>(steps, 8);
    next.scales =
        SlicedPrefetch(static_cast<const S*>(p.scales) + n_end * groups, 1, rows * groups * sizeof(S), parameter_steps);
    next.biases =
        SlicedPrefetch(static_cast<const S*>(p.biases) + n_end * groups, 1, rows * groups * sizeof(S), parameter_steps);
  }
  if constexpr (Elements<V, E>::kSplitRounding) {
    // the block's rows are consecutive, and so are their scales and biases
    const size_t parameters = (min_of(n0 + kBlock, p.n) - n0) * groups;
    uint16_t least = 0, greatest = 0;  // least 0: none yet
    add_magnitude_bits(static_cast<const uint16_t*>(p.scales) + n0 * groups, parameters, least, greatest);
    add_magnitude_bits(static_cast<const uint16_t*>(p.biases) + n0 * groups, parameters, least, greatest);
    if (quantized_in_range(x_magnitudes, least, greatest, Bits, p.k)) {
      quantized_block<V, E, Bits, true>(p, row, packed, n0, n_end, first_block, next, tiles, acc);
      return;
    }
  }
  quantized_block<V, E, Bits, false>(p, row, packed, n0, n_end, first_block, next, tiles, acc);
}

template <class V, ElementType E, int Bits>
void quantized_transposed(const QuantizedProduct& p, size_t n_begin, size_t n_end, size_t ahead_end, bool rows_asked) {
  constexpr size_t kBlock = kQuantizedBlock<V>;
  alignas(64) float tiles[2 * kQuantizedTileDepth * kBlock];
  alignas(64) float acc[kRowsPerPass * kBlock];
  Magnitudes x_magnitudes;
  if constexpr (Elements<V, E>::kSplitRounding) {
    x_magnitudes = float_magnitudes(p.x, p.m * p.k);
  }
  for (size_t n0 = n_begin; n0 < n_end; n0 += kBlock) {
    transposed_block<V, E, Bits>(p, x_magnitudes, n0, min_of(n0 + kBlock, n_end), n0 == n_begin && !rows_asked,
                                 max_of(n_end, ahead_end), tiles, acc);
  }
}

// The columns [c0, c0 + width) of weights stored [k, n].
template <class V, ElementType E, int Bits, bool InRange>
void quantized_plain_pass(const QuantizedProduct& p, size_t c0, size_t width, float* acc) {
  using F = typename V::F;
  using El = Elements<V, E>;
  using S = typename El::Storage;
  const size_t words_per_row = p.n * Bits / 32, groups = p.n / p.group_size;
  const S* scales = static_cast<const S*>(p.scales);
  const S* biases = static_cast<const S*>(p.biases);
  S* out = static_cast<S*>(p.out);
  constexpr size_t W = V::kLanes, kRows = kPlainRows;
  GroupWeights<V, E, Bits, InRange> group;
  for (size_t m0 = 0; m0 < p.m; m0 += kRows) {
    size_t rows_here = min_of(kRows, p.m - m0);
    for (size_t i = 0; i < rows_here * kPassWidth; ++i) acc[i] = 0.0f;
    for (size_t k = 0; k < p.k; ++k) {
      const uint32_t* wk = p.w + k * words_per_row;
      if (k + kPrefetchRows < p.k) {
        prefetch_run(wk + kPrefetchRows * words_per_row + c0 * Bits / 32, width * Bits / 8);
      }
      F xs[kRows], splits[kRows];
      for (size_t r = 0; r < rows_here; ++r) {
        float x = p.x[(m0 + r) * p.k + k];
        xs[r] = V::set1(x);
        splits[r] = V::set1(x_split_of<InRange>(x));
      }
      for (size_t j = 0; j < width; j += W) {
        size_t col = c0 + j;
        if (j == 0 || col % p.group_size == 0) {
          size_t g = col / p.group_size;
          group.set(El::broadcast(scales + k * groups + g), El::broadcast(biases + k * groups + g));
        }
        F wv = group(unpack<V, Bits>(wk, col));
        for (size_t r = 0; r < rows_here; ++r) {
          float* a = acc + r * kPassWidth + j;
          V::store(a, quantized_step<V, E, InRange>(V::load(a), xs[r], splits[r], wv));
        }
      }
    }
    for (size_t r = 0; r < rows_here; ++r) {
      for (size_t j = 0; j < width; j += W) {
        El::store(out + (m0 + r) * p.n + c0 + j, V::load(acc + r * kPassWidth + j));
      }
    }
  }
}

template <class V, ElementType E, int Bits>
void quantized_plain(const QuantizedProduct& p, size_t n_begin, size_t n_end) {
  const size_t groups = p.n / p.group_size;
  alignas(64) float acc[kPlainRows * kPassWidth];
  Magnitudes x_magnitudes;
  if constexpr (Elements<V, E>::kSplitRounding) {
    x_magnitudes = float_magnitudes(p.x, p.m * p.k);
  }
  for (size_t c0 = n_begin; c0 < n_end; c0 += kPassWidth) {
    size_t width = min_of(kPassWidth, n_end - c0);  // a multiple of 32
    if constexpr (Elements<V, E>::kSplitRounding) {
      uint16_t least = 0, greatest = 0;  // least 0: none yet
      size_t g0 = c0 / p.group_size, g1 = (c0 + width - 1) / p.group_size + 1;
      for (size_t k = 0; k < p.k; ++k) {
        add_magnitude_bits(static_cast<const uint16_t*>(p.scales) + k * groups + g0, g1 - g0, least, greatest);
        add_magnitude_bits(static_cast<const uint16_t*>(p.biases) + k * groups + g0, g1 - g0, least, greatest);
      }
      if (quantized_in_range(x_magnitudes, least, greatest, Bits, p.k)) {
        quantized_plain_pass<V, E, Bits, true>(p, c0, width, acc);
        continue;
      }
    }
    quantized_plain_pass<V, E, Bits, false>(p, c0, width, acc);
  }
}

}  // namespace mlx::core::kernels::MLX_KERNEL_TARGET
