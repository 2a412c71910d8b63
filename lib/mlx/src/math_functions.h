#pragma once

// Scalar functions whose float32 results must match MLX's CPU backend bit
// for bit: MLX uses its own erf and erfinv rather than the C library's.

#include <cmath>

namespace mlx::core {

// Abramowitz and Stegun 7.1.26.
inline float erf_approx(float x) {
  float a = std::fabs(x);
  float t = 1.0f / std::fmaf(0.3275911f, a, 1.0f);
  float p = std::fmaf(1.061405429f, t, -1.453152027f);
  p = std::fmaf(p, t, 1.421413741f);
  p = std::fmaf(p, t, -0.284496736f);
  p = std::fmaf(p, t, 0.254829592f);
  float y = 1.0f - p * t * std::exp(-a * a);
  return std::copysign(y, x);
}

// Single-precision inverse error function: a polynomial in log(1 - x^2)
// with one branch for the tails.
inline float erfinv_approx(float a) {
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

inline float sigmoid_value(float x) {
  float y = 1.0f / (1.0f + std::exp(std::fabs(x)));
  return x < 0.0f ? y : 1.0f - y;
}

inline double sigmoid_value(double x) {
  double y = 1.0 / (1.0 + std::exp(std::fabs(x)));
  return x < 0.0 ? y : 1.0 - y;
}

template <typename T>
T logaddexp_value(T x, T y) {
  if (std::isnan(x) || std::isnan(y)) {
    return x + y;
  }
  T hi = std::max(x, y), lo = std::min(x, y);
  if (lo == -INFINITY || hi == INFINITY) {
    return hi;
  }
  return hi + std::log1p(std::exp(lo - hi));
}

}  // namespace mlx::core
