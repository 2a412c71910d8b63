#pragma once

// Moving a dense array's elements for the CPU kernels: plain copies, shared
// memory, float32 round trips and conversions between dtypes.

#include <vector>

#include "mlx/array.h"

namespace mlx::core {

// Copies a dense input into a fresh dense output of the same size.
void copy_dense(const array& in, array& out);

// Makes out share in's memory (same bytes, new shape).
void share_buffer(const array& in, array& out);

// A dense floating point array's elements as float32.
std::vector<float> to_floats(const array& x, const char* where);

// Allocates out and fills it with values rounded to its floating dtype.
void store_floats(array& out, const float* values, const char* where);

// out[i] = in[i] converted to out's dtype; a one-element in fills all of out.
void convert_elements(const array& in, array& out, const char* where);

}  // namespace mlx::core
