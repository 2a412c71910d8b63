/*
 * Installs, for the life of a ScopedReferenceDenseKernels, a kernel table whose dense product
 * computes half-precision products with transposed weights one element at a time in double,
 * rounding to float and then to the stored type; every other product goes to the kernels that were
 * in use before. The constructor stores those earlier kernels in a file-level pointer that
 * reference_dense reads, so it has to run before any product reaches reference_dense.
 * dense_reference gives a float64 value of alpha * x @ w.T + beta * c to compare against.
 */
#include "dense_reference.h"

#include "stored_element.h"

namespace mx = mlx::core;

namespace mlx_test {

namespace {

// Set by the constructor to the product kernels in use before it; reference_dense hands every case
// it does not compute itself to these.
const mx::kernels::KernelSet* dense_kernels_below = nullptr;

void reference_dense(const mx::kernels::DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
  // Float32 products, and weights not stored [n, k], keep the earlier kernel.
  if (!p.transposed || p.type == mx::kernels::ElementType::float32) {
    dense_kernels_below->dense(p, b, n_begin, n_end);
    return;
  }
  const float* x = p.x + b * p.x_batch_stride;
  const size_t w0 = b * p.w_batch_stride, out0 = b * p.m * p.n;
  for (size_t m = 0; m < p.m; ++m) {
    for (size_t n = n_begin; n < n_end; ++n) {
      double sum = 0.0;
      for (size_t k = 0; k < p.k; ++k)
        sum += static_cast<double>(x[m * p.k + k]) * stored_element(p.w, w0 + n * p.ld + k, p.type);
      const size_t i = out0 + m * p.n + n;
      double value = p.alpha * sum;
      // With beta zero the old output is never read.
      if (p.beta != 0.0f) value += p.beta * stored_element(p.out, i, p.type);
      // Two roundings, double to float, then float to the half type.
      const float rounded = static_cast<float>(value);
      static_cast<uint16_t*>(p.out)[i] =
          p.type == mx::kernels::ElementType::bfloat16 ? mx::bfloat16_t(rounded).bits_ : mx::float16_t(rounded).bits_;
    }
  }
}

std::vector<float> float_values(const mx::array& a) {
  mx::array f = mx::astype(mx::copy(a), mx::float32);
  f.eval();
  return std::vector<float>(f.data<float>(), f.data<float>() + f.size());
}

}  // namespace

std::vector<double> dense_reference(const mx::array& x, const mx::array& w, float alpha, float beta,
                                    const mx::array* c) {
  const size_t k = static_cast<size_t>(x.shape(-1)), m = static_cast<size_t>(x.shape(-2));
  const size_t n = static_cast<size_t>(w.shape(-2));
  const std::vector<float> xs = float_values(x), ws = float_values(w),
                           cs = c != nullptr ? float_values(*c) : std::vector<float>();
  // w has no batch when it holds just n * k values; then w_stride is 0. For example, x [3, 2, 4]
  // with w [5, 4] gives batch 24 / 8 = 3 and w_stride 0.
  const size_t batch = xs.size() / (m * k), w_stride = ws.size() == n * k ? 0 : n * k;
  std::vector<double> out(batch * m * n);
  for (size_t b = 0; b < batch; ++b) {
    for (size_t i = 0; i < m; ++i) {
      for (size_t j = 0; j < n; ++j) {
        double sum = 0.0;
        for (size_t s = 0; s < k; ++s) {
          sum += static_cast<double>(xs[(b * m + i) * k + s]) * ws[b * w_stride + j * k + s];
        }
        const size_t o = (b * m + i) * n + j;
        // cs is read only when beta is nonzero, so c may be null when beta is zero.
        out[o] = alpha * sum + (beta != 0.0f ? beta * static_cast<double>(cs[o]) : 0.0);
      }
    }
  }
  return out;
}

// table_ starts as a copy of the current table, so only products changes.
ScopedReferenceDenseKernels::ScopedReferenceDenseKernels() : table_(mx::kernel_table()) {
  dense_kernels_below = table_.products;
  products_ = *dense_kernels_below;
  // Only dense is replaced; the other product kernels are copied unchanged from the earlier set.
  products_.dense = &reference_dense;
  table_.products = &products_;
  mx::use_kernel_table(&table_);
}

ScopedReferenceDenseKernels::~ScopedReferenceDenseKernels() { mx::use_kernel_table(nullptr); }

}  // namespace mlx_test
