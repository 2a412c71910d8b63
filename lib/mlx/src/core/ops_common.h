#pragma once

// Helpers shared by the operation files.

#include <memory>

#include "core/primitives.h"
#include "core/shape_arithmetic.h"
#include "mlx/ops.h"

namespace mlx::core {

template <typename P, typename... Args>
array make_node(Shape shape, Dtype dtype, std::vector<array> inputs, Args&&... args) {
  return array(std::move(shape), dtype, std::make_shared<P>(std::forward<Args>(args)...), std::move(inputs));
}

// Sorted, unique, non-negative axes.
std::vector<int> normalize_axes(const std::vector<int>& axes, int ndim, const char* where);

// Every axis of an array.
std::vector<int> all_axes(const array& a);

// The floating type an element-wise math function computes in.
Dtype float_type_of(Dtype t);

}  // namespace mlx::core
