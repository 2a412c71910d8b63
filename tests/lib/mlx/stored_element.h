#pragma once

// The value of element i of a kernel operand stored as `type`.

#include <cstddef>
#include <cstdint>

#include "lib/mlx/src/cpu/kernel_table.h"
#include "mlx/mlx.h"

namespace mlx_test {

inline double stored_element(const void* data, size_t i, mlx::core::kernels::ElementType type) {
  namespace mx = mlx::core;
  if (type == mx::kernels::ElementType::float32) return static_cast<const float*>(data)[i];
  const uint16_t bits = static_cast<const uint16_t*>(data)[i];
  if (type == mx::kernels::ElementType::bfloat16) return static_cast<float>(mx::bfloat16_t::from_bits(bits));
  return static_cast<float>(mx::float16_t::from_bits(bits));
}

}  // namespace mlx_test
