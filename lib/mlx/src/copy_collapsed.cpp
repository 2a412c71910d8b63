#include "copy_collapsed.h"

#include <algorithm>
#include <climits>
#include <numeric>
#include <vector>

#include "dispatch.h"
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

namespace {

// Dense strides for `shape` that run along the axes in the order `src`
// does; axes `src` does not step along (stride 0 or length 1) keep their
// places.
Strides strides_following(const Strides& src, const Shape& shape) {
  std::vector<int> spanned;
  for (int i = 0; i < static_cast<int>(shape.size()); ++i) {
    if (src[i] != 0 && shape[i] > 1) {
      spanned.push_back(i);
    }
  }
  std::vector<int> order = spanned;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return src[a] > src[b]; });
  std::vector<int> axes(shape.size());
  std::iota(axes.begin(), axes.end(), 0);
  for (size_t k = 0; k < spanned.size(); ++k) {
    axes[spanned[k]] = order[k];
  }
  Strides out(shape.size());
  int64_t stride = 1;
  for (int i = static_cast<int>(axes.size()) - 1; i >= 0; --i) {
    out[axes[i]] = stride;
    stride *= shape[axes[i]];
  }
  return out;
}

}  // namespace

array dense_version(const array& x) {
  if (x.is_row_contiguous()) {
    return x;
  }
  array copy(x.shape(), x.dtype(), nullptr, {});
  copy.set_view(x, 0, x.strides());
  copy.make_row_contiguous();
  return copy;
}

array dense_copy_following_layout(const array& x) {
  array copy(x.shape(), x.dtype(), nullptr, {});
  allocate(copy);
  Strides dst = strides_following(x.strides(), x.shape());
  copy_collapsed(x.data<char>(), x.strides(), copy.data<char>(), dst, x.shape(), x.itemsize());
  copy.set_view(copy, 0, std::move(dst));
  return copy;
}

}  // namespace mlx::core
