#pragma once

// copy_strided over the fewest axes: axes that run on in memory in both
// layouts are merged and axes of one element dropped, so a copy of a
// block whose rows are contiguous moves whole blocks, not short rows.

#include <cstddef>

#include "mlx/array.h"

namespace mlx::core {

void copy_collapsed(const void* src, const Strides& src_strides, void* dst, const Strides& dst_strides,
                    const Shape& shape, size_t itemsize);

}  // namespace mlx::core
