// Largest array an imported function may declare; a small hostile file must
// not be able to make evaluation claim the machine's memory. Not MLX API:
// tests and fuzzing lower it.
#pragma once

#include <cstddef>

#include "mlx/array.h"

namespace mlx::core::detail {

size_t max_array_bytes();  // default 4 GiB
void set_max_array_bytes(size_t bytes);

// Whether an array of this shape and dtype fits under the limit; negative
// dimensions are the caller's to report.
bool within_array_limit(const Shape& shape, Dtype dtype);

}  // namespace mlx::core::detail
