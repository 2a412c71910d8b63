#include "copy_collapsed.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <vector>

#include "kernels.h"

namespace mlx::core {

void copy_collapsed(const void* src, const Strides& src_strides, void* dst, const Strides& dst_strides,
                    const Shape& shape, size_t itemsize) {
  // Every element goes to the same place in any axis order: walk the
  // destination's memory in order, so its innermost axis is the last.
  std::vector<int> axes(shape.size());
  std::iota(axes.begin(), axes.end(), 0);
  std::stable_sort(axes.begin(), axes.end(), [&](int a, int b) { return dst_strides[a] > dst_strides[b]; });
  Shape n;
  Strides s, d;
  for (int i : axes) {
    if (shape[i] == 0) {
      return;
    }
    if (shape[i] == 1) {
      continue;
    }
    if (!n.empty() && s.back() == src_strides[i] * shape[i] && d.back() == dst_strides[i] * shape[i] &&
        int64_t{n.back()} * shape[i] <= INT_MAX) {
      n.back() *= shape[i];
      s.back() = src_strides[i];
      d.back() = dst_strides[i];
      continue;
    }
    n.push_back(shape[i]);
    s.push_back(src_strides[i]);
    d.push_back(dst_strides[i]);
  }
  copy_strided(src, s, dst, d, n, itemsize);
}

}  // namespace mlx::core
