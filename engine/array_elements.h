#pragma once

#include <mlx/mlx.h>

#include <cstddef>
#include <cstdint>

namespace ilvarort::core::detail {

// Element `index` in row-major order of an evaluated array. An array the
// library hands back (a model's output above all) may be a view, broadcast,
// transposed or sliced, over a smaller buffer: its data pointer alone does
// not hold the elements in order, so every read goes through the strides.
template <typename T>
T ElementAt(const mlx::core::array& a, std::size_t index) {
  std::int64_t offset = 0;
  for (int d = static_cast<int>(a.ndim()) - 1; d >= 0; --d) {
    const auto extent = static_cast<std::size_t>(a.shape(d));
    offset += static_cast<std::int64_t>(index % extent) * a.strides()[d];
    index /= extent;
  }
  return a.data<T>()[offset];
}

// Elements [first, first + count) in row-major order, converted to Out.
template <typename T, typename Out>
void CopyElements(const mlx::core::array& a, std::size_t first, std::size_t count, Out* out) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<Out>(ElementAt<T>(a, first + i));
}

}  // namespace ilvarort::core::detail
