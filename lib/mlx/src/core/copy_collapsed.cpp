#include "core/copy_collapsed.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <numeric>
#include <vector>

#include "core/dispatch.h"

namespace mlx::core {

namespace {

// Layouts of up to this many axes are collapsed on the stack; copies of
// more go one index of their outermost axis at a time.
constexpr size_t kMaxAxes = 16;

struct Layout {
  size_t axes = 0;
  int64_t count[kMaxAxes], src[kMaxAxes], dst[kMaxAxes];
};

// dst[i] = src[i] over the layout's axes, innermost last.
template <typename T>
void copy_axes(const T* s, T* d, const Layout& l) {
  if (l.axes == 0) {
    *d = *s;
    return;
  }
  const size_t last = l.axes - 1;
  const int64_t inner = l.count[last], s_inner = l.src[last], d_inner = l.dst[last];
  int64_t index[kMaxAxes] = {};
  size_t rows = 1;
  for (size_t k = 0; k < last; ++k) {
    rows *= static_cast<size_t>(l.count[k]);
  }
  for (size_t r = 0; r < rows; ++r) {
    if (s_inner == 1 && d_inner == 1) {
      std::memcpy(d, s, sizeof(T) * static_cast<size_t>(inner));
    } else if (s_inner == 0 && d_inner == 1) {
      std::fill_n(d, inner, *s);  // a broadcast row: one value, filled as a vector
    } else {
      for (int64_t i = 0; i < inner; ++i) {
        d[i * d_inner] = s[i * s_inner];
      }
    }
    for (size_t k = last; k-- > 0;) {
      if (++index[k] < l.count[k]) {
        s += l.src[k];
        d += l.dst[k];
        break;
      }
      s -= l.src[k] * (l.count[k] - 1);
      d -= l.dst[k] * (l.count[k] - 1);
      index[k] = 0;
    }
  }
}

}  // namespace

void copy_collapsed(const void* src, const Strides& src_strides, void* dst, const Strides& dst_strides,
                    const Shape& shape, size_t itemsize) {
  for (auto n : shape) {
    if (n == 0) {
      return;
    }
  }
  if (shape.size() > kMaxAxes) {
    const Strides s(src_strides.begin() + 1, src_strides.end()), d(dst_strides.begin() + 1, dst_strides.end());
    const Shape inner(shape.begin() + 1, shape.end());
    for (int i = 0; i < shape[0]; ++i) {
      copy_collapsed(static_cast<const char*>(src) + i * src_strides[0] * static_cast<int64_t>(itemsize), s,
                     static_cast<char*>(dst) + i * dst_strides[0] * static_cast<int64_t>(itemsize), d, inner, itemsize);
    }
    return;
  }
  // Every element goes to the same place in any axis order: walk the
  // destination's memory in order, so its innermost axis is the last
  // (a stable insertion sort of the few axes).
  size_t order[kMaxAxes];
  size_t axes = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) {
      continue;
    }
    size_t k = axes++;
    for (; k > 0 && dst_strides[order[k - 1]] < dst_strides[i]; --k) {
      order[k] = order[k - 1];
    }
    order[k] = i;
  }
  Layout l;
  for (size_t j = 0; j < axes; ++j) {
    size_t i = order[j];
    if (l.axes > 0 && l.src[l.axes - 1] == src_strides[i] * shape[i] &&
        l.dst[l.axes - 1] == dst_strides[i] * shape[i] && l.count[l.axes - 1] * shape[i] <= INT_MAX) {
      l.count[l.axes - 1] *= shape[i];
      l.src[l.axes - 1] = src_strides[i];
      l.dst[l.axes - 1] = dst_strides[i];
      continue;
    }
    l.count[l.axes] = shape[i];
    l.src[l.axes] = src_strides[i];
    l.dst[l.axes] = dst_strides[i];
    ++l.axes;
  }
  dispatch_bytes(itemsize, [&](auto tag) {
    using T = typename decltype(tag)::type;
    copy_axes(static_cast<const T*>(src), static_cast<T*>(dst), l);
  });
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
