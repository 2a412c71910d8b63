#pragma once

#include <array>
#include <cstdint>

namespace ilvarort::core::detail {

// NumPy's legacy RandomState, bit for bit: MT19937 with the reference integer
// seeding, 53-bit doubles and the polar Gaussian that caches its second value.
// The mapper's noise vector must equal what the reference pipeline draws.
struct NumpyRandomState {
  static constexpr int kStateWords = 624;

  std::array<std::uint32_t, kStateWords> mt{};
  std::int32_t index = kStateWords;  // kStateWords: regenerate before the next draw
  bool has_gauss = false;
  double gauss = 0.0;

  explicit NumpyRandomState(std::uint32_t seed);

  std::uint32_t next_uint32();
  double next_gauss();

 private:
  void regenerate();
  double next_double();
};

}  // namespace ilvarort::core::detail
