/*
 * Implements numpy-style broadcasting. Shapes are aligned at the right and padded with 1s on the
 * left, to the larger rank or to six in PaddedDims, and a size-1 dimension stretches to match the
 * other.
 */
#include "broadcast.h"

#include <algorithm>

namespace corvane::tflite {

bool BroadcastShape(const std::vector<int32_t>& a, const std::vector<int32_t>& b, std::vector<int32_t>* out) {
  const std::size_t rank = std::max(a.size(), b.size());
  if (rank > static_cast<std::size_t>(kMaxBroadcastRank)) return false;
  std::vector<int32_t> result(rank);
  for (std::size_t k = 0; k < rank; ++k) {
    // E.g. a={3,1}, b={4} gives rank 2; k=0 pairs 3 with 1 for 3, and k=1 pairs 1 with 4 for 4, so
    // the result is {3,4}.
    const int32_t da = k < rank - a.size() ? 1 : a[k - (rank - a.size())];
    const int32_t db = k < rank - b.size() ? 1 : b[k - (rank - b.size())];
    if (da != db && da != 1 && db != 1) return false;
    result[k] = da == 1 ? db : da;
  }
  *out = std::move(result);
  return true;
}

void PaddedDims(const std::vector<int32_t>& dims, int64_t padded[kMaxBroadcastRank]) {
  // dims must have at most six entries, or lead wraps around.
  const std::size_t lead = kMaxBroadcastRank - dims.size();
  for (std::size_t k = 0; k < static_cast<std::size_t>(kMaxBroadcastRank); ++k) {
    padded[k] = k < lead ? 1 : dims[k - lead];
  }
}

void BroadcastStrides(const std::vector<int32_t>& in, const std::vector<int32_t>& out,
                      int64_t strides[kMaxBroadcastRank]) {
  int64_t din[kMaxBroadcastRank];
  int64_t dout[kMaxBroadcastRank];
  PaddedDims(in, din);
  PaddedDims(out, dout);
  int64_t stride = 1;
  for (int k = kMaxBroadcastRank - 1; k >= 0; --k) {
    // E.g. in={3,1}, out={3,4} gives strides {3,3,3,3,1,0}, so the last dimension repeats.
    strides[k] = (din[k] == 1 && dout[k] != 1) ? 0 : stride;
    stride *= din[k];
  }
}

}  // namespace corvane::tflite
