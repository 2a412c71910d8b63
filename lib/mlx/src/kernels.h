#pragma once

// Index helpers shared by the CPU kernels. Every evaluated array is dense
// row-major, so kernels walk their inputs through strides they compute.

#include <string>
#include <vector>

#include "mlx/array.h"

namespace mlx::core {

Strides row_major_strides(const Shape& shape);
size_t element_count(const Shape& shape);

// Axis in [-ndim, ndim) to [0, ndim), or an error naming the caller.
int normalize_axis(int axis, int ndim, const char* where);

// Copies a dense input into a fresh dense output of the same size.
void copy_dense(const array& in, array& out);

// Makes out share in's memory (same bytes, new shape).
void share_buffer(const array& in, array& out);

// Splits shape around axis: outer (before), length, inner (after).
struct AxisSplit {
  size_t outer, length, inner;
};
AxisSplit split_at_axis(const Shape& shape, int axis);

std::string shape_to_string(const Shape& shape);

// A dense floating point array's elements as float32.
std::vector<float> to_floats(const array& x, const char* where);

// Allocates out and fills it with values rounded to its floating dtype.
void store_floats(array& out, const float* values, const char* where);

// out[i] = in[i] converted to out's dtype; a one-element in fills all of out.
void convert_elements(const array& in, array& out, const char* where);

}  // namespace mlx::core
