#pragma once

// Scalar functions whose float32 and half-precision results must match
// MLX's CPU backend bit for bit: MLX uses its own exp, sin, cos, erf and
// erfinv rather than the C library's, and rounds some intermediate values
// to the element type.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

// Always inlined, so that a loop built for FMA (math_dispatch.h) computes
// each fma with the instruction.
#define MLX_MATH_INLINE __attribute__((always_inline)) inline

namespace mlx::core {

// 2^k * p(f), where k is x * log2(e) rounded half up, f the rest and p a
// degree-6 polynomial (Cephes' coefficients); infinity above 88, zero below
// -88 (and, as the exponent field runs out, already below about -87.68).
MLX_MATH_INLINE float exp_value(float x) {
  // The polynomial runs on x held inside the range, so the loop has no
  // branch; the edges are chosen after. Written as a max and a min (NaN
  // gives -88, whose result a NaN's own replaces at the end).
  float inside = x > -88.0f ? x : -88.0f;
  inside = inside < 88.0f ? inside : 88.0f;
  float y = inside * 1.442695f;
  // k = floor(y + 0.5) exactly, as in double: the float sum can round up
  // to the next integer (never down past one), which the exact comparison
  // of k - 0.5 with y undoes.
  float k = std::floor(y + 0.5f);
  k = k - 0.5f > y ? k - 1.0f : k;
  float f = y - k;
  float p = 1.535336188319500e-4f;
  p = std::fmaf(p, f, 1.339887440266574e-3f);
  p = std::fmaf(p, f, 9.618437357674640e-3f);
  p = std::fmaf(p, f, 5.550332471162809e-2f);
  p = std::fmaf(p, f, 2.402264791363012e-1f);
  p = std::fmaf(p, f, 6.931472028550421e-1f);
  p = std::fmaf(p, f, 1.0f);
  uint32_t bits = static_cast<uint32_t>(static_cast<int32_t>(k) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, sizeof scale);
  float e = scale * p;
  e = x > 88.0f ? std::numeric_limits<float>::infinity() : e;
  e = x < -88.0f ? 0.0f : e;
  return std::isnan(x) ? x : e;
}

namespace detail {

// Cephes' sine and cosine in single precision: |x| is reduced by a
// multiple j of pi/4 (three-part subtraction, exact enough up to a few
// thousand) and one of two polynomials on [-pi/4, pi/4] is taken by j.
struct Octant {
  float r;     // the reduced argument
  uint32_t j;  // the even octant count
};

MLX_MATH_INLINE Octant reduce_octant(float a) {
  float y = a * 1.27323954473516f;  // 4 / pi
  // Truncated through a 64-bit integer, as x86-64 converts to unsigned:
  // past 2^63, infinity and NaN give 0.
  uint32_t j = y < 9.223372036854775807e18f ? static_cast<uint32_t>(static_cast<int64_t>(y)) : 0u;
  j = (j + 1u) & ~1u;
  float q = static_cast<float>(j);
  float r = std::fmaf(q, -0.78515625f, a);
  r = std::fmaf(q, -2.4187564849853515625e-4f, r);
  r = std::fmaf(q, -3.77489497744594108e-8f, r);
  return {r, j};
}

MLX_MATH_INLINE float cos_polynomial(float r) {
  float z = r * r;
  float p = std::fmaf(z, 2.443315711809948e-5f, -1.388731625493765e-3f);
  p = std::fmaf(p, z, 4.166664568298827e-2f);
  p = p * z * z;
  p = std::fmaf(z, -0.5f, p);
  return p + 1.0f;
}

MLX_MATH_INLINE float sin_polynomial(float r) {
  float z = r * r;
  float p = std::fmaf(z, -1.9515295891e-4f, 8.3321608736e-3f);
  p = std::fmaf(p, z, -1.6666654611e-1f);
  return std::fmaf(r, p * z, r);
}

// Picks between both polynomials and sets the sign with bit operations:
// the octant is as good as random in a loop over data, and the compiler
// would otherwise branch on it.
MLX_MATH_INLINE float pick(bool first, float a, float b) {
  uint32_t ua, ub;
  std::memcpy(&ua, &a, sizeof ua);
  std::memcpy(&ub, &b, sizeof ub);
  uint32_t mask = 0u - static_cast<uint32_t>(first);
  uint32_t r = (ua & mask) | (ub & ~mask);
  float out;
  std::memcpy(&out, &r, sizeof out);
  return out;
}

MLX_MATH_INLINE float negate_if(bool negative, float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  u ^= static_cast<uint32_t>(negative) << 31;
  std::memcpy(&v, &u, sizeof v);
  return v;
}

}  // namespace detail

// Odd in x, except that -0 gives +0.
MLX_MATH_INLINE float sin_value(float x) {
  detail::Octant o = detail::reduce_octant(std::fabs(x));
  float v = detail::pick((o.j & 2u) != 0, detail::cos_polynomial(o.r), detail::sin_polynomial(o.r));
  return detail::negate_if((x < 0.0f) != ((o.j & 4u) != 0), v);
}

MLX_MATH_INLINE float cos_value(float x) {
  detail::Octant o = detail::reduce_octant(std::fabs(x));
  float v = detail::pick((o.j & 2u) != 0, detail::sin_polynomial(o.r), detail::cos_polynomial(o.r));
  return detail::negate_if(((o.j - 2u) & 4u) == 0, v);
}

// float64 keeps the C library's functions.
inline double exp_value(double x) { return std::exp(x); }
inline double sin_value(double x) { return std::sin(x); }
inline double cos_value(double x) { return std::cos(x); }

// Abramowitz and Stegun 7.1.26 with the exp above; zero and NaN take the
// negative branch.
MLX_MATH_INLINE float erf_approx(float x) {
  float t = 1.0f / std::fmaf(0.3275911f, std::fabs(x), 1.0f);
  float p = std::fmaf(1.061405429f, t, -1.453152027f);
  p = std::fmaf(p, t, 1.421413741f);
  p = std::fmaf(p, t, -0.284496736f);
  p = std::fmaf(p, t, 0.254829592f);
  float e = -exp_value(-x * x);
  float y = std::fmaf(e * t, p, 1.0f);
  return x > 0.0f ? y : -y;
}

// Single-precision inverse error function: a polynomial in log(1 - x^2)
// with one branch for the tails.
MLX_MATH_INLINE float erfinv_approx(float a) {
  float t = std::fmaf(a, 0.0f - a, 1.0f);
  t = std::log(t);
  float p;
  if (std::fabs(t) > 6.125f) {
    p = 3.03697567e-10f;
    p = std::fmaf(p, t, 2.93243101e-8f);
    p = std::fmaf(p, t, 1.22150334e-6f);
    p = std::fmaf(p, t, 2.84108955e-5f);
    p = std::fmaf(p, t, 3.93552968e-4f);
    p = std::fmaf(p, t, 3.02698812e-3f);
    p = std::fmaf(p, t, 4.83185798e-3f);
    p = std::fmaf(p, t, -2.64646143e-1f);
    p = std::fmaf(p, t, 8.40016484e-1f);
  } else {
    p = 5.43877832e-9f;
    p = std::fmaf(p, t, 1.43285448e-7f);
    p = std::fmaf(p, t, 1.22774793e-6f);
    p = std::fmaf(p, t, 1.12963626e-7f);
    p = std::fmaf(p, t, -5.61530760e-5f);
    p = std::fmaf(p, t, -1.47697632e-4f);
    p = std::fmaf(p, t, 2.31468678e-3f);
    p = std::fmaf(p, t, 1.15392581e-2f);
    p = std::fmaf(p, t, -2.32015476e-1f);
    p = std::fmaf(p, t, 8.86226892e-1f);
  }
  return a * p;
}

// Sigmoid from e, which is e^|x| rounded to the element type (MLX rounds
// it there): 1 / (1 + e), mirrored for positive x, in the compute type C.
template <typename C>
MLX_MATH_INLINE C sigmoid_from_exp(C x, C e) {
  C y = C(1) / (C(1) + e);
  if constexpr (std::is_same_v<C, float>) {
    return detail::pick(x < 0.0f, y, 1.0f - y);  // the sign of data is no pattern to branch on
  } else {
    return x < C(0) ? y : C(1) - y;
  }
}

// max + log1p(exp(min - max)), each step rounded to the element type T.
template <typename T, typename C>
MLX_MATH_INLINE C logaddexp_value(C x, C y) {
  if (std::isnan(x) || std::isnan(y)) {
    return x + y;
  }
  C hi = std::max(x, y), lo = std::min(x, y);
  if (lo == -INFINITY || hi == INFINITY) {
    return hi;
  }
  auto round = [](C v) { return static_cast<C>(static_cast<T>(v)); };
  return hi + round(std::log1p(round(exp_value(round(lo - hi)))));
}

}  // namespace mlx::core
