/*
 * Gathers and scatters slices of an operand, on the CPU, at positions read from integer index
 * arrays. Gather and Scatter take one index array per listed axis and move one whole slice per
 * index position, which slice_base locates. GatherAxis and ScatterAxis take one index array,
 * shaped like the operand except on one axis, and move one element per index. Every index passes
 * through checked_index, so a negative index counts from the axis end and an out-of-range one
 * fails the operation. The scatters first copy the operand into the output, then apply each update
 * in index order.
 */
#include <cstring>

#include "core/copy_collapsed.h"
#include "core/dispatch.h"
#include "core/fail.h"
#include "core/primitives.h"
#include "core/shape_arithmetic.h"
#include "cpu/dense_elements.h"
#include "cpu/update_ops.h"

namespace mlx::core {

namespace {

// Reads an integer index array as int64 values.
std::vector<int64_t> read_indices(const array& idx, const char* name) {
  std::vector<int64_t> v(idx.size());
  // Bool arrays are refused even where is_integral accepts them.
  if (!is_integral(idx.dtype()) || idx.dtype() == bool_) {
    fail(name, "Indices must be integers.");
  }
  dispatch_integer(idx.dtype(), name, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* p = idx.data<T>();
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = static_cast<int64_t>(p[i]);
    }
  });
  return v;
}

// Wraps a negative index and checks that [index, index + extent) fits in n.
int64_t checked_index(int64_t i, int64_t extent, int64_t n, const char* name) {
  // A negative index is wrapped once: with n 5, -1 becomes 4, while -6 becomes -1 and fails. The
  // whole span must fit, so with extent 2 the largest valid start is 3.
  int64_t k = i < 0 ? i + n : i;
  if (k < 0 || k + extent > n) {
    fail(name, "Index " + std::to_string(i) + " is out of bounds for axis of size " + std::to_string(n) + ".");
  }
  return k;
}

// Index arrays of a Gather or Scatter: indices[j] holds the values for axis axes[j], and entry p
// of every array together names where slice p starts.
struct IndexedSlices {
  std::vector<int> axes;
  std::vector<std::vector<int64_t>> indices;
  size_t count = 0;  // number of index positions
};

IndexedSlices read_index_arrays(const std::vector<array>& inputs, size_t first, size_t n_arrays,
                                const std::vector<int>& axes, int ndim, const char* name) {
  if (n_arrays != axes.size()) {
    fail(name, "Expected one index array per axis.");
  }
  IndexedSlices s;
  // With no index arrays there is a single slice at offset zero. Otherwise the first array's
  // element count sets the count that every other array must match.
  s.count = n_arrays == 0 ? 1 : inputs.at(first).size();
  for (size_t j = 0; j < n_arrays; ++j) {
    s.axes.push_back(normalize_axis(axes[j], ndim, name));
    s.indices.push_back(read_indices(inputs.at(first + j), name));
    if (s.indices.back().size() != s.count) {
      fail(name, "Index arrays must have the same shape.");
    }
  }
  return s;
}

// Gives slice p's first element as an offset in elements of a. Each indexed axis adds its wrapped
// index times its stride, e.g. index 2 on an axis of stride 4 adds 8. Axes without indices add
// nothing.
int64_t slice_base(const IndexedSlices& s, size_t p, const array& a, const Shape& slice, const char* name) {
  int64_t base = 0;
  for (size_t j = 0; j < s.axes.size(); ++j) {
    int ax = s.axes[j];
    base += checked_index(s.indices[j][p], slice[ax], a.shape()[ax], name) * a.strides()[ax];
  }
  return base;
}

// Checks indices against the operand on every axis but `axis`.
void check_along_axis(const array& a, const array& idx, int axis, const char* name) {
  if (idx.ndim() != a.ndim()) {
    fail(name, "Indices do not match the operand.");
  }
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (static_cast<int>(i) != axis && idx.shape()[i] != a.shape()[i]) {
      fail(name, "Indices do not match the operand.");
    }
  }
}

// Calls f(position in the indices, position in the operand) for every index
// of an along-axis gather or scatter.
template <typename F>
void for_each_along_axis(const array& a, const array& idx, int axis, const char* name, F f) {
  auto indices = read_indices(idx, name);
  AxisSplit s = split_at_axis(idx.shape(), axis);
  int64_t n = a.shape()[axis];
  for (size_t o = 0; o < s.outer; ++o) {
    for (size_t k = 0; k < s.length; ++k) {
      for (size_t i = 0; i < s.inner; ++i) {
        // pos walks the indices in row-major order. The operand position swaps k for the index j
        // on an axis of length n: with length 3, inner 4, n 5, o 1, k 2, j 2 and i 3, pos is 23
        // and the operand position is (1*5+2)*4+3 = 31.
        size_t pos = (o * s.length + k) * s.inner + i;
        int64_t j = checked_index(indices[pos], 1, n, name);
        f(pos, (o * n + j) * s.inner + i);
      }
    }
  }
}

}  // namespace

void Gather::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& a = inputs.at(0);
  array& out = outputs[0];
  int nd = static_cast<int>(a.ndim());
  if (a.dtype() != out.dtype() || slice_sizes_.size() != a.ndim()) {
    fail(name(), "Slice sizes do not match the operand.");
  }
  for (int i = 0; i < nd; ++i) {
    if (slice_sizes_[i] < 0 || slice_sizes_[i] > a.shape()[i]) {
      fail(name(), "Slice sizes are larger than the operand.");
    }
  }
  IndexedSlices s = read_index_arrays(inputs, 1, inputs.size() - 1, axes_, nd, name());
  size_t slice_size = element_count(slice_sizes_);
  // Slice p is written densely at p * slice_size. For example, 3 index positions and slice_sizes
  // [1, 4] need 12 output elements, with slice 2 starting at element 8.
  if (out.size() != s.count * slice_size) {
    fail(name(), "Output shape does not match the indices and slice sizes.");
  }
  allocate(out);
  // Row-major strides of the slice shape, so each slice lands contiguous in out while a is read
  // through its own strides.
  Strides dense = row_major_strides(slice_sizes_);
  for (size_t p = 0; p < s.count; ++p) {
    int64_t base = slice_base(s, p, a, slice_sizes_, name());
    // base counts elements, so it is scaled to bytes here, as is the output offset.
    copy_collapsed(a.data<char>() + base * a.itemsize(), a.strides(),
                   out.data<char>() + p * slice_size * out.itemsize(), dense, slice_sizes_, out.itemsize());
  }
}

std::vector<Shape> Gather::output_shapes(const std::vector<array>& inputs) const {
  // The index shape followed by the slice sizes, e.g. indices [3] with slices [1, 4] give [3, 1,
  // 4]. With no indices it is the slice sizes alone.
  Shape s = inputs.size() > 1 ? inputs[1].shape() : Shape{};
  s.insert(s.end(), slice_sizes_.begin(), slice_sizes_.end());
  return {s};
}

void Scatter::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& a = inputs.at(0);
  const array& updates = inputs.back();
  array& out = outputs[0];
  int nd = static_cast<int>(a.ndim());
  if (inputs.size() < 2 || a.dtype() != out.dtype() || updates.dtype() != a.dtype() || out.shape() != a.shape()) {
    fail(name(), "Operands do not match the output.");
  }
  // The index arrays sit between the operand and the trailing updates array, hence inputs.size() -
  // 2 of them.
  IndexedSlices s = read_index_arrays(inputs, 1, inputs.size() - 2, axes_, nd, name());
  if (updates.ndim() < a.ndim()) {
    fail(name(), "Updates have too few dimensions.");
  }
  // Each update slice takes the last nd dimensions of updates.
  Shape slice(updates.shape().end() - nd, updates.shape().end());
  size_t slice_size = element_count(slice);
  if (updates.size() != s.count * slice_size) {
    fail(name(), "Updates do not match the indices.");
  }
  for (int i = 0; i < nd; ++i) {
    if (slice[i] > a.shape()[i]) {
      fail(name(), "Update slices are larger than the operand.");
    }
  }
  // out starts as a copy of a, so elements that no slice reaches keep the operand's values.
  copy_dense(a, out);
  dispatch_real(out.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* o = out.data<T>();
    const T* u = updates.data<T>();
    // index steps like an odometer over the slice shape, last axis fastest, matching the row-major
    // order in which updates are read; slice [2, 3] visits (0,0), (0,1), (0,2), (1,0).
    std::vector<int64_t> index(nd, 0);
    for (size_t p = 0; p < s.count; ++p) {
      int64_t base = slice_base(s, p, out, slice, name());
      std::fill(index.begin(), index.end(), 0);
      for (size_t e = 0; e < slice_size; ++e) {
        int64_t pos = base;
        for (int k = 0; k < nd; ++k) {
          pos += index[k] * out.strides()[k];
        }
        // Where slices overlap, their updates are combined one after another in order of p.
        o[pos] = apply_update(reduce_, o[pos], u[p * slice_size + e]);
        for (int k = nd - 1; k >= 0; --k) {
          if (++index[k] < slice[k]) {
            break;
          }
          index[k] = 0;
        }
      }
    }
  });
}

void GatherAxis::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& a = inputs.at(0);
  const array& idx = inputs.at(1);
  array& out = outputs[0];
  int axis = normalize_axis(axis_, static_cast<int>(a.ndim()), name());
  check_along_axis(a, idx, axis, name());
  if (out.shape() != idx.shape() || out.dtype() != a.dtype()) {
    fail(name(), "Indices do not match the output.");
  }
  allocate(out);
  // Elements are moved by byte width alone, so every dtype of one size shares one copy loop.
  dispatch_bytes(out.itemsize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = a.data<T>();
    T* y = out.data<T>();
    for_each_along_axis(a, idx, axis, name(), [&](size_t pos, size_t src) { y[pos] = x[src]; });
  });
}

std::vector<Shape> GatherAxis::output_shapes(const std::vector<array>& inputs) const { return {inputs[1].shape()}; }

void ScatterAxis::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& a = inputs.at(0);
  const array& idx = inputs.at(1);
  const array& upd = inputs.at(2);
  array& out = outputs[0];
  int axis = normalize_axis(axis_, static_cast<int>(a.ndim()), name());
  check_along_axis(a, idx, axis, name());
  if (upd.shape() != idx.shape() || out.shape() != a.shape() || out.dtype() != a.dtype() || upd.dtype() != a.dtype()) {
    fail(name(), "Updates do not match the operand.");
  }
  // Copied first, so only the indexed positions change.
  copy_dense(a, out);
  // Every reduce other than Sum maps to UpdateReduce::None.
  UpdateReduce r = reduce_ == ScatterAxisReduce::Sum ? UpdateReduce::Sum : UpdateReduce::None;
  dispatch_real(out.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* u = upd.data<T>();
    T* y = out.data<T>();
    for_each_along_axis(a, idx, axis, name(),
                        [&](size_t pos, size_t dst) { y[dst] = apply_update(r, y[dst], u[pos]); });
  });
}

std::vector<Shape> ScatterAxis::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

}  // namespace mlx::core
