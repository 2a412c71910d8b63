/*
 * Wraps std::complex<float> as complex64_t, built from a real part, both parts, or a std::complex.
 */
#pragma once

#include <complex>

namespace mlx::core {

struct complex64_t : std::complex<float> {
  complex64_t() = default;
  complex64_t(float re, float im = 0.0f) : std::complex<float>(re, im) {}
  complex64_t(const std::complex<float>& c) : std::complex<float>(c) {}
};

}  // namespace mlx::core
