#pragma once

// The float64 value of a product with affine-quantised weights, per group
// scale * sum(x * q) + bias * sum(x) (a group along n adds one term per
// k), and the rule quantised products are held to: lib/mlx's error from
// it is no larger than the real MLX CPU's on the same inputs.

#include <gtest/gtest.h>

#include <vector>

#include "lib/mlx/src/cpu/kernel_table.h"
#include "mlx/mlx.h"

namespace mlx_test {

// quantized_matmul(x, w, scales, biases, transposed, group_size, bits) in
// float64, x flattened to its rows.
std::vector<double> quantized_reference(const mlx::core::array& x, const mlx::core::array& w,
                                        const mlx::core::array& scales, const mlx::core::array& biases, bool transposed,
                                        int group_size, int bits);

// `ours` is no farther from `reference` than `mlx` is, in the largest
// difference and in the root mean square of the differences (non-finite
// values must be the reference's where it has them).
::testing::AssertionResult no_less_accurate(const mlx::core::array& ours, const mlx::core::array& mlx,
                                            const std::vector<double>& reference);

// While this lives, lib/mlx's quantised products are computed as the
// reference does (rounded to float, then to their type); every other
// kernel is the one that ran before.
class ScopedReferenceQuantizedKernels {
 public:
  ScopedReferenceQuantizedKernels();
  ~ScopedReferenceQuantizedKernels();
  ScopedReferenceQuantizedKernels(const ScopedReferenceQuantizedKernels&) = delete;
  ScopedReferenceQuantizedKernels& operator=(const ScopedReferenceQuantizedKernels&) = delete;

 private:
  mlx::core::kernels::KernelSet products_;
  mlx::core::KernelTable table_;
};

}  // namespace mlx_test
