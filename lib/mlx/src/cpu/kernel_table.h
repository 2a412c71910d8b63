#pragma once

// The kernels of each instruction set lib/mlx is built for, one table a
// set: the matrix products, the half-precision conversions and
// arithmetic over buffers, and the math loops. The processor's table is
// chosen once, on first use; a test may put another in its place, so that
// every kernel runs at one level.

#include <cstddef>
#include <cstdint>

#include "cpu/cpu_features.h"
#include "cpu/half_arithmetic.h"
#include "cpu/product_kernels.h"
#include "cpu/vector_element.h"

namespace mlx::core {

struct KernelTable {
  VectorLevel level;
  const kernels::KernelSet* products;
  // Whole buffers of half-precision elements; nullptr where each element
  // is converted, or computed in float, one at a time.
  void (*widen_float16)(const uint16_t* x, float* y, size_t n);
  void (*narrow_float16)(const float* x, uint16_t* y, size_t n);
  void (*widen_bfloat16)(const uint16_t* x, float* y, size_t n);
  void (*narrow_bfloat16)(const float* x, uint16_t* y, size_t n);
  void (*float16_arithmetic)(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n);
  void (*bfloat16_arithmetic)(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n);
  // Rows of sigmoid and softmax (math_loops_avx2.h, math_loops_avx512.h),
  // up to sixteen rows of softmax a call; nullptr where the element loops
  // of run_math_loop compute them.
  void (*sigmoid)(detail::VectorElement kind, const void* x, void* y, size_t n);
  uint32_t (*softmax_rows)(detail::VectorElement kind, const void* x, void* y, size_t rows, size_t n, float* scratch);
};

// The table every kernel runs from: the processor's, or the one a test put in.
const KernelTable& kernel_table();

// The table of `level`, or of the processor's own level where that is lower.
const KernelTable& kernel_table_of(VectorLevel level);

// Test seam: every kernel runs from `table` while it is set; nullptr
// gives the processor's back.
void use_kernel_table(const KernelTable* table);

}  // namespace mlx::core
