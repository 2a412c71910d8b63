#pragma once

// Eight float lanes in plain C++: the form of the kernels every processor
// runs, and the reference the AVX2 form must match bit for bit. Half
// types convert as mlx::core's own float16_t and bfloat16_t do.

#include <cstdint>
#include <cstring>

#include "mlx/types/half_types.h"

namespace mlx::core::kernels {

struct PortableLanes {
  static constexpr int kLanes = 8;
  struct F {
    float v[8];
  };
  struct U {
    uint32_t v[8];
  };

  static F set1(float a) {
    F r;
    for (int i = 0; i < 8; ++i) r.v[i] = a;
    return r;
  }
  static F load(const float* p) {
    F r;
    std::memcpy(r.v, p, sizeof(r.v));
    return r;
  }
  static void store(float* p, const F& a) { std::memcpy(p, a.v, sizeof(a.v)); }

  static F load_bf16(const uint16_t* p) {
    F r;
    for (int i = 0; i < 8; ++i) r.v[i] = detail::bfloat_bits_to_float(p[i]);
    return r;
  }
  static F load_f16(const uint16_t* p) {
    F r;
    for (int i = 0; i < 8; ++i) r.v[i] = detail::half_bits_to_float(p[i]);
    return r;
  }
  static void store_bf16(uint16_t* p, const F& a) {
    for (int i = 0; i < 8; ++i) p[i] = detail::float_to_bfloat_bits(a.v[i]);
  }
  static void store_f16(uint16_t* p, const F& a) {
    for (int i = 0; i < 8; ++i) p[i] = detail::float_to_half_bits(a.v[i]);
  }
  static F round_bf16(F a) {
    for (float& x : a.v) x = detail::bfloat_bits_to_float(detail::float_to_bfloat_bits(x));
    return a;
  }
  static F round_f16(F a) {
    for (float& x : a.v) x = detail::half_bits_to_float(detail::float_to_half_bits(x));
    return a;
  }
  static F broadcast_bf16(uint16_t bits) { return set1(detail::bfloat_bits_to_float(bits)); }
  static F broadcast_f16(uint16_t bits) { return set1(detail::half_bits_to_float(bits)); }

  static F add(F a, const F& b) {
    for (int i = 0; i < 8; ++i) a.v[i] = a.v[i] + b.v[i];
    return a;
  }
  static F sub(F a, const F& b) {
    for (int i = 0; i < 8; ++i) a.v[i] = a.v[i] - b.v[i];
    return a;
  }
  static F mul(F a, const F& b) {
    for (int i = 0; i < 8; ++i) a.v[i] = a.v[i] * b.v[i];
    return a;
  }
  // a * b + c for products that are exact in float, where fusing changes nothing.
  static F fmadd(const F& a, const F& b, const F& c) { return add(mul(a, b), c); }
  // c - a * b, likewise.
  static F fnmadd(const F& a, const F& b, const F& c) { return sub(c, mul(a, b)); }
  // a * b + c rounded once, for sums that must give the vector sets' bits.
  static F fma(F a, const F& b, const F& c) {
    for (int i = 0; i < 8; ++i) a.v[i] = __builtin_fmaf(a.v[i], b.v[i], c.v[i]);
    return a;
  }
  // The lanes' sum, adding lane l + half to lane l as the halves shrink.
  static float halving_sum(F a) {
    for (int half = 4; half > 0; half /= 2) {
      for (int i = 0; i < half; ++i) a.v[i] = a.v[i] + a.v[i + half];
    }
    return a.v[0];
  }

  static U load_u(const uint32_t* p) {
    U r;
    std::memcpy(r.v, p, sizeof(r.v));
    return r;
  }
  static U set1u(uint32_t a) {
    U r;
    for (int i = 0; i < 8; ++i) r.v[i] = a;
    return r;
  }
  // a >> s lane by lane, s < 32
  static U srlv(U a, const U& s) {
    for (int i = 0; i < 8; ++i) a.v[i] >>= s.v[i];
    return a;
  }
  static U and_(U a, const U& b) {
    for (int i = 0; i < 8; ++i) a.v[i] &= b.v[i];
    return a;
  }
  // Eight bytes as lanes.
  static U load_u8(const uint8_t* p) {
    U r;
    for (int i = 0; i < 8; ++i) r.v[i] = p[i];
    return r;
  }
  static F to_float(const U& a) {
    F r;
    for (int i = 0; i < 8; ++i) r.v[i] = static_cast<float>(a.v[i]);
    return r;
  }

  // Sums of 16 floats folded in halves into 8 doubles: to[l] +=
  // s[l] + s[l + 8], added in float.
  static void add_folded_sums(const F* s, double* to) {
    for (int i = 0; i < 8; ++i) to[i] += s[0].v[i] + s[1].v[i];
  }
  // The same into to[l] = +0.0 + ..., as into zeroed sums.
  static void set_folded_sums(const F* s, double* to) {
    for (int i = 0; i < 8; ++i) to[i] = 0.0 + static_cast<double>(s[0].v[i] + s[1].v[i]);
  }
  // s[l] + s[l + 4], then likewise by halves down to one.
  static double sum_of_eight(const double* s) {
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
  }
};

}  // namespace mlx::core::kernels
