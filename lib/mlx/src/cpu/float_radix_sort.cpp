#include "cpu/float_radix_sort.h"

#include <utility>

namespace mlx::core {

// Least significant byte of the key first; each pass keeps the order of
// the one before among equal bytes, so the whole sort is stable. A byte
// all keys share needs no pass (the top one of a row of logits, say).
void stable_sort_by_key(std::vector<SortItem>& items, std::vector<SortItem>& scratch) {
  constexpr int kPasses = 4, kBuckets = 256;
  const size_t n = items.size();
  if (n < 2) {
    return;
  }
  size_t counts[kPasses][kBuckets] = {};
  for (SortItem item : items) {
    for (int p = 0; p < kPasses; ++p) {
      ++counts[p][(item >> (32 + 8 * p)) & 0xFF];
    }
  }
  scratch.resize(n);
  SortItem* from = items.data();
  SortItem* to = scratch.data();
  for (int p = 0; p < kPasses; ++p) {
    const int shift = 32 + 8 * p;
    if (counts[p][(from[0] >> shift) & 0xFF] == n) {
      continue;
    }
    size_t next[kBuckets];
    size_t at = 0;
    for (int b = 0; b < kBuckets; ++b) {
      next[b] = at;
      at += counts[p][b];
    }
    for (size_t i = 0; i < n; ++i) {
      to[next[(from[i] >> shift) & 0xFF]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != items.data()) {
    items.swap(scratch);
  }
}

}  // namespace mlx::core
