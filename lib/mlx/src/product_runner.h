#pragma once

// Runs a matrix product with the kernels this processor takes, its output
// columns split across lib/mlx's thread pool.

#include "product_kernels.h"

namespace mlx::core {

void run_product(const kernels::DenseProduct& p);
void run_product(const kernels::QuantizedProduct& p);

// Weights stored a row per output column: a row of `row_bytes` each.
struct WeightRows {
  const void* data;
  size_t row_bytes;
};

// Asks each worker for the rows of the run of columns it will take in the
// next product over n columns, while the calling thread works on the
// steps before it: dense weights, or packed weights, scales and biases.
void prefetch_dense_rows(const WeightRows& w, size_t n);
void prefetch_quantized_rows(const WeightRows& w, const WeightRows& scales, const WeightRows& biases, size_t n);

}  // namespace mlx::core
