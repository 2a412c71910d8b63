/*
 * Computes float64 references for affine-quantised matrix products and checks other results
 * against them. quantized_reference takes MLX arrays, and the kernel reference_quantized takes the
 * raw QuantizedProduct that the kernel table hands it. Both describe their operands with a Packed
 * view and sum each output element with output, which reads the packed codes through code_at.
 * no_less_accurate scores two results against such a reference. ScopedReferenceQuantizedKernels
 * installs a copied kernel table whose quantised entry is reference_quantized, and it reaches the
 * kernels active before it through the shared kernels_below pointer.
 */
#include "quantized_reference.h"

#include <cmath>
#include <vector>

#include "stored_element.h"

namespace mx = mlx::core;

namespace mlx_test {

namespace {

// The packed operands of one product, as the kernels see them.
struct Packed {
  size_t m, n, k;
  int bits, group_size;
  bool transposed;
  const float* x;
  const uint32_t* w;
  std::vector<double> scales, biases;
};

// Reads the index-th code of width bits from words packed from the low bit up; when a code crosses
// a word boundary the next word is joined above it, e.g. bits 3, index 10 starts at bit 30 and
// takes two bits of words[0] and one of words[1].
uint32_t code_at(const uint32_t* words, size_t index, int bits) {
  const size_t bit = index * static_cast<size_t>(bits);
  uint64_t pair = words[bit / 32];
  if (bit % 32 + static_cast<size_t>(bits) > 32) pair |= static_cast<uint64_t>(words[bit / 32 + 1]) << 32;
  return static_cast<uint32_t>(pair >> (bit % 32)) & ((1u << bits) - 1u);
}

// Computes one output element for row m, column n. Transposed weights hold one row of k codes per
// output column and are grouped along k, so each group adds scale times the code dot product plus
// bias times the sum of x. Otherwise weights hold one row of n codes per step k and column n falls
// in group n / group_size, so every step adds its own scaled and biased term.
double output(const Packed& p, size_t m, size_t n) {
  const float* x = p.x + m * p.k;
  double sum = 0.0;
  if (p.transposed) {
    const size_t groups = p.k / p.group_size;
    // Each row spans k * bits / 32 words, e.g. 8 words for k 64 at 4 bits.
    const uint32_t* row = p.w + n * (p.k * p.bits / 32);
    for (size_t g = 0; g < groups; ++g) {
      double dot = 0.0, x_sum = 0.0;
      for (size_t k = g * p.group_size; k < (g + 1) * p.group_size; ++k) {
        dot += static_cast<double>(x[k]) * code_at(row, k, p.bits);
        x_sum += x[k];
      }
      // Scales and biases are laid out as one run of groups per output column.
      sum += p.scales[n * groups + g] * dot + p.biases[n * groups + g] * x_sum;
    }
  } else {
    const size_t groups = p.n / p.group_size, g = n / p.group_size;
    for (size_t k = 0; k < p.k; ++k) {
      const double q = code_at(p.w + k * (p.n * p.bits / 32), n, p.bits);
      sum += p.scales[k * groups + g] * x[k] * q + p.biases[k * groups + g] * x[k];
    }
  }
  return sum;
}

// Casts to float32 and evaluates first so the data pointer can be read, which rounds wider inputs
// to float precision.
std::vector<double> as_doubles(const mx::array& a) {
  mx::array d = mx::astype(a, mx::float32);
  d.eval();
  return std::vector<double>(d.data<float>(), d.data<float>() + d.size());
}

// Reads scales or biases in the element type the kernel stores them in.
std::vector<double> storage_as_doubles(const void* data, size_t count, mx::kernels::ElementType type) {
  std::vector<double> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = stored_element(data, i, type);
  return out;
}

// Each ScopedReferenceQuantizedKernels construction sets this to the product kernels that were
// active before it, and dense_below forwards through it.
const mx::kernels::KernelSet* kernels_below = nullptr;

// x in the order of its steps, as the kernels may have it paired.
std::vector<float> steps_in_order(const mx::kernels::QuantizedProduct& q) {
  std::vector<float> x(q.x, q.x + q.m * q.k);
  if (mx::kernels::pairs_steps(q)) {
    constexpr size_t kHalf = mx::kernels::kPairedSteps / 2;
    for (size_t i = 0; i < x.size(); ++i) {
      // Within each block of 2 * kHalf values, position j reads source position (j % 2) * kHalf +
      // j / 2, so positions 0, 1, 2, 3 read 0, kHalf, 1, kHalf + 1.
      const size_t block = i - i % (2 * kHalf), j = i % (2 * kHalf);
      x[i] = q.x[block + (j % 2) * kHalf + j / 2];
    }
  }
  return x;
}

// Has the kernel-table signature for quantised products and fills only columns n_begin to n_end of
// every row, ignoring the last two arguments. Each value is rounded to float and then written as
// the bits of the product's element type; any type other than float32 or bfloat16 is written as
// float16.
void reference_quantized(const mx::kernels::QuantizedProduct& q, size_t n_begin, size_t n_end, size_t, bool) {
  // Both layouts hold n * k codes, so each has n * k / group_size scales and biases.
  const size_t parameters = (q.transposed ? q.n * q.k : q.k * q.n) / q.group_size;
  // This reordered copy must outlive p, which points into it.
  const std::vector<float> x = steps_in_order(q);
  Packed p{q.m,
           q.n,
           q.k,
           q.bits,
           q.group_size,
           q.transposed,
           x.data(),
           q.w,
           storage_as_doubles(q.scales, parameters, q.type),
           storage_as_doubles(q.biases, parameters, q.type)};
  for (size_t m = 0; m < q.m; ++m) {
    for (size_t n = n_begin; n < n_end; ++n) {
      const float value = static_cast<float>(output(p, m, n));
      const size_t i = m * q.n + n;
      if (q.type == mx::kernels::ElementType::float32) {
        static_cast<float*>(q.out)[i] = value;
      } else if (q.type == mx::kernels::ElementType::bfloat16) {
        static_cast<uint16_t*>(q.out)[i] = mx::bfloat16_t(value).bits_;
      } else {
        static_cast<uint16_t*>(q.out)[i] = mx::float16_t(value).bits_;
      }
    }
  }
}

void dense_below(const mx::kernels::DenseProduct& p, size_t batch, size_t n_begin, size_t n_end) {
  kernels_below->dense(p, batch, n_begin, n_end);
}

}  // namespace

// w has shape (rows, words), and each word holds 32 / bits codes. Transposed weights have one row
// per output column, so k is the number of codes per row; otherwise there is one row per step. For
// example, w of shape (8, 16) at 4 bits holds 128 codes per row. x's leading dimensions are
// flattened into m = x.size() / k rows.
std::vector<double> quantized_reference(const mx::array& x, const mx::array& w, const mx::array& scales,
                                        const mx::array& biases, bool transposed, int group_size, int bits) {
  // The cast and the copy are evaluated so their raw data pointers can be read.
  mx::array xf = mx::astype(x, mx::float32), wc = mx::copy(w);
  mx::eval(xf, wc);
  const size_t rows = static_cast<size_t>(w.shape(0)), values = static_cast<size_t>(w.shape(1)) * 32 / bits;
  const size_t k = transposed ? values : rows, n = transposed ? rows : values;
  Packed p{
      xf.size() / k,     n, k, bits, group_size, transposed, xf.data<float>(), wc.data<uint32_t>(), as_doubles(scales),
      as_doubles(biases)};
  std::vector<double> out(p.m * n);
  for (size_t m = 0; m < p.m; ++m) {
    for (size_t j = 0; j < n; ++j) out[m * n + j] = output(p, m, j);
  }
  return out;
}

::testing::AssertionResult no_less_accurate(const mx::array& ours, const mx::array& mlx,
                                            const std::vector<double>& reference) {
  // A mismatch in type, shape or element count fails before any value is compared.
  if (ours.dtype() != mlx.dtype() || ours.shape() != mlx.shape() || ours.size() != reference.size()) {
    return ::testing::AssertionFailure() << "not the oracle's type and shape";
  }
  const std::vector<double> a = as_doubles(ours), b = as_doubles(mlx);
  double largest[2] = {0, 0}, squares[2] = {0, 0};
  for (size_t i = 0; i < a.size(); ++i) {
    // Where the reference is infinite or NaN, ours must equal it exactly, with NaN matching NaN.
    // The element is then left out of both error measures, and MLX's value there is not checked.
    if (!std::isfinite(reference[i])) {
      if (!(a[i] == reference[i] || (std::isnan(a[i]) && std::isnan(reference[i])))) {
        return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " instead of " << reference[i];
      }
      continue;
    }
    // Index 0 tracks ours and index 1 tracks MLX.
    const double d[2] = {std::fabs(a[i] - reference[i]), std::fabs(b[i] - reference[i])};
    for (int j = 0; j < 2; ++j) {
      if (!(d[j] <= largest[j])) largest[j] = d[j];  // a NaN stays
      squares[j] += d[j] * d[j];
    }
  }
  const double rms[2] = {std::sqrt(squares[0] / a.size()), std::sqrt(squares[1] / a.size())};
  // Ties pass, so a result identical to MLX's passes.
  if (largest[0] <= largest[1] && rms[0] <= rms[1]) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "largest error " << largest[0] << " (MLX " << largest[1] << "), rms "
                                       << rms[0] << " (MLX " << rms[1] << ")";
}

// Copies the active table and keeps its product kernels in kernels_below before replacing the
// products pointer. Dense products and the column step therefore still run the previous kernels,
// while quantised products go to reference_quantized.
ScopedReferenceQuantizedKernels::ScopedReferenceQuantizedKernels() : table_(mx::kernel_table()) {
  kernels_below = table_.products;
  products_ = {&dense_below, &reference_quantized, kernels_below->quantized_column_step};
  table_.products = &products_;
  mx::use_kernel_table(&table_);
}

ScopedReferenceQuantizedKernels::~ScopedReferenceQuantizedKernels() { mx::use_kernel_table(nullptr); }

}  // namespace mlx_test
