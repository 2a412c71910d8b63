#pragma once

// A group of softmax rows in float, a row in each lane of a vector form:
// each row's max as it is copied to the scratch rows, the exponentials of
// all rows and their ordered sums side by side, then each exponential
// times its row's inverse sum. Rows holding a NaN are left unwritten and
// come back as set bits (bit r for row r). Included only by the math
// loops of each instruction set (x86/avx2, x86/avx512), each with its own
// Lanes, so no instruction of one leaks into another.

#include <cstddef>
#include <cstdint>

namespace mlx::core::detail {

// Lanes gives kLanes, and for element kind E:
//   float row_max<E>(x, first, n, e, nan): elements [first, first + n) of
//     x copied to e in float, their max returned, nan set if one is NaN;
//   exponentials_and_ordered_sums(scratch, rows, n, maxima): a vector;
//   store_scaled_row<E>(e, inverses, r, y, first, n): e times lane r of
//     inverses into elements [first, first + n) of y.
template <typename Lanes, typename E>
uint32_t softmax_rows_in_lanes(const void* x, void* y, size_t rows, size_t n, float* scratch) {
  uint32_t with_nan = 0;
  float maxima[Lanes::kLanes] = {};
  for (size_t r = 0; r < rows; ++r) {
    bool nan = false;
    maxima[r] = Lanes::template row_max<E>(x, r * n, n, scratch + r * n, nan);
    with_nan |= nan ? 1u << r : 0u;
  }
  const auto inverses = Lanes::inverse(Lanes::exponentials_and_ordered_sums(scratch, rows, n, maxima));
  for (size_t r = 0; r < rows; ++r) {
    if (((with_nan >> r) & 1u) == 0) {
      Lanes::template store_scaled_row<E>(scratch + r * n, inverses, r, y, r * n, n);
    }
  }
  return with_nan;
}

}  // namespace mlx::core::detail
