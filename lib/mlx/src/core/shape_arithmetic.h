#pragma once

// Shape and axis arithmetic for dense row-major arrays: strides, element
// counts, axes and their text, shared by the operations, the graph, the
// readers and the CPU kernels.

#include <string>

#include "mlx/array.h"

namespace mlx::core {

Strides row_major_strides(const Shape& shape);
size_t element_count(const Shape& shape);

// Axis in [-ndim, ndim) to [0, ndim), or an error naming the caller.
int normalize_axis(int axis, int ndim, const char* where);

// Splits shape around axis: outer (before), length, inner (after).
struct AxisSplit {
  size_t outer, length, inner;
};
AxisSplit split_at_axis(const Shape& shape, int axis);

std::string shape_to_string(const Shape& shape);

}  // namespace mlx::core
