#pragma once

// Runs a matrix product with the kernels this processor takes, its output
// columns split across lib/mlx's thread pool.

#include "product_kernels.h"

namespace mlx::core {

void run_product(const kernels::DenseProduct& p);
void run_product(const kernels::QuantizedProduct& p);

}  // namespace mlx::core
