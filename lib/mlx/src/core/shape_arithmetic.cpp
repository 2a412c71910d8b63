/*
 * Computes row-major strides, element counts, normalized axes, an outer/length/inner split around
 * one axis, and shape text.
 */
#include "core/shape_arithmetic.h"

#include "core/fail.h"

namespace mlx::core {

// The last axis has stride 1; for example, shape (2,3,4) gives strides (12,4,1).
Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size());
  int64_t stride = 1;
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    s[i] = stride;
    stride *= shape[i];
  }
  return s;
}

// An empty shape counts 1 element, and any zero dimension gives 0.
size_t element_count(const Shape& shape) {
  size_t n = 1;
  for (auto d : shape) {
    n *= static_cast<size_t>(d);
  }
  return n;
}

// For example, axis -1 with ndim 3 gives 2. With ndim 0, every axis fails.
int normalize_axis(int axis, int ndim, const char* where) {
  int a = axis < 0 ? axis + ndim : axis;
  if (a < 0 || a >= ndim) {
    fail(where, "Invalid axis " + std::to_string(axis) + " for array with " + std::to_string(ndim) + " dimensions.");
  }
  return a;
}

// axis must already be in [0, ndim); for example, shape (2,3,4) at axis 1 gives outer 2, length 3,
// inner 4.
AxisSplit split_at_axis(const Shape& shape, int axis) {
  AxisSplit s{1, static_cast<size_t>(shape[axis]), 1};
  for (int i = 0; i < axis; ++i) {
    s.outer *= shape[i];
  }
  for (size_t i = axis + 1; i < shape.size(); ++i) {
    s.inner *= shape[i];
  }
  return s;
}

// For example, (2,3) gives "(2,3)" with no spaces, and an empty shape gives "()".
std::string shape_to_string(const Shape& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) {
      s.push_back(',');
    }
    s.append(std::to_string(shape[i]));
  }
  return s + ")";
}

}  // namespace mlx::core
