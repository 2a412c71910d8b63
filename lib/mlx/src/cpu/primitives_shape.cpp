/*
 * Evaluates shape primitives on the CPU: broadcasts, the reshape family, transposes, slices and
 * their updates, concatenation, splitting, padding, strided reads, byte views, identity, ranges,
 * fills and element counts. Each output_shapes method computes the shapes the outputs are created
 * with, and the matching eval checks the operands against those outputs and fails with the
 * primitive's name on any mismatch. Broadcast, Transpose and Slice write strides into the output's
 * own descriptor and call set_view, so the output reads the operand's memory. Reshapes, View and
 * Identity share the operand's buffer. The other primitives allocate the output and fill it
 * through copy_collapsed over a strided Window. Updates take the operand's memory in place when
 * memory_to_take says no one else can see it, and copy it otherwise.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#include "core/copy_collapsed.h"
#include "core/dispatch.h"
#include "core/fail.h"
#include "core/primitives.h"
#include "core/shape_arithmetic.h"
#include "cpu/dense_elements.h"
#include "cpu/update_ops.h"

namespace mlx::core {

namespace {

// Most evals call this first, since the byte copies below size both sides by the output's
// itemsize.
void check_dtype(const array& in, const array& out, const char* name) {
  if (in.dtype() != out.dtype()) {
    fail(name, "Output dtype does not match the operand.");
  }
}

// A broadcast is a view whose broadcast axes step by 0: the primitives
// that read views take it as it is (a product reads a broadcast batch of
// keys once), and the others are given a dense copy.
void broadcast_into(const array& in, array& out, const char* name) {
  // Shapes align from the trailing axis: (3,1) into (2,3,4) has off 1, then 3 matches 3 and 1
  // stretches to 4.
  check_dtype(in, out, name);
  const Shape& shape = out.shape();
  const int nd = static_cast<int>(shape.size());
  const int off = nd - static_cast<int>(in.ndim());
  bool fits = off >= 0;
  for (int i = 0; fits && i < static_cast<int>(in.ndim()); ++i) {
    fits = in.shape()[i] == shape[i + off] || in.shape()[i] == 1;
  }
  if (!fits) {
    fail(name, "Cannot broadcast " + shape_to_string(in.shape()) + " to " + shape_to_string(shape) + ".");
  }
  // Written into the output's own strides: no vector per view.
  int64_t* s = out.desc()->strides.data();
  // Leading axes the operand lacks read the same elements again, so they step by 0.
  std::fill(s, s + nd, 0);
  for (int i = 0; i < static_cast<int>(in.ndim()); ++i) {
    // An operand axis of size 1 also steps by 0. For example, (3,1) with strides (1,1) into
    // (2,3,4) gives strides (0,1,0).
    s[i + off] = in.shape()[i] == 1 ? 0 : in.strides()[i];
  }
  // The strides are written before the output takes in's memory at offset 0.
  out.set_view(in, 0);
}

// Strides that read x's elements in the row-major order of `shape`
// without a copy, where x's layout has them: every group of axes that the
// reshape merges or splits must step as one axis. Axes of one element
// take no step.
std::optional<Strides> reshaped_strides(const array& x, const Shape& shape) {
  // Axes of size 1 are left out of the matching, and their strides stay 0.
  std::vector<size_t> old_axes, new_axes;
  for (size_t i = 0; i < x.ndim(); ++i) {
    if (x.shape()[i] != 1) {
      old_axes.push_back(i);
    }
  }
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] != 1) {
      new_axes.push_back(i);
    }
  }
  Strides strides(shape.size(), 0);
  // An empty array reads nothing, so any layout serves, and row-major is returned.
  if (x.size() == 0) {
    return row_major_strides(shape);
  }
  size_t i = 0, j = 0;
  // Each pass grows the smaller running product until old and new sizes agree, which closes one
  // group. For example, x (4,6) with strides (12,1) into (4,2,3) forms the groups {4}↔{4} and
  // {6}↔{2,3}.
  while (i < old_axes.size() && j < new_axes.size()) {
    size_t first_old = i, first_new = j;
    int64_t old_count = x.shape()[old_axes[i]], new_count = shape[new_axes[j]];
    while (old_count != new_count) {
      if (old_count < new_count) {
        if (++i == old_axes.size()) {
          return std::nullopt;
        }
        old_count *= x.shape()[old_axes[i]];
      } else {
        if (++j == new_axes.size()) {
          return std::nullopt;
        }
        new_count *= shape[new_axes[j]];
      }
    }
    // Old axes merged into one group must be laid out as one axis: each axis steps by the next
    // one's stride times its size.
    for (size_t k = first_old; k < i; ++k) {
      if (x.strides()[old_axes[k]] != x.strides()[old_axes[k + 1]] * x.shape()[old_axes[k + 1]]) {
        return std::nullopt;
      }
    }
    // The innermost new axis of a group takes the innermost old axis's stride, and the outer new
    // axes step as row-major multiples of it. The example gives (12,3,1).
    strides[new_axes[j]] = x.strides()[old_axes[i]];
    for (size_t k = j; k > first_new; --k) {
      strides[new_axes[k - 1]] = strides[new_axes[k]] * shape[new_axes[k]];
    }
    ++i;
    ++j;
  }
  // Axes left over on either side mean the groups did not line up, so no view exists.
  if (i != old_axes.size() || j != new_axes.size()) {
    return std::nullopt;
  }
  return strides;
}

// A reshape shares the operand's memory: as it is when dense, as a view
// where its layout allows one, else through a dense copy.
void reshape_into(const array& in, array& out, const char* name) {
  check_dtype(in, out, name);
  if (in.size() != out.size()) {
    fail(name, "Cannot reshape array of shape " + shape_to_string(in.shape()) + " into shape " +
                   shape_to_string(out.shape()) + ".");
  }
  // A dense operand keeps its buffer as it is.
  if (in.is_row_contiguous()) {
    share_buffer(in, out);
  } else if (std::optional<Strides> strides = reshaped_strides(in, out.shape())) {
    out.set_view(in, 0, std::move(*strides));
  } else {
    // With no matching strides, a dense copy of the operand is shared instead.
    share_buffer(dense_version(in), out);
  }
}

// Replaces a single -1 with the size the other axes leave. For example, (-1,4) for 12 elements
// gives (3,4).
Shape infer_reshape(const Shape& target, size_t size, const char* name) {
  Shape s = target;
  int infer = -1;
  size_t known = 1;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == -1) {
      if (infer >= 0) {
        fail(name, "Can only infer one dimension.");
      }
      infer = static_cast<int>(i);
    } else {
      known *= static_cast<size_t>(s[i]);
    }
  }
  if (infer >= 0) {
    // A zero-sized known axis or a remainder leaves no whole size to infer.
    if (known == 0 || size % known != 0) {
      fail(name, "Cannot infer the shape.");
    }
    s[infer] = static_cast<int>(size / known);
  }
  return s;
}

// Checks that first + (count - 1) * step stays inside [0, n) on every axis.
void check_strided_window(const Shape& in_shape, const Shape& start, const Shape& strides, const Shape& counts,
                          const char* name) {
  if (start.size() != in_shape.size() || strides.size() != in_shape.size() || counts.size() != in_shape.size()) {
    fail(name, "Slice parameters do not match the operand.");
  }
  for (size_t i = 0; i < in_shape.size(); ++i) {
    // An empty axis reads nothing, so any start is accepted there.
    if (counts[i] == 0) {
      continue;
    }
    int64_t first = start[i];
    // For example, n 10, start 1, step 3: count 3 ends at 7, but count 4 ends at 10 and fails.
    // Negative steps work too: start 9, step -2, count 5 ends at 1.
    int64_t last = first + static_cast<int64_t>(counts[i] - 1) * strides[i];
    if (first < 0 || first >= in_shape[i] || last < 0 || last >= in_shape[i]) {
      fail(name, "Slice is out of bounds of the operand.");
    }
  }
}

// A window into an array, in elements rather than bytes: where its first element lies, and how far
// each of its axes steps.
struct Window {
  int64_t offset = 0;
  Strides strides;
};

// Scales start and steps by the array's strides. For example, strides (6,1), start (1,2) and steps
// (1,2) give offset 8 and strides (6,2).
Window strided_window(const array& in, const Shape& start, const Shape& steps) {
  Window w;
  w.strides.resize(in.ndim());
  for (size_t i = 0; i < in.ndim(); ++i) {
    w.offset += static_cast<int64_t>(start[i]) * in.strides()[i];
    w.strides[i] = static_cast<int64_t>(steps[i]) * in.strides()[i];
  }
  return w;
}

// Applies update (dense, of shape `shape`) into out at a strided window.
void update_window(array& out, const array& update, const Window& w, const Shape& shape, UpdateReduce reduce,
                   const char* name) {
  // A plain overwrite is a byte copy, so element offsets are scaled by the itemsize here.
  if (reduce == UpdateReduce::None) {
    copy_collapsed(update.data<char>(), update.strides(), out.data<char>() + w.offset * out.itemsize(), w.strides,
                   shape, out.itemsize());
    return;
  }
  // A reducing update walks the update in row-major order and reads it by flat index i, which is
  // why it must be dense.
  dispatch_real(out.dtype(), name, [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* u = update.data<T>();
    T* o = out.data<T>() + w.offset;
    size_t n = element_count(shape);
    std::vector<int64_t> index(shape.size(), 0);
    for (size_t i = 0; i < n; ++i) {
      int64_t pos = 0;
      for (size_t k = 0; k < shape.size(); ++k) {
        pos += index[k] * w.strides[k];
      }
      // apply_update combines the value already in out with the update's value, as reduce selects.
      o[pos] = apply_update(reduce, o[pos], u[i]);
      // Odometer step: the last axis advances first, and an axis that reaches its size resets and
      // carries to the one before it.
      for (int k = static_cast<int>(shape.size()) - 1; k >= 0; --k) {
        if (++index[k] < shape[k]) {
          break;
        }
        index[k] = 0;
      }
    }
  });
}

// Reads integer start positions, one per axis, from an index array.
std::vector<int64_t> read_starts(const array& starts, size_t count, const char* name) {
  // One start is needed for each listed axis. Any integer dtype is accepted and widened to int64.
  if (starts.size() != count) {
    fail(name, "Expected one start index per axis.");
  }
  std::vector<int64_t> v(count);
  dispatch_integer(starts.dtype(), name, [&](auto tag) {
    using T = typename decltype(tag)::type;
    for (size_t i = 0; i < count; ++i) {
      v[i] = static_cast<int64_t>(starts.data<T>()[i]);
    }
  });
  return v;
}

// The clamped start of a window of `window` elements at positions read
// from `starts`, one per axis in `axes`.
Shape dynamic_start(const array& in, const Shape& window, const array& starts, const std::vector<int>& axes,
                    const char* name) {
  if (window.size() != in.ndim()) {
    fail(name, "The window's rank does not match the operand.");
  }
  auto values = read_starts(starts, axes.size(), name);
  for (size_t i = 0; i < in.ndim(); ++i) {
    // A window no larger than its axis keeps the clamp range n - size non-negative.
    if (window[i] > in.shape()[i]) {
      fail(name, "The window is larger than the operand.");
    }
  }
  Shape start(in.ndim(), 0);
  for (size_t k = 0; k < axes.size(); ++k) {
    int a = normalize_axis(axes[k], static_cast<int>(in.ndim()), name);
    int64_t n = in.shape()[a], size = window[a];
    // Negative starts count from the end of the axis, and axes not listed start at 0.
    int64_t s = values[k] < 0 ? values[k] + n : values[k];
    // The start is clamped so the whole window fits. With n 10 and window 4, start 8 becomes 6,
    // and start -3 becomes 7 and then 6.
    start[a] = static_cast<int>(std::clamp<int64_t>(s, 0, n - size));
  }
  return start;
}

// The broadcast of every operand's shape; axes in `ignore` (counted from
// the end when negative) keep the first operand's size.
Shape broadcast_ignoring(const std::vector<array>& inputs, const std::vector<int>& ignore) {
  Shape out = inputs[0].shape();
  for (size_t i = 1; i < inputs.size(); ++i) {
    const Shape& b = inputs[i].shape();
    size_t nd = std::max(out.size(), b.size());
    Shape r(nd);
    for (size_t k = 0; k < nd; ++k) {
      // Shapes align from the right, and missing leading axes count as size 1.
      int x = k + out.size() >= nd ? out[k + out.size() - nd] : 1;
      int y = k + b.size() >= nd ? b[k + b.size() - nd] : 1;
      bool ignored = false;
      for (int a : ignore) {
        // An ignored axis matches either its position in the broadcast rank or, when negative, its
        // position counted from the end.
        ignored = ignored || a == static_cast<int>(k) || a + static_cast<int>(nd) == static_cast<int>(k);
      }
      if (!ignored && x != y && x != 1 && y != 1) {
        fail("Broadcast", "Shapes " + shape_to_string(out) + " and " + shape_to_string(b) + " cannot be broadcast.");
      }
      // For example, (2,1,5) with (3,7) ignoring -1 gives (2,3,5). The last axis keeps the first
      // operand's 5 instead of failing against 7.
      r[k] = ignored || y == 1 ? x : y;
    }
    out = r;
  }
  return out;
}

}  // namespace

// Only the first operand is viewed. Any others only take part in computing the output shape.
void Broadcast::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  broadcast_into(inputs.at(0), outputs[0], name());
}

std::vector<Shape> Broadcast::output_shapes(const std::vector<array>& inputs) const {
  return {broadcast_ignoring(inputs, {})};
}

void BroadcastAxes::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  broadcast_into(inputs.at(0), outputs[0], name());
}

std::vector<Shape> BroadcastAxes::output_shapes(const std::vector<array>& inputs) const {
  return {broadcast_ignoring(inputs, ignore_axes_)};
}

// Shared by the reshape-like primitives: each supplies its own output shape, and every one
// evaluates as a reshape into it.
void ReshapeFamily::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  reshape_into(inputs.at(0), outputs[0], name());
}

std::vector<Shape> Reshape::output_shapes(const std::vector<array>& inputs) const {
  return {infer_reshape(shape_, inputs[0].size(), name())};
}

// A 0-d operand flattens to one axis of one element. For example, (2,3,4,5) from axis 1 through
// axis 2 gives (2,12,5).
std::vector<Shape> Flatten::output_shapes(const std::vector<array>& inputs) const {
  const Shape& in = inputs[0].shape();
  int nd = static_cast<int>(in.size());
  if (nd == 0) {
    return {Shape{1}};
  }
  int s = normalize_axis(start_, nd, name()), e = normalize_axis(end_, nd, name());
  Shape out(in.begin(), in.begin() + s);
  int64_t n = 1;
  for (int i = s; i <= e; ++i) {
    n *= in[i];
  }
  out.push_back(static_cast<int>(n));
  out.insert(out.end(), in.begin() + e + 1, in.end());
  return {out};
}

// The axis is split into the shape it is given, with -1 inferred from that axis's size. For
// example, (6,10) at axis 1 into (2,-1) gives (6,2,5).
std::vector<Shape> Unflatten::output_shapes(const std::vector<array>& inputs) const {
  const Shape& in = inputs[0].shape();
  int a = normalize_axis(axis_, static_cast<int>(in.size()), name());
  Shape part = infer_reshape(shape_, static_cast<size_t>(in[a]), name());
  Shape out(in.begin(), in.begin() + a);
  out.insert(out.end(), part.begin(), part.end());
  out.insert(out.end(), in.begin() + a + 1, in.end());
  return {out};
}

std::vector<Shape> Squeeze::output_shapes(const std::vector<array>& inputs) const {
  const Shape& in = inputs[0].shape();
  int nd = static_cast<int>(in.size());
  // Naming an axis twice drops it only once.
  std::vector<bool> drop(nd, false);
  for (int a : axes_) {
    drop[normalize_axis(a, nd, name())] = true;
  }
  Shape out;
  for (int i = 0; i < nd; ++i) {
    if (!drop[i]) {
      out.push_back(in[i]);
    }
  }
  return {out};
}

std::vector<Shape> ExpandDims::output_shapes(const std::vector<array>& inputs) const {
  const Shape& in = inputs[0].shape();
  // Axes are normalized against the output's rank. For example, (3,4) with axes {0,-1} marks
  // positions 0 and 3 and gives (1,3,4,1).
  int nd = static_cast<int>(in.size() + axes_.size());
  std::vector<bool> added(nd, false);
  for (int a : axes_) {
    added[normalize_axis(a, nd, name())] = true;
  }
  Shape out;
  size_t j = 0;
  for (int i = 0; i < nd; ++i) {
    out.push_back(added[i] ? 1 : in.at(j++));
  }
  return {out};
}

void Transpose::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  check_dtype(in, out, name());
  if (axes_.size() != in.ndim() || out.ndim() != in.ndim()) {
    fail(name(), "Permutation does not match the operand.");
  }
  // Which axes the permutation named: in a word for the ranks arrays have.
  uint64_t named = 0;
  std::vector<bool> named_beyond(in.ndim() > 64 ? in.ndim() : 0, false);
  for (size_t i = 0; i < axes_.size(); ++i) {
    int a = normalize_axis(axes_[i], static_cast<int>(in.ndim()), name());
    bool seen = a < 64 ? (named >> a) & 1u : named_beyond[a];
    // An axis named twice, or an output size that does not match the axis it comes from, fails.
    if (seen || in.shape()[a] != out.shape()[i]) {
      fail(name(), "Invalid permutation.");
    }
    if (a < 64) {
      named |= uint64_t{1} << a;
    } else {
      named_beyond[a] = true;
    }
  }
  // A view: consumers that need dense memory get a copy when they run.
  int64_t* src = out.desc()->strides.data();
  // Output axis i steps as operand axis axes_[i] does. For example, (2,3) with strides (3,1) under
  // axes (1,0) gets strides (1,3).
  for (size_t i = 0; i < axes_.size(); ++i) {
    src[i] = in.strides()[normalize_axis(axes_[i], static_cast<int>(in.ndim()), name())];
  }
  out.set_view(in, 0);
}

std::vector<Shape> Transpose::output_shapes(const std::vector<array>& inputs) const {
  const Shape& in = inputs[0].shape();
  Shape out;
  for (int a : axes_) {
    out.push_back(in.at(normalize_axis(a, static_cast<int>(in.size()), name())));
  }
  return {out};
}

namespace {

// The window of in at start with the given steps, copied into out.
void copy_window(const array& in, array& out, const Shape& start, const Shape& steps, const char* op) {
  check_dtype(in, out, op);
  // The output's shape is the count on each axis. The window is checked before the output is
  // allocated and filled.
  check_strided_window(in.shape(), start, steps, out.shape(), op);
  Window w = strided_window(in, start, steps);
  allocate(out);
  copy_collapsed(in.data<char>() + w.offset * in.itemsize(), w.strides, out.data<char>(), out.strides(), out.shape(),
                 out.itemsize());
}

// Whether out may take in's memory and write over it: nothing else holds
// in or its memory (an update that is a view of in holds it too), which
// starts where in does and lies dense.
bool memory_to_take(const array& in) {
  // in's descriptor and buffer must each have a single owner, and in's data must be dense and
  // start at the buffer's start before out may write over that memory.
  const std::shared_ptr<detail::Buffer>& buffer = in.buffer();
  return in.desc().use_count() == 1 && buffer != nullptr && buffer.use_count() == 1 && in.is_row_contiguous() &&
         in.data<char>() == buffer->ptr;
}

// in with update written over its window at start with the given steps:
// in place when nothing else can see in, so that a cache grown a step at
// a time is not copied whole at every step.
void update_window_of(const array& in, const array& update, array& out, const Shape& start, const Shape& steps,
                      UpdateReduce reduce, const char* op) {
  check_dtype(in, out, op);
  check_dtype(update, out, op);
  if (out.shape() != in.shape()) {
    fail(op, "Output shape does not match the operand.");
  }
  check_strided_window(in.shape(), start, steps, update.shape(), op);
  // Otherwise out gets its own dense copy, so writes to it leave in and any views of it unchanged.
  if (memory_to_take(in)) {
    share_buffer(in, out);
  } else {
    copy_dense(in, out);
  }
  // The window is computed on out, because out is the memory the update writes.
  update_window(out, update, strided_window(out, start, steps), update.shape(), reduce, op);
}

}  // namespace

// A slice is a view of its operand's memory.
void Slice::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  check_dtype(in, out, name());
  check_strided_window(in.shape(), start_, strides_, out.shape(), name());
  // An empty slice is allocated rather than viewed, since it reads no element.
  if (out.size() == 0) {
    allocate(out);
    return;
  }
  int64_t offset = 0;
  // For example, operand strides (5,1), start (1,2) and steps (2,1) give offset 7 and strides
  // (10,1).
  int64_t* steps = out.desc()->strides.data();
  for (size_t i = 0; i < in.ndim(); ++i) {
    offset += static_cast<int64_t>(start_[i]) * in.strides()[i];
    steps[i] = static_cast<int64_t>(strides_[i]) * in.strides()[i];
  }
  // The view offset is given in bytes.
  out.set_view(in, offset * static_cast<int64_t>(in.itemsize()));
}

void SliceUpdate::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  update_window_of(inputs.at(0), inputs.at(1), outputs[0], start_, strides_, reduce_, name());
}

void DynamicSlice::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  check_dtype(in, out, name());
  // The start is read from the second operand and clamped to fit the output's shape, and each axis
  // steps by 1.
  Shape start = dynamic_start(in, out.shape(), inputs.at(1), axes_, name());
  copy_window(in, out, start, Shape(in.ndim(), 1), name());
}

std::vector<Shape> DynamicSlice::output_shapes(const std::vector<array>&) const { return {slice_size_}; }

void DynamicSliceUpdate::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  const array& update = inputs.at(1);
  array& out = outputs[0];
  check_dtype(in, out, name());
  check_dtype(update, out, name());
  if (out.shape() != in.shape()) {
    fail(name(), "Output shape does not match the operand.");
  }
  // The update's shape is the window, and the starts come from the third operand.
  Shape start = dynamic_start(in, update.shape(), inputs.at(2), axes_, name());
  update_window_of(in, update, out, start, Shape(in.ndim(), 1), UpdateReduce::None, name());
}

void Concatenate::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  array& out = outputs[0];
  int nd = static_cast<int>(out.ndim());
  int axis = normalize_axis(axis_, nd, name());
  int64_t total = 0;
  for (auto& in : inputs) {
    check_dtype(in, out, name());
    if (static_cast<int>(in.ndim()) != nd) {
      fail(name(), "All operands must have the same rank.");
    }
    for (int i = 0; i < nd; ++i) {
      // Every axis except the joined one must match the output.
      if (i != axis && in.shape()[i] != out.shape()[i]) {
        fail(name(), "Operand shapes do not match the output.");
      }
    }
    total += in.shape()[axis];
  }
  if (total != out.shape()[axis]) {
    fail(name(), "Operand shapes do not match the output.");
  }
  allocate(out);
  int64_t offset = 0;
  for (auto& in : inputs) {
    // Each operand lands where the earlier ones end. For example, (2,2) and (2,3) on axis 1 of a
    // (2,5) output with strides (5,1) put the second operand at element 2.
    copy_collapsed(in.data<char>(), in.strides(), out.data<char>() + offset * out.strides()[axis] * out.itemsize(),
                   out.strides(), in.shape(), out.itemsize());
    offset += in.shape()[axis];
  }
}

std::vector<Shape> Concatenate::output_shapes(const std::vector<array>& inputs) const {
  Shape out = inputs[0].shape();
  int axis = normalize_axis(axis_, static_cast<int>(out.size()), name());
  for (size_t i = 1; i < inputs.size(); ++i) {
    out[axis] += inputs[i].shape().at(axis);
  }
  return {out};
}

void Split::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  int axis = normalize_axis(axis_, static_cast<int>(in.ndim()), name());
  int64_t offset = 0;
  for (auto& out : outputs) {
    check_dtype(in, out, name());
    if (out.ndim() != in.ndim()) {
      fail(name(), "Output rank does not match the operand.");
    }
    for (size_t i = 0; i < in.ndim(); ++i) {
      if (static_cast<int>(i) != axis && out.shape()[i] != in.shape()[i]) {
        fail(name(), "Output shapes do not match the operand.");
      }
    }
    // The outputs may cover less than the operand's axis, and any remainder is not read.
    if (offset + out.shape()[axis] > in.shape()[axis]) {
      fail(name(), "Outputs are larger than the operand.");
    }
    allocate(out);
    // Each output reads from its offset along the axis, using the operand's own strides.
    copy_collapsed(in.data<char>() + offset * in.strides()[axis] * in.itemsize(), in.strides(), out.data<char>(),
                   out.strides(), out.shape(), out.itemsize());
    offset += out.shape()[axis];
  }
}

void Pad::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  const array& value = inputs.at(1);
  array& out = outputs[0];
  check_dtype(in, out, name());
  check_dtype(value, out, name());
  if (out.ndim() != in.ndim() || low_.size() != axes_.size() || high_.size() != axes_.size() || value.size() < 1) {
    fail(name(), "Padding does not match the operand.");
  }
  Shape start(in.ndim(), 0);
  for (size_t k = 0; k < axes_.size(); ++k) {
    int a = normalize_axis(axes_[k], static_cast<int>(in.ndim()), name());
    if (low_[k] < 0 || high_[k] < 0) {
      fail(name(), "Negative padding is not supported.");
    }
    start[a] = low_[k];
  }
  for (size_t i = 0; i < in.ndim(); ++i) {
    // Only the low padding is placed. The output just has to hold the operand after it, so high
    // padding is whatever space remains.
    if (static_cast<int64_t>(start[i]) + in.shape()[i] > out.shape()[i]) {
      fail(name(), "Output shape does not fit the padded operand.");
    }
  }
  allocate(out);
  // The whole output is first filled with the value's first element, copied as raw bytes of the
  // item's width, and the operand is then copied over its window.
  dispatch_bytes(out.itemsize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T v = *value.data<T>();
    std::fill(out.data<T>(), out.data<T>() + out.size(), v);
  });
  Shape steps(in.ndim(), 1);
  Window w = strided_window(out, start, steps);
  copy_collapsed(in.data<char>(), in.strides(), out.data<char>() + w.offset * out.itemsize(), w.strides, in.shape(),
                 out.itemsize());
}

void AsStrided::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  check_dtype(in, out, name());
  if (shape_ != out.shape() || strides_.size() != shape_.size()) {
    fail(name(), "Shape does not match the output.");
  }
  if (out.size() > 0) {
    // lo gathers the spans of negative strides and hi those of positive ones, which bounds every
    // element reached. For example, shape (3,4), strides (4,1) and offset 2 give hi 2+8+3 = 13, so
    // the operand needs at least 14 elements.
    int64_t lo = static_cast<int64_t>(offset_), hi = static_cast<int64_t>(offset_);
    bool overflow = false;
    for (size_t i = 0; i < shape_.size(); ++i) {
      int64_t span = 0;
      // Spans that overflow int64 fail rather than wrap.
      overflow = overflow || __builtin_mul_overflow(static_cast<int64_t>(shape_[i] - 1), strides_[i], &span);
      int64_t& end = span < 0 ? lo : hi;
      overflow = overflow || __builtin_add_overflow(end, span, &end);
    }
    if (overflow || lo < 0 || hi >= static_cast<int64_t>(in.size())) {
      fail(name(), "Strides reach outside the operand.");
    }
  }
  allocate(out);
  // The elements are copied out, not viewed, with strides_ counted in the operand's elements.
  copy_collapsed(in.data<char>() + offset_ * in.itemsize(), strides_, out.data<char>(), out.strides(), out.shape(),
                 out.itemsize());
}

void View::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  // The byte counts must agree, because the output reads the operand's bytes as dtype_.
  if (in.nbytes() != out.nbytes() || out.dtype() != dtype_) {
    fail(name(), "Output does not cover the operand's bytes.");
  }
  share_buffer(in, out);
}

void Identity::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  // Each output shares the buffer of the operand at the same position, with element counts that
  // must agree.
  if (outputs.size() > inputs.size()) {
    fail(name(), "More outputs than operands.");
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    check_dtype(inputs[i], outputs[i], name());
    if (inputs[i].size() != outputs[i].size()) {
      fail(name(), "Output shape does not match the operand.");
    }
    share_buffer(inputs[i], outputs[i]);
  }
}

std::vector<Shape> Identity::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

void Arange::eval(const std::vector<array>&, std::vector<array>& outputs) {
  array& out = outputs[0];
  allocate(out);
  dispatch_real(out.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    // A bool output fails even though the real-type dispatch covers it.
    if constexpr (std::is_same_v<T, bool>) {
      fail(name(), "Arange does not support bool.");
    } else {
      if constexpr (std::is_integral_v<T>) {
        // Converting a double outside the type's range is undefined.
        constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
        // start and start + step are checked before the conversions to T below.
        const double next = start_ + step_;
        if (!(start_ >= low && start_ < high + 1.0 && next >= low && next < high + 1.0)) {
          fail(name(), "Start and step do not fit the output type.");
        }
      }
      T* o = out.data<T>();
      T first = static_cast<T>(start_);
      if constexpr (std::is_integral_v<T>) {
        // Integer steps wrap rather than overflow.
        using U = std::make_unsigned_t<T>;
        // The step is the difference after both ends are converted to T, and it is added in
        // unsigned arithmetic, so the sequence wraps. For example, int8 from 0 by 50 goes 0, 50,
        // 100, then the 150 wraps to -106.
        const U step = static_cast<U>(static_cast<U>(static_cast<T>(start_ + step_)) - static_cast<U>(first));
        U v = static_cast<U>(first);
        for (size_t i = 0; i < out.size(); ++i) {
          o[i] = static_cast<T>(v);
          v = static_cast<U>(v + step);
        }
      } else {
        // Floating types add the same rounded step each time, so rounding error builds up along
        // the range.
        T step = static_cast<T>(static_cast<T>(start_ + step_) - first);
        T v = first;
        for (size_t i = 0; i < out.size(); ++i) {
          o[i] = v;
          v = static_cast<T>(v + step);
        }
      }
    }
  });
}

std::vector<Shape> Arange::output_shapes(const std::vector<array>&) const {
  // For example, from 0 to 5 by 2 gives ceil(2.5) = 3. A zero step with equal ends gives NaN, and
  // any other zero step gives an infinity that fails the size check.
  double n = std::ceil((stop_ - start_) / step_);
  if (std::isnan(n)) fail(name(), "Cannot compute length.");
  if (n > static_cast<double>(std::numeric_limits<int>::max())) fail(name(), "Maximum size exceeded.");
  // A range that points away from stop gives a negative count, which becomes length 0.
  return {Shape{static_cast<int>(std::max(0.0, n))}};
}

void Full::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  // A single value fills every element, and otherwise the value must supply one element per output
  // element. convert_elements also converts the dtype.
  if (in.size() != out.size() && in.size() != 1) {
    fail(name(), "Value does not match the output shape.");
  }
  convert_elements(in, out, name());
}

std::vector<Shape> Full::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

void NumberOfElements::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  // The product of the named axes' sizes is kept in a double, and the inverse gives its
  // reciprocal. For example, (4,6) over axis 1 inverted gives 1/6, and an empty axis inverted
  // gives infinity.
  double n = 1;
  for (int a : axes_) {
    n *= in.shape()[normalize_axis(a, static_cast<int>(in.ndim()), name())];
  }
  if (inverted_) {
    n = 1.0 / n;
  }
  allocate(out);
  dispatch_real(out.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    // A bool output holds whether the count is nonzero.
    if constexpr (std::is_same_v<T, bool>) {
      *out.data<T>() = n != 0;
    } else {
      *out.data<T>() = static_cast<T>(n);
    }
  });
}

// The count is a 0-d scalar.
std::vector<Shape> NumberOfElements::output_shapes(const std::vector<array>&) const { return {Shape{}}; }

}  // namespace mlx::core
