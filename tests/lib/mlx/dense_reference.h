#pragma once

// The float64 value of a dense product with weights stored [n, k], x @ w.T,
// whose half-precision kernels sum along k in partial sums: lib/mlx's error
// from it is held to no more than the real MLX CPU's (no_less_accurate,
// quantized_reference.h).

#include <vector>

#include "lib/mlx/src/cpu/kernel_table.h"
#include "mlx/mlx.h"

namespace mlx_test {

// alpha * (x @ w.T) + beta * c in float64: x [..., m, k], w [..., n, k] with
// x's batch or none, c (when given) of the result's shape.
std::vector<double> dense_reference(const mlx::core::array& x, const mlx::core::array& w, float alpha = 1.0f,
                                    float beta = 0.0f, const mlx::core::array* c = nullptr);

// While this lives, lib/mlx's half-precision products with weights stored
// [n, k] are computed as the reference does (rounded to float, then to
// their type); every other kernel is the one that ran before.
class ScopedReferenceDenseKernels {
 public:
  ScopedReferenceDenseKernels();
  ~ScopedReferenceDenseKernels();
  ScopedReferenceDenseKernels(const ScopedReferenceDenseKernels&) = delete;
  ScopedReferenceDenseKernels& operator=(const ScopedReferenceDenseKernels&) = delete;

 private:
  mlx::core::kernels::KernelSet products_;
  mlx::core::KernelTable table_;
};

}  // namespace mlx_test
