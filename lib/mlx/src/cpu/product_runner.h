#pragma once

// Runs a matrix product with the kernels of the kernel table, its output
// columns split across lib/mlx's thread pool.

#include "cpu/product_kernels.h"

namespace mlx::core {

void run_product(const kernels::DenseProduct& p);
void run_product(const kernels::QuantizedProduct& p);

// While a group is open on a thread, the unbatched products of a few rows
// that the thread runs are only recorded; its close, unless an exception
// is leaving it, runs them in one hand-out to the pool. Products that need
// not wait for each other then share one wait, and one of fewer blocks
// than threads leaves no thread idle. Outputs are written only then:
// record nothing whose output another recorded product reads.
class ScopedProductGroup {
 public:
  ScopedProductGroup();
  ~ScopedProductGroup();
  ScopedProductGroup(const ScopedProductGroup&) = delete;
  ScopedProductGroup& operator=(const ScopedProductGroup&) = delete;

  // Products a group holds at most; recording one more runs those first.
  static constexpr size_t kMostProducts = 4;

 private:
  friend void run_product(const kernels::DenseProduct& p);
  friend void run_product(const kernels::QuantizedProduct& p);
  friend float* rows_of_next_product(size_t count);
  void run();
  // False when the product runs at once instead.
  template <typename Call>
  bool record(const Call& call);

  struct Recorded;
  ScopedProductGroup* outer_;
  int exceptions_;
  Recorded* recorded_;
};

// Memory for `count` floats of the rows of x of the next product this
// thread runs, where an open group keeps a recorded product's rows, so
// that recording it copies nothing. It holds until that product has run;
// a call before then, with no product in between, gives the same memory.
float* rows_of_next_product(size_t count);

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
