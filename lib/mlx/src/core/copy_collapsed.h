#pragma once

// dst[i] = src[i] over an n-d index, both walked by element strides, over
// the fewest axes: axes that run on in memory in both layouts are merged
// and axes of one element dropped, so a copy of a block whose rows are
// contiguous moves whole blocks, not short rows.

#include <cstddef>

#include "mlx/array.h"

namespace mlx::core {

void copy_collapsed(const void* src, const Strides& src_strides, void* dst, const Strides& dst_strides,
                    const Shape& shape, size_t itemsize);

// x itself when it is dense, else its elements in fresh row-major memory;
// x is left as it is.
array dense_version(const array& x);

// x's elements in fresh memory without gaps or repeats, laid out along the
// axes in the order x's own strides run: a transposed view gives a
// transposed copy, so the copy moves whole rows and a product reads it as
// it is. Axes that x does not step along stay in row-major place.
array dense_copy_following_layout(const array& x);

}  // namespace mlx::core
