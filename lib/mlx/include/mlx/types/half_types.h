#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace mlx::core {

namespace detail {

inline uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

inline float bits_float(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// IEEE binary16 from binary32, round to nearest even.
inline uint16_t float_to_half_bits(float f) {
  uint32_t x = float_bits(f);
  uint32_t sign = (x >> 16) & 0x8000u;
  uint32_t abs = x & 0x7FFFFFFFu;
  if (abs > 0x7F800000u) {
    return static_cast<uint16_t>(sign | 0x7D00u);  // MLX's one NaN, keeping the sign
  }
  if (abs == 0x7F800000u) {
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  if (abs >= 0x477FF000u) {  // rounds to >= 65520: overflow
    return static_cast<uint16_t>(sign | 0x7C00u);
  }
  if (abs < 0x38800000u) {  // subnormal half or zero
    if (abs < 0x33000000u) {
      return static_cast<uint16_t>(sign);  // below half of the smallest subnormal
    }
    uint32_t e = abs >> 23;
    uint32_t m = (abs & 0x7FFFFFu) | 0x800000u;
    uint32_t shift = 126 - e;  // 14 - (e - 112) + 1... number of bits to drop beyond 13
    uint32_t drop = shift;     // m >> drop gives the subnormal mantissa
    uint32_t result = m >> drop;
    uint32_t rem = m & ((1u << drop) - 1u);
    uint32_t half = 1u << (drop - 1);
    if (rem > half || (rem == half && (result & 1u))) {
      ++result;
    }
    return static_cast<uint16_t>(sign | result);
  }
  uint32_t result = ((abs >> 13) - (112u << 10));
  uint32_t rem = abs & 0x1FFFu;
  if (rem > 0x1000u || (rem == 0x1000u && (result & 1u))) {
    ++result;
  }
  return static_cast<uint16_t>(sign | result);
}

inline float half_bits_to_float(uint16_t h) {
  uint32_t sign = (static_cast<uint32_t>(h) & 0x8000u) << 16;
  uint32_t e = (h >> 10) & 0x1Fu;
  uint32_t m = h & 0x3FFu;
  if (e == 0) {
    if (m == 0) {
      return bits_float(sign);
    }
    float v = static_cast<float>(m) * (1.0f / 16777216.0f);  // m * 2^-24
    return sign ? -v : v;
  }
  if (e == 31) {
    return bits_float(sign | 0x7F800000u | (m != 0 ? 0x400000u : 0u) | (m << 13));  // NaN comes out quiet
  }
  return bits_float(sign | ((e + 112u) << 23) | (m << 13));
}

inline uint16_t float_to_bfloat_bits(float f) {
  uint32_t x = float_bits(f);
  if ((x & 0x7FFFFFFFu) > 0x7F800000u) {
    return 0x7FC0u;  // every NaN becomes MLX's one positive quiet NaN
  }
  uint32_t rounding = 0x7FFFu + ((x >> 16) & 1u);
  return static_cast<uint16_t>((x + rounding) >> 16);
}

inline float bfloat_bits_to_float(uint16_t b) { return bits_float(static_cast<uint32_t>(b) << 16); }

// A 16-bit float stored as its bits: arithmetic happens in float32 and
// the result is rounded back on assignment.
template <uint16_t (*Encode)(float), float (*Decode)(uint16_t)>
struct HalfFloat {
  uint16_t bits_ = 0;

  HalfFloat() = default;
  template <typename T>
  requires std::is_arithmetic_v<T> HalfFloat(T v) : bits_(Encode(static_cast<float>(v))) {}
  operator float() const { return Decode(bits_); }

  static HalfFloat from_bits(uint16_t b) {
    HalfFloat h;
    h.bits_ = b;
    return h;
  }
};

}  // namespace detail

using float16_t = detail::HalfFloat<&detail::float_to_half_bits, &detail::half_bits_to_float>;
using bfloat16_t = detail::HalfFloat<&detail::float_to_bfloat_bits, &detail::bfloat_bits_to_float>;

}  // namespace mlx::core
