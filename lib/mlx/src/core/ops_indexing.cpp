// Gathers, takes and scatters.

#include <numeric>

#include "core/fail.h"
#include "core/ops_common.h"

namespace mlx::core {

namespace {

// Any non-integer index dtype fails with the caller's name in the message. Bool counts as integral
// for is_integral, so it is rejected separately and mask-style indices fail here.
void check_index_dtype(const array& idx, const char* where) {
  if (!is_integral(idx.dtype()) || idx.dtype() == bool_) {
    fail(where, "Got indices with invalid dtype. Indices must be integral.");
  }
}

// Every public scatter variant runs through here and differs only in `reduce`. The expected update
// shape is the broadcast index shape followed by a's shape, with each indexed axis set to 1. For
// example, a of shape (4,5), one index of shape (3) and axis 0 expect updates of shape (3,1,5).
array scatter_reduce(const array& a, const std::vector<array>& indices, const array& updates,
                     const std::vector<int>& axes, UpdateReduce reduce, const char* where, StreamOrDevice s) {
  if (indices.size() != axes.size()) {
    fail(where, "Number of index arrays does not match number of axes.");
  }
  // Axes are turned into absolute positions first, so the slice shape below and the Scatter node
  // agree even when the caller passed negative axes.
  std::vector<int> ax;
  for (int x : axes) {
    ax.push_back(normalize_axis(x, static_cast<int>(a.ndim()), where));
  }
  for (auto& i : indices) {
    check_index_dtype(i, where);
  }
  // All index arrays must share one shape, because each index position picks one coordinate per
  // indexed axis.
  auto idx = broadcast_arrays(indices, s);
  // With no index arrays the prefix is empty, so updates are expected to have a's full shape.
  Shape idx_shape = idx.empty() ? Shape{} : idx[0].shape();
  Shape expected = idx_shape;
  Shape slice = a.shape();
  for (int x : ax) {
    slice[x] = 1;
  }
  expected.insert(expected.end(), slice.begin(), slice.end());
  // Updates are cast to a's dtype before any broadcasting, so the node's data inputs share one
  // element type.
  array upd = astype(updates, a.dtype(), s);
  // Broadcasting happens only on a rank mismatch; updates that already have the expected rank are
  // passed through as given.
  if (upd.ndim() != expected.size()) {
    upd = broadcast_to(upd, expected, s);
  }
  // The Scatter node reads its inputs in a fixed order: a first, then each broadcast index array
  // in axis order, then the updates last.
  std::vector<array> inputs{a};
  inputs.insert(inputs.end(), idx.begin(), idx.end());
  inputs.push_back(upd);
  return make_node<Scatter>(a.shape(), a.dtype(), inputs, reduce, ax);
}

}  // namespace

// The output shape is the broadcast index shape followed by slice_sizes, so each index position
// yields one whole slice. For example, a (4,5) with index (3) on axis 0 and slice_sizes (1,5)
// gives (3,1,5).
array gather(const array& a, const std::vector<array>& indices, const std::vector<int>& axes, const Shape& slice_sizes,
             StreamOrDevice s) {
  if (indices.size() != axes.size()) {
    fail("gather", "Number of index arrays does not match number of axes.");
  }
  // slice_sizes needs one entry per dimension of a, including the gathered axes.
  if (slice_sizes.size() != a.ndim()) {
    fail("gather", "Slice sizes must have one entry per dimension.");
  }
  std::vector<int> ax;
  for (int x : axes) {
    ax.push_back(normalize_axis(x, static_cast<int>(a.ndim()), "gather"));
  }
  for (auto& i : indices) {
    check_index_dtype(i, "gather");
  }
  auto idx = broadcast_arrays(indices, s);
  Shape out = idx.empty() ? Shape{} : idx[0].shape();
  out.insert(out.end(), slice_sizes.begin(), slice_sizes.end());
  std::vector<array> inputs{a};
  inputs.insert(inputs.end(), idx.begin(), idx.end());
  return make_node<Gather>(out, a.dtype(), inputs, ax, slice_sizes);
}

array gather(const array& a, const array& indices, int axis, const Shape& slice_sizes, StreamOrDevice s) {
  return gather(a, std::vector<array>{indices}, std::vector<int>{axis}, slice_sizes, s);
}

// Gathers a size-1 slice on `ax`, then moves the index dims into that axis's place. For example, a
// (2,3,4) with indices (5) on axis 1 gathers (5,2,1,4), perm [1,0,2,3] makes (2,5,1,4), and
// squeezing axis 2 gives (2,5,4).
array take(const array& a, const array& indices, int axis, StreamOrDevice s) {
  int nd = static_cast<int>(a.ndim());
  int ax = normalize_axis(axis, nd, "take");
  Shape slice_sizes = a.shape();
  slice_sizes[ax] = 1;
  array g = gather(a, indices, ax, slice_sizes, s);
  int ni = static_cast<int>(indices.ndim());
  // (index dims, a dims) -> (a dims before axis, index dims, a dims after axis)
  if (ax > 0) {
    std::vector<int> perm;
    for (int i = 0; i < ax; ++i) {
      perm.push_back(ni + i);
    }
    for (int i = 0; i < ni; ++i) {
      perm.push_back(i);
    }
    for (int i = ax; i < nd; ++i) {
      perm.push_back(ni + i);
    }
    g = transpose(g, perm, s);
  }
  // After the permutation the size-1 axis sits after the ax leading dims and the ni index dims, at
  // position ax + ni.
  return squeeze(g, ax + ni, s);
}

// Scalar indices use a one-element slice instead of gather. A negative index counts from the end:
// -1 on an axis of size 4 becomes 3, giving slice [3,4) before the squeeze.
array take(const array& a, int index, int axis, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "take");
  int n = a.shape()[ax];
  int i = index < 0 ? index + n : index;
  // The index is checked after wrapping, so -5 on size 4 becomes -1 and fails here.
  if (i < 0 || i >= n) {
    fail("take", "Index " + std::to_string(index) + " is out of bounds for axis of size " + std::to_string(n) + ".");
  }
  Shape start(a.ndim(), 0), stop = a.shape();
  start[ax] = i;
  stop[ax] = i + 1;
  return squeeze(slice(a, start, stop, s), ax, s);
}

// Without an axis, a is flattened, so indices address elements in row-major flattened order.
array take(const array& a, const array& indices, StreamOrDevice s) { return take(flatten(a, s), indices, 0, s); }
array take(const array& a, int index, StreamOrDevice s) { return take(flatten(a, s), index, 0, s); }

namespace {

// Broadcasts indices and a against each other on every axis but `axis`.
std::pair<array, array> align_along_axis(const array& a, const array& indices, int ax, const char* where,
                                         StreamOrDevice s) {
  // Ranks must match exactly. The extent at `ax` is set to 1 on both sides so broadcast_shapes
  // ignores it, and each array then keeps its own extent there. For example, a (3,4) with indices
  // (1,2) on axis 1 gives common (3,1), a target (3,4) and indices target (3,2).
  if (indices.ndim() != a.ndim()) {
    fail(where, "Indices of dimension " + std::to_string(indices.ndim()) + " does not match array of dimension " +
                    std::to_string(a.ndim()) + ".");
  }
  check_index_dtype(indices, where);
  Shape a_shape = a.shape(), i_shape = indices.shape();
  a_shape[ax] = 1;
  i_shape[ax] = 1;
  Shape common = broadcast_shapes(a_shape, i_shape);
  Shape a_target = common, i_target = common;
  a_target[ax] = a.shape()[ax];
  i_target[ax] = indices.shape()[ax];
  return {broadcast_to(a, a_target, s), broadcast_to(indices, i_target, s)};
}

}  // namespace

array take_along_axis(const array& a, const array& indices, int axis, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "take_along_axis");
  auto [x, idx] = align_along_axis(a, indices, ax, "take_along_axis", s);
  // The result has the aligned indices' shape and a's dtype.
  return make_node<GatherAxis>(idx.shape(), a.dtype(), {x, idx}, ax);
}

namespace {

array scatter_along_axis(const array& a, const array& indices, const array& values, int axis, ScatterAxisReduce reduce,
                         const char* where, StreamOrDevice s) {
  // Only indices and values are broadcast, never a, so the result always keeps a's shape. The axis
  // extent comes from indices; `.at(ax)` throws std::out_of_range if indices has too few dims.
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), where);
  check_index_dtype(indices, where);
  Shape target = a.shape();
  target[ax] = indices.shape().at(ax);
  array idx = broadcast_to(indices, target, s);
  // Values are cast to a's dtype and broadcast to the index shape, so each index position carries
  // exactly one value.
  array upd = broadcast_to(astype(values, a.dtype(), s), idx.shape(), s);
  return make_node<ScatterAxis>(a.shape(), a.dtype(), {a, idx, upd}, reduce, ax);
}

}  // namespace

array put_along_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice s) {
  return scatter_along_axis(a, indices, values, axis, ScatterAxisReduce::None, "put_along_axis", s);
}

array scatter_add_axis(const array& a, const array& indices, const array& values, int axis, StreamOrDevice s) {
  return scatter_along_axis(a, indices, values, axis, ScatterAxisReduce::Sum, "scatter_add_axis", s);
}

// UpdateReduce::None writes updates in place of existing values; the other variants below combine
// them with Sum, Prod, Max or Min.
array scatter(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
              StreamOrDevice s) {
  return scatter_reduce(a, indices, updates, axes, UpdateReduce::None, "scatter", s);
}
array scatter(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s) {
  return scatter(a, std::vector<array>{indices}, updates, std::vector<int>{axis}, s);
}
array scatter_add(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
                  StreamOrDevice s) {
  return scatter_reduce(a, indices, updates, axes, UpdateReduce::Sum, "scatter_add", s);
}
array scatter_add(const array& a, const array& indices, const array& updates, int axis, StreamOrDevice s) {
  return scatter_add(a, std::vector<array>{indices}, updates, std::vector<int>{axis}, s);
}
array scatter_prod(const array& a, const std::vector<array>& indices, const array& updates,
                   const std::vector<int>& axes, StreamOrDevice s) {
  return scatter_reduce(a, indices, updates, axes, UpdateReduce::Prod, "scatter_prod", s);
}
array scatter_max(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
                  StreamOrDevice s) {
  return scatter_reduce(a, indices, updates, axes, UpdateReduce::Max, "scatter_max", s);
}
array scatter_min(const array& a, const std::vector<array>& indices, const array& updates, const std::vector<int>& axes,
                  StreamOrDevice s) {
  return scatter_reduce(a, indices, updates, axes, UpdateReduce::Min, "scatter_min", s);
}

}  // namespace mlx::core
