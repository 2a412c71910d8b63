#pragma once

// A stable sort of floating-point values, NaNs last, by their bits: the
// order of std::stable_sort with "a < b, NaN greatest", in a few passes
// over the values instead of n log n comparisons (a sampling step sorts a
// row of logits at every code).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mlx::core {

// An element to sort: its key in the high half, what it carries in the low.
using SortItem = uint64_t;

// The key that orders float x as the comparison does: -0 and +0 alike,
// every NaN alike and above +infinity.
inline uint32_t float_sort_key(float x) {
  uint32_t bits;
  __builtin_memcpy(&bits, &x, sizeof(bits));
  if (x != x) {
    return 0xFFFFFFFFu;
  }
  if (x == 0.0f) {
    return 0x80000000u;
  }
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

inline SortItem sort_item(float key, uint32_t carried) {
  return static_cast<SortItem>(float_sort_key(key)) << 32 | carried;
}

inline uint32_t carried_by(SortItem item) { return static_cast<uint32_t>(item); }

// Sorts items by key, equal keys in their order; `scratch` is resized to
// items.size() and left holding nothing of use.
void stable_sort_by_key(std::vector<SortItem>& items, std::vector<SortItem>& scratch);

}  // namespace mlx::core
