// Creation and shape operations.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "core/dispatch.h"
#include "core/fail.h"
#include "core/ops_common.h"

namespace mlx::core {

// Each axis goes through normalize_axis, with the caller's name passed for error messages, and the
// result is then sorted into ascending order. Sorting puts equal axes next to each other, so
// adjacent_find catches duplicates that only show up after normalizing. For example, -1 and 2 on a
// 3-D array both become 2. An empty input returns an empty vector.
std::vector<int> normalize_axes(const std::vector<int>& axes, int ndim, const char* where) {
  std::vector<int> out;
  for (int a : axes) {
    out.push_back(normalize_axis(a, ndim, where));
  }
  std::sort(out.begin(), out.end());
  if (std::adjacent_find(out.begin(), out.end()) != out.end()) {
    fail(where, "Received duplicate axes.");
  }
  return out;
}

// Fills 0, 1, …, ndim-1 in order, for example {0,1,2} for a 3-D array. A scalar gives an empty
// vector.
std::vector<int> all_axes(const array& a) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  return axes;
}

// Floating and complex types pass through unchanged. Every other type, such as the integers and
// bool, maps to float32. So int32 gives float32, while float16 stays float16.
Dtype float_type_of(Dtype t) { return is_floating_point(t) || is_complex(t) ? t : float32; }

// ---- creation ----

array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
  // Bool is rejected before any length is computed.
  if (dtype == bool_) {
    fail("arange", "Cannot compute length of arange with bool dtype.");
  }
  // A zero step would divide by zero, and a NaN in any argument makes the ceil below meaningless,
  // so both are refused up front.
  if (step == 0 || std::isnan(start) || std::isnan(stop) || std::isnan(step)) {
    fail("arange", "Cannot compute length.");
  }
  // The element count is ceil((stop - start) / step). For example, start 0, stop 5, step 2 gives
  // ceil(2.5) = 3 elements (0, 2, 4). Start 5, stop 0, step 1 gives -5.
  double real = std::ceil((stop - start) / step);
  // The comparison is done in double, before the cast to int, so a count beyond int range fails
  // here rather than wrapping.
  if (real > static_cast<double>(std::numeric_limits<int>::max())) {
    fail("arange", "Maximum size exceeded.");
  }
  // A negative count means start is already past stop in the step's direction. It clamps to 0, so
  // the result is an empty array rather than an error.
  int n = std::max(static_cast<int>(real), 0);
  // The Arange node has no input arrays; it carries only the shape and the three scalars.
  return make_node<Arange>(Shape{n}, dtype, {}, start, stop, step);
}
// These overloads fill in float32 as the dtype and 1.0 as the step where they are not given.
array arange(double start, double stop, double step, StreamOrDevice s) { return arange(start, stop, step, float32, s); }
array arange(double start, double stop, Dtype dtype, StreamOrDevice s) { return arange(start, stop, 1.0, dtype, s); }
array arange(double start, double stop, StreamOrDevice s) { return arange(start, stop, 1.0, float32, s); }
array arange(double stop, Dtype dtype, StreamOrDevice s) { return arange(0.0, stop, 1.0, dtype, s); }
array arange(double stop, StreamOrDevice s) { return arange(0.0, stop, 1.0, float32, s); }
// The integer overloads compute the length in double, like the others, but always produce int32
// elements.
array arange(int start, int stop, int step, StreamOrDevice s) {
  return arange(static_cast<double>(start), static_cast<double>(stop), static_cast<double>(step), int32, s);
}
array arange(int start, int stop, StreamOrDevice s) { return arange(start, stop, 1, s); }
array arange(int stop, StreamOrDevice s) { return arange(0, stop, 1, s); }

array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice s) {
  // Zero samples is allowed and yields an empty result.
  if (num < 0) {
    fail("linspace", "number of samples, " + std::to_string(num) + ", must be non-negative.");
  }
  // With one sample, the formula below would divide by num - 1 = 0, so the single value start is
  // returned directly.
  if (num == 1) {
    return astype(array({start}), dtype, s);
  }
  // t runs evenly from 0 to 1. For num = 5 it is 0, 0.25, 0.5, 0.75, 1. All of this is computed in
  // float32, and the requested dtype is applied only by the final astype.
  array t = divide(arange(0, num, float32, s), array(static_cast<float>(num - 1)), s);
  // Each sample is (1 - t) * start + t * stop, which lands exactly on start and stop at the two
  // ends. For example, start 2, stop 4 and t = 0.25 give 0.75*2 + 0.25*4 = 2.5.
  array t_bar = subtract(array(1.0f), t, s);
  return astype(
      add(multiply(t_bar, array(static_cast<float>(start)), s), multiply(t, array(static_cast<float>(stop)), s), s),
      dtype, s);
}

// When the dtype already matches, the input itself is returned and no node is created, so callers
// can cast unconditionally.
array astype(array a, Dtype dtype, StreamOrDevice) {
  if (a.dtype() == dtype) {
    return a;
  }
  return make_node<AsType>(a.shape(), dtype, {a}, dtype);
}

// Shape and strides must pair up, one entry per output axis. Nothing here checks them or offset
// against the size of a.
array as_strided(array a, Shape shape, Strides strides, size_t offset, StreamOrDevice) {
  if (shape.size() != strides.size()) {
    fail("as_strided", "Shape and strides must have the same length.");
  }
  Shape out_shape = shape;
  return make_node<AsStrided>(out_shape, a.dtype(), {a}, std::move(shape), std::move(strides), offset);
}

// Unlike astype or reshape, copy always adds a new node, even when nothing would change.
array copy(array a, StreamOrDevice) { return make_node<Unary>(a.shape(), a.dtype(), {a}, UnaryOp::Copy); }

// Sizes of zero are accepted; only negative dimensions fail.
array full(Shape shape, array vals, Dtype dtype, StreamOrDevice s) {
  for (auto d : shape) {
    if (d < 0) {
      fail("full", "Negative dimensions not allowed.");
    }
  }
  // vals is first cast to the target dtype and then broadcast to the full shape. The broadcast
  // fails unless vals fits under broadcasting rules: shape {3} into {2,3} works, while {2} into
  // {2,3} fails.
  array b = broadcast_to(astype(std::move(vals), dtype, s), shape, s);
  return make_node<Full>(shape, dtype, {b});
}
// Without an explicit dtype, the result takes the dtype of vals.
array full(Shape shape, array vals, StreamOrDevice s) {
  Dtype t = vals.dtype();
  return full(std::move(shape), std::move(vals), t, s);
}
// The shape and dtype come from a, not from vals; vals only supplies the fill value.
array full_like(const array& a, const array& vals, StreamOrDevice s) { return full(a.shape(), vals, a.dtype(), s); }

// zeros and ones fill with false and true given in the target dtype, which become 0 and 1 there.
array zeros(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(false, dtype), dtype, s); }
array zeros_like(const array& a, StreamOrDevice s) { return zeros(a.shape(), a.dtype(), s); }
array ones(const Shape& shape, Dtype dtype, StreamOrDevice s) { return full(shape, array(true, dtype), dtype, s); }
array ones_like(const array& a, StreamOrDevice s) { return ones(a.shape(), a.dtype(), s); }

// Both N and M must be at least 1, so an empty identity cannot be built here.
array eye(int n, int m, int k, Dtype dtype, StreamOrDevice s) {
  if (n <= 0 || m <= 0) {
    fail("eye", "N and M must be positive integers.");
  }
  // Row indices form an n×1 column and column indices form a 1×m row. Comparing them broadcasts to
  // an n×m grid.
  array rows = reshape(arange(0, n, s), {n, 1}, s);
  array cols = reshape(arange(0, m, s), {1, m}, s);
  // A cell is true where row + k == col, which is the k-th diagonal. For n = m = 3 and k = 1 that
  // is cells (0,1) and (1,2). The bool mask is then cast to dtype, giving ones and zeros.
  return astype(equal(add(rows, array(k), s), cols, s), dtype, s);
}

// identity is the square case of eye on the main diagonal.
array identity(int n, Dtype dtype, StreamOrDevice s) { return eye(n, n, 0, dtype, s); }

array tri(int n, int m, int k, Dtype type, StreamOrDevice s) {
  array rows = reshape(arange(0, n, s), {n, 1}, s);
  array cols = reshape(arange(0, m, s), {1, m}, s);
  // A cell is true where col <= row + k, meaning on or below the k-th diagonal. For n = m = 3 and
  // k = 0, row 0 keeps column 0 only and row 2 keeps columns 0 to 2.
  return astype(greater_equal(add(rows, array(k), s), cols, s), type, s);
}

// Only the last two axes form the matrix; leading axes are treated as a batch.
array tril(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) {
    fail("tril", "Array must have at least 2 dimensions.");
  }
  // The 2-D mask broadcasts against x inside where, so the same triangle applies to every matrix
  // in the batch.
  array mask = tri(x.shape(-2), x.shape(-1), k, bool_, s);
  return where(mask, x, zeros_like(x, s), s);
}

array triu(array x, int k, StreamOrDevice s) {
  if (x.ndim() < 2) {
    fail("triu", "Array must have at least 2 dimensions.");
  }
  // Shifting to k - 1 marks the cells strictly below the k-th diagonal. Those become zero, leaving
  // x on and above that diagonal. With k = 0, everything below the main diagonal is zeroed.
  array mask = tri(x.shape(-2), x.shape(-1), k - 1, bool_, s);
  return where(mask, zeros_like(x, s), x, s);
}

// ---- shapes ----

array reshape(const array& a, Shape shape, StreamOrDevice) {
  // known is the product of the explicit sizes, and infer is the position of the -1 entry, or -1
  // if there is none.
  size_t known = 1;
  int infer = -1;
  for (size_t i = 0; i < shape.size(); ++i) {
    // A second -1 is rejected, since two unknown sizes could not both be solved from one total.
    if (shape[i] == -1) {
      if (infer >= 0) {
        fail("reshape", "Reshape can only infer one dimension.");
      }
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      fail("reshape", "Invalid dimension " + std::to_string(shape[i]) + ".");
    } else {
      known *= static_cast<size_t>(shape[i]);
    }
  }
  if (infer >= 0) {
    // A known product of 0 gives nothing to divide by. Otherwise the size must divide evenly. For
    // example, size 12 with shape {3,-1} gives known 3, and the -1 becomes 4.
    if (known == 0 || a.size() % known != 0) {
      fail("reshape", "Cannot infer the shape of an array of size " + std::to_string(a.size()) + " into shape " +
                          shape_to_string(shape) + ".");
    }
    shape[infer] = static_cast<int>(a.size() / known);
    // known is updated to include the inferred size, so the shared total check below covers both
    // paths.
    known *= static_cast<size_t>(shape[infer]);
  }
  // The product must equal the element count, so size 12 into {5,2} fails.
  if (known != a.size()) {
    fail("reshape",
         "Cannot reshape array of size " + std::to_string(a.size()) + " into shape " + shape_to_string(shape) + ".");
  }
  // An unchanged shape returns the input itself, without a Reshape node.
  if (shape == a.shape()) {
    return a;
  }
  return make_node<Reshape>(shape, a.dtype(), {a}, shape);
}

array unflatten(const array& a, int axis, Shape shape, StreamOrDevice) {
  if (shape.empty()) {
    fail("unflatten", "Shape must not be empty.");
  }
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "unflatten");
  // A temporary Unflatten computes the output shape by the same rule the node will use. This
  // allows validation before any node exists.
  Unflatten u(ax, shape);
  Shape out = u.output_shapes({a})[0];
  // The element count of the computed shape must equal the size of a, otherwise the requested
  // sizes do not match the chosen axis.
  if (element_count(out) != a.size()) {
    fail("unflatten", "Cannot unflatten axis " + std::to_string(axis) + " into shape " + shape_to_string(shape) + ".");
  }
  // A one-entry shape that passed the size check returns a unchanged.
  if (shape.size() == 1) {
    return a;
  }
  return make_node<Unflatten>(out, a.dtype(), {a}, ax, shape);
}

array flatten(const array& a, int start_axis, int end_axis, StreamOrDevice s) {
  int nd = static_cast<int>(a.ndim());
  // A scalar has no axes to merge; flattening it gives a 1-D array with one element.
  if (nd == 0) {
    return reshape(a, {1}, s);
  }
  int st = normalize_axis(start_axis, nd, "flatten"), en = normalize_axis(end_axis, nd, "flatten");
  // When start is not before end after normalizing, there is at most one axis in the range, and a
  // is returned as it is.
  if (st >= en) {
    return a;
  }
  // The Flatten primitive's own shape rule gives the output shape for the range start..end.
  Flatten f(st, en);
  return make_node<Flatten>(f.output_shapes({a})[0], a.dtype(), {a}, st, en);
}
// Flattening from axis 0 to -1 merges every axis into one.
array flatten(const array& a, StreamOrDevice s) { return flatten(a, 0, -1, s); }

// normalize_axes rejects duplicate axes, so each axis is squeezed at most once.
array squeeze(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  auto ax = normalize_axes(axes, static_cast<int>(a.ndim()), "squeeze");
  for (int i : ax) {
    // Only size-1 axes can be removed without losing elements.
    if (a.shape()[i] != 1) {
      fail("squeeze", "Cannot squeeze axis with size != 1.");
    }
  }
  // An empty axis list returns a unchanged.
  if (ax.empty()) {
    return a;
  }
  Squeeze q(ax);
  return make_node<Squeeze>(q.output_shapes({a})[0], a.dtype(), {a}, ax);
}
array squeeze(const array& a, int axis, StreamOrDevice s) { return squeeze(a, std::vector<int>{axis}, s); }
// This overload removes every size-1 axis. If there are none, the empty-list case above returns a
// unchanged.
array squeeze(const array& a, StreamOrDevice s) {
  std::vector<int> axes;
  for (size_t i = 0; i < a.ndim(); ++i) {
    if (a.shape()[i] == 1) {
      axes.push_back(static_cast<int>(i));
    }
  }
  return squeeze(a, axes, s);
}

array expand_dims(const array& a, const std::vector<int>& axes, StreamOrDevice) {
  // New axes are counted in the output rank. So on a 2-D array with one new axis, -1 refers to
  // position 2, the new last axis.
  int nd = static_cast<int>(a.ndim() + axes.size());
  auto ax = normalize_axes(axes, nd, "expand_dims");
  if (ax.empty()) {
    return a;
  }
  ExpandDims e(ax);
  return make_node<ExpandDims>(e.output_shapes({a})[0], a.dtype(), {a}, ax);
}
array expand_dims(const array& a, int axis, StreamOrDevice s) { return expand_dims(a, std::vector<int>{axis}, s); }

namespace {

// Normalizes a python-style slice on one axis; returns the element count.
int normalize_slice(int n, int& start, int stop, int& stride) {
  // A zero stride would never advance.
  if (stride == 0) {
    fail("slice", "Stride must be non-zero.");
  }
  // A negative start counts from the end: -3 on length 10 becomes 7.
  if (start < 0) {
    start += n;
  }
  // The end is kept in int64 so that the count arithmetic below runs in 64 bits.
  int64_t e = stop < 0 ? static_cast<int64_t>(stop) + n : stop;
  // For a positive stride, start is clamped to [0, n] and the end to [start, n], so the count is
  // never negative.
  if (stride > 0) {
    start = std::clamp(start, 0, n);
    e = std::clamp<int64_t>(e, start, n);
    // This is ceil((end - start) / stride). For n = 10, start -3, stop 10 and stride 2: start
    // becomes 7, end is 10, and the count is (3 + 1) / 2 = 2, selecting elements 7 and 9.
    int count = static_cast<int>((e - start + stride - 1) / stride);
    // With zero or one element the stride has no effect. It is reset to 1 so that callers get a
    // canonical stride, which the whole-array test in slice relies on.
    if (count <= 1) {
      stride = 1;
    }
    return count;
  }
  // For a negative stride, start is clamped to the last valid index. The end may reach -1, which
  // means the walk runs through index 0.
  start = std::clamp(start, 0, std::max(n - 1, 0));
  // For example, n = 5, start 4, stop -6 and stride -2 give an end of -1. The count is (4 + 1 + 2
  // - 1) / 2 = 3, selecting indices 4, 2 and 0.
  e = std::clamp<int64_t>(e, -1, start);
  // An empty axis needs its own case: start clamps to 0 and the end may be -1, which the formula
  // would count as one element.
  int count = n == 0 ? 0 : static_cast<int>((start - e + (-stride) - 1) / (-stride));
  if (count <= 1) {
    stride = 1;
  }
  return count;
}

}  // namespace

// start, stop and strides must each hold one entry per axis of a.
array slice(const array& a, Shape start, Shape stop, Shape strides, StreamOrDevice) {
  size_t nd = a.ndim();
  if (start.size() != nd || stop.size() != nd || strides.size() != nd) {
    fail("slice", "Invalid number of indices or strides for array with dimension " + std::to_string(nd) + ".");
  }
  Shape out(nd);
  bool whole = true;
  for (size_t i = 0; i < nd; ++i) {
    // start and strides are rewritten in place, so the node receives the normalized values.
    out[i] = normalize_slice(a.shape()[i], start[i], stop[i], strides[i]);
    // An axis counts as whole only when it spans the full length from 0 with stride 1.
    whole = whole && out[i] == a.shape()[i] && start[i] == 0 && strides[i] == 1;
  }
  // If every axis is whole, the slice selects everything and a itself is returned.
  if (whole) {
    return a;
  }
  return make_node<Slice>(out, a.dtype(), {a}, start, stop, strides);
}
// Without strides, every axis uses a stride of 1.
array slice(const array& a, Shape start, Shape stop, StreamOrDevice s) {
  return slice(a, std::move(start), std::move(stop), Shape(a.ndim(), 1), s);
}

array slice(const array& a, std::initializer_list<int> start, Shape stop, Shape strides, StreamOrDevice s) {
  return slice(a, Shape(start), std::move(stop), std::move(strides), s);
}
array slice(const array& a, std::initializer_list<int> start, Shape stop, StreamOrDevice s) {
  return slice(a, Shape(start), std::move(stop), s);
}

// Here start is an array whose values are read only when the node runs. slice_size fixes the
// output shape directly, one entry per dimension of a.
array slice(const array& a, const array& start, std::vector<int> axes, Shape slice_size, StreamOrDevice s) {
  if (slice_size.size() != a.ndim()) {
    fail("slice", "The slice size must have one entry per dimension.");
  }
  for (int& ax : axes) {
    ax = normalize_axis(ax, static_cast<int>(a.ndim()), "slice");
  }
  // Start indices must have a non-bool integral dtype.
  if (!is_integral(start.dtype()) || start.dtype() == bool_) {
    fail("slice", "Start indices must be integers.");
  }
  // A one-element start used with a single axis is reshaped to a scalar before it becomes an
  // input.
  array st = start.size() == 1 && axes.size() == 1 ? reshape(start, {}, s) : start;
  return make_node<DynamicSlice>(slice_size, a.dtype(), {a, st}, axes, slice_size);
}

// The result keeps the shape of src; only the selected region is replaced.
array slice_update(const array& src, const array& update, Shape start, Shape stop, Shape strides, StreamOrDevice s) {
  size_t nd = src.ndim();
  if (start.size() != nd || stop.size() != nd || strides.size() != nd) {
    fail("slice_update", "Invalid number of indices or strides for array with dimension " + std::to_string(nd) + ".");
  }
  Shape out(nd);
  for (size_t i = 0; i < nd; ++i) {
    out[i] = normalize_slice(src.shape()[i], start[i], stop[i], strides[i]);
  }
  // The update is cast to the dtype of src and broadcast to the shape of the selected region. A
  // scalar update therefore fills the whole region, and an incompatible shape fails in
  // broadcast_to.
  array upd = broadcast_to(astype(update, src.dtype(), s), out, s);
  // UpdateReduce::None tells the node to overwrite the region rather than combine with it.
  return make_node<SliceUpdate>(src.shape(), src.dtype(), {src, upd}, UpdateReduce::None, start, stop, strides);
}
array slice_update(const array& src, const array& update, Shape start, Shape stop, StreamOrDevice s) {
  return slice_update(src, update, std::move(start), std::move(stop), Shape(src.ndim(), 1), s);
}

array slice_update(const array& src, const array& update, std::initializer_list<int> start, Shape stop, Shape strides,
                   StreamOrDevice s) {
  return slice_update(src, update, Shape(start), std::move(stop), std::move(strides), s);
}
array slice_update(const array& src, const array& update, std::initializer_list<int> start, Shape stop,
                   StreamOrDevice s) {
  return slice_update(src, update, Shape(start), std::move(stop), s);
}

// This dynamic form takes start as an array and cannot know the region's shape here, so the update
// is not broadcast.
array slice_update(const array& src, const array& update, const array& start, std::vector<int> axes, StreamOrDevice s) {
  for (int& ax : axes) {
    ax = normalize_axis(ax, static_cast<int>(src.ndim()), "slice_update");
  }
  array upd = astype(update, src.dtype(), s);
  // Missing leading axes are filled with size 1 to match the rank of src. For example, src {4,5,6}
  // with update {5,6} gives update {1,5,6}.
  if (upd.ndim() < src.ndim()) {
    Shape full_shape = src.shape();
    size_t off = src.ndim() - upd.ndim();
    for (size_t i = 0; i < off; ++i) {
      full_shape[i] = 1;
    }
    for (size_t i = 0; i < upd.ndim(); ++i) {
      full_shape[i + off] = upd.shape()[i];
    }
    upd = reshape(upd, full_shape, s);
  }
  // As in dynamic slice, one start value for one axis is passed as a scalar.
  array st = start.size() == 1 && axes.size() == 1 ? reshape(start, {}, s) : start;
  return make_node<DynamicSliceUpdate>(src.shape(), src.dtype(), {src, upd, st}, axes);
}

// split works by cut positions on one axis, producing one more piece than there are indices.
std::vector<array> split(const array& a, const Shape& indices, int axis, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "split");
  int n = a.shape()[ax];
  std::vector<Shape> shapes;
  int prev = 0;
  Shape cuts;
  for (size_t i = 0; i <= indices.size(); ++i) {
    // Negative indices count from the end, and each is clamped to [0, n]. One extra pass, after
    // the indices run out, ends the last piece at n.
    int next = i < indices.size() ? std::clamp(indices[i] < 0 ? indices[i] + n : indices[i], 0, n) : n;
    // Cuts are forced to be non-decreasing, so no piece has a negative length. For n = 10, indices
    // {5, 2} become cuts 5 and 5, giving pieces of length 5, 0 and 5.
    next = std::max(next, prev);
    Shape sh = a.shape();
    sh[ax] = next - prev;
    shapes.push_back(sh);
    // Only real indices are recorded as cuts. For example, n = 10 with {3, -2} gives cuts 3 and 8,
    // and pieces of length 3, 5 and 2.
    if (i < indices.size()) {
      cuts.push_back(next);
    }
    prev = next;
  }
  // With no indices there is a single piece, and it is a itself.
  if (shapes.size() == 1) {
    return {a};
  }
  (void)s;
  std::vector<Dtype> dtypes(shapes.size(), a.dtype());
  // All pieces come from one shared Split node, each with the dtype of a and its own shape.
  return array::make_arrays(shapes, dtypes, std::make_shared<Split>(cuts, ax), {a});
}
std::vector<array> split(const array& a, const Shape& indices, StreamOrDevice s) { return split(a, indices, 0, s); }

// The axis length must divide evenly into num_splits pieces.
std::vector<array> split(const array& a, int num_splits, int axis, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(a.ndim()), "split");
  int n = a.shape()[ax];
  // Zero or negative counts are rejected together with uneven splits.
  if (num_splits <= 0 || n % num_splits != 0) {
    fail("split", "Array split does not result in sub arrays with equal size.");
  }
  Shape cuts;
  for (int i = 1; i < num_splits; ++i) {
    // Cuts fall at multiples of the piece length. For n = 12 split into 3, the cuts are 4 and 8.
    cuts.push_back(i * (n / num_splits));
  }
  return split(a, cuts, ax, s);
}
std::vector<array> split(const array& a, int num_splits, StreamOrDevice s) { return split(a, num_splits, 0, s); }

array clip(const array& a, const std::optional<array>& a_min, const std::optional<array>& a_max, StreamOrDevice s) {
  // At least one bound must be given; with neither, the call fails.
  if (!a_min && !a_max) {
    fail("clip", "At most one of a_min and a_max may be None");
  }
  array r = a;
  // The lower bound is applied first and the upper bound last. If a_min is greater than a_max,
  // every result equals a_max. Both steps promote dtypes the way maximum and minimum do.
  if (a_min) {
    r = maximum(r, *a_min, s);
  }
  if (a_max) {
    r = minimum(r, *a_max, s);
  }
  return r;
}

// An empty list has no shape or dtype to start from.
array concatenate(std::vector<array> arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) {
    fail("concatenate", "No arrays provided for concatenation");
  }
  int nd = static_cast<int>(arrays[0].ndim());
  int ax = normalize_axis(axis, nd, "concatenate");
  // The output dtype is the promotion of all input dtypes, so int32 joined with float32 yields
  // float32.
  Dtype t = arrays[0].dtype();
  for (auto& x : arrays) {
    t = promote_types(t, x.dtype());
  }
  // The output shape starts from the first array with the join axis set to zero, and each input
  // then adds its length along that axis.
  Shape out = arrays[0].shape();
  out[ax] = 0;
  for (auto& x : arrays) {
    if (static_cast<int>(x.ndim()) != nd) {
      fail("concatenate", "All the input arrays must have the same number of dimensions.");
    }
    for (int i = 0; i < nd; ++i) {
      if (i != ax && x.shape()[i] != arrays[0].shape()[i]) {
        fail("concatenate", "All the input array dimensions must match exactly except for the concatenation axis.");
      }
    }
    // For example, {2,3} and {4,3} joined on axis 0 give {6,3}.
    out[ax] += x.shape()[ax];
    // x refers to an element of the by-value vector, so the cast replaces that element before it
    // becomes a node input.
    x = astype(x, t, s);
  }
  // A single array is returned, already cast, without a Concatenate node.
  if (arrays.size() == 1) {
    return arrays[0];
  }
  return make_node<Concatenate>(out, t, std::move(arrays), ax);
}
// Without an axis, every input is flattened to 1-D and the results are joined end to end.
array concatenate(std::vector<array> arrays, StreamOrDevice s) {
  for (auto& x : arrays) {
    x = flatten(x, s);
  }
  return concatenate(std::move(arrays), 0, s);
}

// Every array must have exactly the same shape; dtypes may differ and are promoted by concatenate.
array stack(const std::vector<array>& arrays, int axis, StreamOrDevice s) {
  if (arrays.empty()) {
    fail("stack", "No arrays provided for stacking");
  }
  for (auto& x : arrays) {
    if (x.shape() != arrays[0].shape()) {
      fail("stack", "All arrays must have the same shape and dtype");
    }
  }
  // The axis is normalized against rank + 1, so the new axis may also be placed last.
  int ax = normalize_axis(axis, static_cast<int>(arrays[0].ndim()) + 1, "stack");
  std::vector<array> expanded;
  for (auto& x : arrays) {
    expanded.push_back(expand_dims(x, ax, s));
  }
  // Each input gains a size-1 axis at ax, and the inputs are joined along it. Three {2,3} arrays
  // on axis 0 give {3,2,3}.
  return concatenate(std::move(expanded), ax, s);
}
array stack(const std::vector<array>& arrays, StreamOrDevice s) { return stack(arrays, 0, s); }

// repeat makes each element along the axis appear repeats times in a row.
array repeat(const array& arr, int repeats, int axis, StreamOrDevice s) {
  int ax = normalize_axis(axis, static_cast<int>(arr.ndim()), "repeat");
  if (repeats < 0) {
    fail("repeat", "Number of repeats cannot be negative");
  }
  // Zero repeats gives an empty axis of length 0, keeping the rest of the shape and the dtype.
  if (repeats == 0) {
    Shape sh = arr.shape();
    sh[ax] = 0;
    return zeros(sh, arr.dtype(), s);
  }
  // One repeat changes nothing, so the input is returned.
  if (repeats == 1) {
    return arr;
  }
  // A new axis of size repeats is inserted right after ax, filled by broadcasting, then merged
  // back. For {2,3} with repeats 2 on axis 0, the steps are {2,1,3}, {2,2,3}, {4,3}. This gives
  // rows r0, r0, r1, r1.
  Shape sh = arr.shape();
  sh.insert(sh.begin() + ax + 1, repeats);
  array e = expand_dims(arr, ax + 1, s);
  Shape out = arr.shape();
  out[ax] *= repeats;
  return reshape(broadcast_to(e, sh, s), out, s);
}
// Without an axis, the array is flattened first, so the result is 1-D.
array repeat(const array& arr, int repeats, StreamOrDevice s) { return repeat(flatten(arr, s), repeats, 0, s); }

// tile repeats the whole array as a block along each axis.
array tile(const array& arr, std::vector<int> reps, StreamOrDevice s) {
  // The working rank is the larger of the array rank and the number of repeat counts.
  int nd = static_cast<int>(std::max(arr.ndim(), reps.size()));
  array a = arr;
  // A lower-rank array gains leading size-1 axes, for example {3} becomes {1,3} when nd is 2.
  if (static_cast<int>(a.ndim()) < nd) {
    Shape sh(nd - a.ndim(), 1);
    sh.insert(sh.end(), a.shape().begin(), a.shape().end());
    a = reshape(a, sh, s);
  }
  // Missing repeat counts are filled with 1 at the front, so they line up with the trailing axes.
  if (static_cast<int>(reps.size()) < nd) {
    reps.insert(reps.begin(), nd - reps.size(), 1);
  }
  // Each axis d becomes the pair (1, d), is broadcast to (reps, d), and is then merged to reps*d.
  // The new axis comes before d, which is why blocks repeat, unlike repeat, which inserts it
  // after.
  Shape expand, bshape, out;
  for (int i = 0; i < nd; ++i) {
    expand.push_back(1);
    expand.push_back(a.shape()[i]);
    bshape.push_back(reps[i]);
    bshape.push_back(a.shape()[i]);
    out.push_back(a.shape()[i] * reps[i]);
  }
  // For shape {2} holding [a,b] with reps {3}: {1,2} is broadcast to {3,2} and then reshaped to
  // {6}, giving a,b,a,b,a,b.
  return reshape(broadcast_to(reshape(a, expand, s), bshape, s), out, s);
}

// axes must name every axis exactly once; output axis i takes its size from input axis axes[i].
array transpose(const array& a, std::vector<int> axes, StreamOrDevice) {
  int nd = static_cast<int>(a.ndim());
  if (static_cast<int>(axes.size()) != nd) {
    fail("transpose",
         "Received " + std::to_string(axes.size()) + " axes for array with " + std::to_string(nd) + " dimensions.");
  }
  // seen rejects repeated axes. Together with the count check, this makes axes a full permutation.
  std::vector<bool> seen(nd, false);
  Shape out;
  bool identity = true;
  for (int i = 0; i < nd; ++i) {
    int ax = normalize_axis(axes[i], nd, "transpose");
    if (seen[ax]) {
      fail("transpose", "Repeat axes not allowed in transpose.");
    }
    seen[ax] = true;
    axes[i] = ax;
    // identity stays true only if every axis maps to itself.
    identity = identity && ax == i;
    out.push_back(a.shape()[ax]);
  }
  // An identity permutation returns a with no Transpose node.
  if (identity) {
    return a;
  }
  return make_node<Transpose>(out, a.dtype(), {a}, axes);
}
// The default permutation reverses the axis order.
array transpose(const array& a, StreamOrDevice s) {
  std::vector<int> axes(a.ndim());
  // Filling through reverse iterators writes nd-1, …, 0, so shape {2,3,4} becomes {4,3,2}.
  std::iota(axes.rbegin(), axes.rend(), 0);
  return transpose(a, axes, s);
}

// This is the identity permutation with two entries exchanged. Equal axes leave it unchanged, and
// transpose then returns a.
array swapaxes(const array& a, int axis1, int axis2, StreamOrDevice s) {
  int nd = static_cast<int>(a.ndim());
  std::vector<int> axes(nd);
  std::iota(axes.begin(), axes.end(), 0);
  // Both axes are normalized before the swap, so negative axes work.
  std::swap(axes[normalize_axis(axis1, nd, "swapaxes")], axes[normalize_axis(axis2, nd, "swapaxes")]);
  return transpose(a, axes, s);
}

// The source axis is taken out of the order and reinserted at the destination.
array moveaxis(const array& a, int source, int destination, StreamOrDevice s) {
  int nd = static_cast<int>(a.ndim());
  int src = normalize_axis(source, nd, "moveaxis"), dst = normalize_axis(destination, nd, "moveaxis");
  std::vector<int> axes;
  for (int i = 0; i < nd; ++i) {
    if (i != src) {
      axes.push_back(i);
    }
  }
  // For nd = 4, source 0 and destination 2, the remaining axes {1,2,3} become {1,2,0,3}. Since dst
  // is below nd and the list holds nd-1 entries, insertion can reach the end.
  axes.insert(axes.begin() + dst, src);
  return transpose(a, axes, s);
}

// axes, low and high run in parallel: low[i] and high[i] are the amounts added before and after
// axes[i].
array pad(const array& a, const std::vector<int>& axes, const Shape& low, const Shape& high, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  if (axes.size() != low.size() || axes.size() != high.size()) {
    fail("pad", "Invalid number of padding sizes passed to pad with axes of size " + std::to_string(axes.size()));
  }
  Shape out = a.shape();
  std::vector<int> ax;
  // Negative padding is rejected, so padding can only grow the array.
  for (size_t i = 0; i < axes.size(); ++i) {
    if (low[i] < 0 || high[i] < 0) {
      fail("pad", "Invalid padding size.");
    }
    ax.push_back(normalize_axis(axes[i], static_cast<int>(a.ndim()), "pad"));
    // Each padded axis grows by low + high. For example, {3,4} padded on axis 1 with low 1 and
    // high 2 gives {3,7}.
    out[ax.back()] += low[i] + high[i];
  }
  // In constant mode, a single Pad node fills the new cells with pad_value.
  if (mode == "constant") {
    array v = astype(pad_value, a.dtype(), s);
    // The pad value is cast to the dtype of a and reshaped to a scalar, so it must hold exactly
    // one element.
    if (v.ndim() != 0) {
      v = reshape(v, {}, s);
    }
    return make_node<Pad>(out, a.dtype(), {a, v}, ax, low, high);
  }
  // In edge mode, the first and last slices along each axis are repeated outward. For example,
  // [1,2,3] with low 2 and high 1 gives [1,1,1,2,3,3].
  if (mode == "edge") {
    array r = a;
    for (size_t i = 0; i < ax.size(); ++i) {
      int n = r.shape()[ax[i]];
      // An empty axis has no edge value to copy.
      if (n == 0) {
        fail("pad", "Cannot edge pad an empty axis.");
      }
      // st and en select the full array. Setting en to 1 on the axis narrows the selection to its
      // first slice, which is then broadcast to low copies.
      Shape st(r.ndim(), 0), en = r.shape();
      std::vector<array> parts;
      if (low[i] > 0) {
        en[ax[i]] = 1;
        Shape sh = r.shape();
        sh[ax[i]] = low[i];
        parts.push_back(broadcast_to(slice(r, st, en, s), sh, s));
      }
      // The original array sits between the two padding blocks.
      parts.push_back(r);
      if (high[i] > 0) {
        Shape st2(r.ndim(), 0), en2 = r.shape();
        st2[ax[i]] = n - 1;
        Shape sh = r.shape();
        sh[ax[i]] = high[i];
        parts.push_back(broadcast_to(slice(r, st2, en2, s), sh, s));
      }
      // Each pass pads the result of the previous one, so later axes also pad the regions already
      // added, and corners take edge values.
      r = concatenate(parts, ax[i], s);
    }
    return r;
  }
  // Any mode other than constant or edge fails.
  fail("pad", "Invalid padding mode (" + mode + ") passed to pad");
}

// pad_width holds either a single pair applied to every axis, or one pair per axis in order.
array pad(const array& a, const std::vector<std::pair<int, int>>& pad_width, const array& pad_value,
          const std::string& mode, StreamOrDevice s) {
  std::vector<int> axes;
  Shape low, high;
  for (size_t i = 0; i < a.ndim(); ++i) {
    // With more than one pair, at(i) throws std::out_of_range if there are fewer pairs than axes.
    const auto& p = pad_width.size() == 1 ? pad_width[0] : pad_width.at(i);
    axes.push_back(static_cast<int>(i));
    low.push_back(p.first);
    high.push_back(p.second);
  }
  return pad(a, axes, low, high, pad_value, mode, s);
}
// One pair is used as the padding for every axis.
array pad(const array& a, const std::pair<int, int>& pad_width, const array& pad_value, const std::string& mode,
          StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>{pad_width}, pad_value, mode, s);
}
// A single integer pads every axis by that amount on both sides.
array pad(const array& a, int pad_width, const array& pad_value, const std::string& mode, StreamOrDevice s) {
  return pad(a, std::vector<std::pair<int, int>>{{pad_width, pad_width}}, pad_value, mode, s);
}

// Shapes are aligned at their last axes, and a shorter shape is treated as having leading 1s.
Shape broadcast_shapes(const Shape& s1, const Shape& s2) {
  size_t nd = std::max(s1.size(), s2.size());
  Shape out(nd);
  for (size_t k = 0; k < nd; ++k) {
    // Position k exists in s1 only once k + s1.size() reaches nd; before that the size counts as
    // 1.
    int x = k + s1.size() >= nd ? s1[k + s1.size() - nd] : 1;
    int y = k + s2.size() >= nd ? s2[k + s2.size() - nd] : 1;
    if (x != y && x != 1 && y != 1) {
      fail("broadcast_shapes",
           "Shapes " + shape_to_string(s1) + " and " + shape_to_string(s2) + " cannot be broadcast.");
    }
    // Sizes must be equal or one of them must be 1, and the non-1 size wins. For example, {3,1,5}
    // with {4,5} gives {3,4,5}.
    out[k] = x == 1 ? y : x;
  }
  return out;
}

// Broadcasting a to its own shape returns a with no node.
array broadcast_to(const array& a, const Shape& shape, StreamOrDevice) {
  if (a.shape() == shape) {
    return a;
  }
  // The target is valid only if broadcasting it with the shape of a reproduces it exactly, so a
  // can never make the target larger. {3} into {2,3} passes, while {2,3} into {3} gives {2,3} and
  // fails.
  if (broadcast_shapes(a.shape(), shape) != shape) {
    fail("broadcast_to", "Cannot broadcast array of shape " + shape_to_string(a.shape()) + " into shape " +
                             shape_to_string(shape) + ".");
  }
  return make_node<Broadcast>(shape, a.dtype(), {a}, shape);
}

// The common shape is folded over all inputs, starting from the empty (scalar) shape.
std::vector<array> broadcast_arrays(const std::vector<array>& inputs, StreamOrDevice s) {
  Shape shape;
  for (auto& x : inputs) {
    // Any incompatible pair fails here, before any node is built.
    shape = broadcast_shapes(shape, x.shape());
  }
  std::vector<array> out;
  for (auto& x : inputs) {
    out.push_back(broadcast_to(x, shape, s));
  }
  return out;
}

// A view reinterprets the bytes of a as dtype instead of converting values.
array view(const array& a, const Dtype& dtype, StreamOrDevice) {
  if (a.dtype() == dtype) {
    return a;
  }
  Shape out = a.shape();
  // When item sizes differ, only the last axis is rescaled by its byte count.
  if (a.itemsize() != dtype.size) {
    // A scalar has no axis to rescale, so it can only change to a type of the same size.
    if (a.ndim() == 0) {
      fail("view", "Changing the type of a scalar is only allowed for types with the same size.");
    }
    // For {4,6} of a 4-byte type viewed as a 2-byte type, the row is 24 bytes, so the last axis
    // becomes 12. Viewed as an 8-byte type it becomes 3. A row of 6 bytes viewed as an 8-byte type
    // would fail.
    size_t bytes = static_cast<size_t>(out.back()) * a.itemsize();
    if (bytes % dtype.size != 0) {
      fail("view", "Cannot view the array's last axis as " + dtype_to_string(dtype) + ".");
    }
    // The byte count is divided by the new item size, which the check above made exact.
    out.back() = static_cast<int>(bytes / dtype.size);
  }
  return make_node<View>(out, dtype, {a}, dtype);
}

}  // namespace mlx::core
