/*
 * Implements the MT19937 generator behind NumPy's legacy stream: seeding fills the 624-word table,
 * next_uint32 regenerates the whole table once index passes its end and tempers one word.
 * next_double joins two draws into a 53-bit fraction, and next_gauss draws pairs by the polar
 * method and returns the cached second one on the next call.
 */
#include "engine/numpy_random_state.h"

#include <cmath>

namespace ilvarort::core::detail {

namespace {

constexpr int kShiftWord = 397;
constexpr std::uint32_t kMatrixA = 0x9908B0DFu;
constexpr std::uint32_t kUpperMask = 0x80000000u;
constexpr std::uint32_t kLowerMask = 0x7FFFFFFFu;

}  // namespace

NumpyRandomState::NumpyRandomState(std::uint32_t seed) {
  mt[0] = seed;
  for (int i = 1; i < kStateWords; ++i) {
    const std::uint32_t previous = mt[i - 1];
    // Each word derives from the one before, so the whole table depends on the seed alone.
    mt[i] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<std::uint32_t>(i);
  }
}

void NumpyRandomState::regenerate() {
  // In place and in increasing order: later words see the new earlier ones.
  for (int i = 0; i < kStateWords; ++i) {
    const std::uint32_t y = (mt[i] & kUpperMask) | (mt[(i + 1) % kStateWords] & kLowerMask);
    mt[i] = mt[(i + kShiftWord) % kStateWords] ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
  }
  index = 0;
}

std::uint32_t NumpyRandomState::next_uint32() {
  if (index >= kStateWords) regenerate();
  std::uint32_t y = mt[index++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

double NumpyRandomState::next_double() {
  const std::uint32_t a = next_uint32() >> 5;
  const std::uint32_t b = next_uint32() >> 6;
  // a keeps 27 bits and b 26, so a * 2^26 + b is a 53-bit integer; scaling by 2^-53 puts it in [0,
  // 1).
  return (a * 67108864.0 + b) * 0x1.0p-53;
}

double NumpyRandomState::next_gauss() {
  if (has_gauss) {
    has_gauss = false;
    return gauss;
  }
  double x1 = 0.0;
  double x2 = 0.0;
  double r2 = 0.0;
  do {
    x1 = 2.0 * next_double() - 1.0;
    x2 = 2.0 * next_double() - 1.0;
    r2 = std::fma(x1, x1, x2 * x2);
  } while (r2 >= 1.0 || r2 == 0.0);
  const double f = std::sqrt(std::log(r2) * -2.0 / r2);
  gauss = x1 * f;
  has_gauss = true;
  return x2 * f;
}

}  // namespace ilvarort::core::detail
