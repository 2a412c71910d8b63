// Matrix products. A few rows against a weight matrix, and every half-
// precision product, go to lib/mlx's own kernels (product_kernels.h);
// larger float products go to BLAS.

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "core/copy_collapsed.h"
#include "core/dispatch.h"
#include "core/fail.h"
#include "core/primitives.h"
#include "core/shape_arithmetic.h"
#include "cpu/blas_tasks.h"
#include "cpu/half_blocks.h"
#include "cpu/product_runner.h"

namespace mlx::core {

namespace {

// From this many rows on, BLAS's blocked float32 product beats streaming
// the weights once per product.
constexpr size_t kBlasRows = 16;

struct MatmulDims {
  size_t batch, m, n, k;
};

// The matrices an array holds, from its shape: an empty matrix is still one.
size_t batch_count(const array& x) {
  size_t n = 1;
  for (size_t i = 0; i + 2 < x.ndim(); ++i) {
    n *= static_cast<size_t>(x.shape()[i]);
  }
  return n;
}

MatmulDims matmul_dims(const array& a, const array& b, const array& out, const char* name) {
  if (a.ndim() < 2 || b.ndim() < 2 || out.ndim() < 2 || a.dtype() != b.dtype() || out.dtype() != a.dtype()) {
    fail(name, "Operands must be matrices of one dtype.");
  }
  MatmulDims d;
  d.m = a.shape(-2);
  d.k = a.shape(-1);
  d.n = b.shape(-1);
  if (static_cast<size_t>(b.shape(-2)) != d.k || static_cast<size_t>(out.shape(-2)) != d.m ||
      static_cast<size_t>(out.shape(-1)) != d.n) {
    fail(name, "Last dimensions of the operands " + shape_to_string(a.shape()) + " and " + shape_to_string(b.shape()) +
                   " do not multiply.");
  }
  d.batch = batch_count(out);
  size_t a_batch = batch_count(a), b_batch = batch_count(b);
  if ((a_batch != d.batch && a_batch != 1) || (b_batch != d.batch && b_batch != 1)) {
    fail(name, "Batch dimensions do not match.");
  }
  return d;
}

// How a product reads one operand: its memory may be a transposed view.
struct Operand {
  const array* source;
  std::optional<array> dense;  // a copy when the layout has no strided form
  bool transposed = false;
  size_t ld = 0;
  size_t batch_stride = 0;

  const char* data() const { return (dense ? *dense : *source).data<char>(); }
  Dtype dtype() const { return source->dtype(); }
};

// How the kernels read x where they can take it as it lies: rows or
// columns one element apart, and batch matrices one stride apart.
std::optional<Operand> strided_form(const array& x, size_t rows, size_t cols, size_t batch_count) {
  Operand op{&x, std::nullopt};
  const Strides& st = x.strides();
  size_t nd = x.ndim();
  int64_t s_row = st[nd - 2], s_col = st[nd - 1];
  size_t batch = x.size() / std::max<size_t>(rows * cols, 1);
  if (batch > 1) {
    // The batch axes must step as one axis; those of one element take no
    // step, whatever their stride.
    bool innermost = true;
    int64_t next = 0;  // the stride the next axis out must have
    for (size_t i = nd - 2; i-- > 0;) {
      if (x.shape()[i] == 1) {
        continue;
      }
      if (innermost) {
        if (st[i] < 0) {
          return std::nullopt;
        }
        op.batch_stride = static_cast<size_t>(st[i]);
        innermost = false;
      } else if (st[i] != next) {
        return std::nullopt;
      }
      next = st[i] * x.shape()[i];
    }
  }
  if (!(x.dtype() == float32 || x.dtype() == float64 || x.dtype() == complex64 || x.dtype() == float16 ||
        x.dtype() == bfloat16)) {
    return std::nullopt;
  }
  if ((s_col == 1 || cols == 1) && s_row >= static_cast<int64_t>(std::max<size_t>(cols, 1))) {
    op.ld = static_cast<size_t>(s_row);
  } else if ((s_row == 1 || rows == 1) && s_col >= static_cast<int64_t>(std::max<size_t>(rows, 1))) {
    op.transposed = true;
    op.ld = static_cast<size_t>(s_col);
  } else {
    return std::nullopt;
  }
  if (batch == 1 || batch_count == 1) {
    op.batch_stride = 0;
  }
  return op;
}

Operand strided_operand(const array& x, size_t rows, size_t cols, size_t batch_count) {
  if (std::optional<Operand> op = strided_form(x, rows, cols, batch_count)) {
    return *op;
  }
  // A floating operand is copied in its own axis order, which keeps a
  // transposed one transposed; integer operands, which only the plain
  // loops read, row-major.
  if (is_floating_point(x.dtype()) || x.dtype() == complex64) {
    array copy = dense_copy_following_layout(x);
    if (std::optional<Operand> op = strided_form(copy, rows, cols, batch_count)) {
      op->source = &x;
      op->dense = copy;
      return *op;
    }
  }
  Operand op{&x, std::nullopt};
  array d(x.shape(), x.dtype(), nullptr, {});
  d.set_view(x, 0, x.strides());
  d.make_row_contiguous();
  op.dense = d;
  op.ld = std::max<size_t>(cols, 1);
  size_t batch = x.size() / std::max<size_t>(rows * cols, 1);
  op.batch_stride = batch > 1 && batch_count > 1 ? rows * cols : 0;
  return op;
}

// ---- lib/mlx's kernels ----

kernels::ElementType element_type(Dtype t) {
  if (t == bfloat16) {
    return kernels::ElementType::bfloat16;
  }
  return t == float16 ? kernels::ElementType::float16 : kernels::ElementType::float32;
}

// Float memory for converted operands, kept for the next call.
float* scratch_floats(size_t count) { return rows_of_next_product(count); }

// The kernels read the rows as dense floats: a float32 operand that is
// already dense is read in place, anything else is converted.
const float* rows_as_floats(const Operand& x, size_t batch, size_t rows, size_t cols, size_t& batch_stride) {
  bool dense = x.ld == cols || rows <= 1;
  if (x.dtype() == float32 && !x.transposed && dense && (x.batch_stride == 0 || x.batch_stride == rows * cols)) {
    batch_stride = x.batch_stride;
    return reinterpret_cast<const float*>(x.data());
  }
  size_t batches = x.batch_stride == 0 ? 1 : batch;
  float* floats = scratch_floats(batches * rows * cols);
  batch_stride = x.batch_stride == 0 ? 0 : rows * cols;
  dispatch_float(x.dtype(), "matmul", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* base = reinterpret_cast<const T*>(x.data());
    float* out = floats;
    for (size_t b = 0; b < batches; ++b) {
      const T* src = base + b * x.batch_stride;
      for (size_t r = 0; r < rows; ++r, out += cols) {
        if constexpr (std::is_same_v<T, float> || is_half_v<T>) {
          if (!x.transposed) {
            widen(src + r * x.ld, out, cols);  // a row at a time, in vector form
            continue;
          }
        }
        for (size_t c = 0; c < cols; ++c) {
          out[c] = static_cast<float>(x.transposed ? src[c * x.ld + r] : src[r * x.ld + c]);
        }
      }
    }
  });
  return floats;
}

// A dense array's elements as floats, read in place when they are float32.
const float* dense_floats(const array& x) {
  if (x.dtype() == float32) {
    return x.data<float>();
  }
  float* floats = scratch_floats(x.size());
  dispatch_float(x.dtype(), "quantized_matmul", [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* src = x.data<T>();
    if constexpr (is_half_v<T>) {
      widen(src, floats, x.size());
    } else {
      for (size_t i = 0; i < x.size(); ++i) {
        floats[i] = static_cast<float>(src[i]);
      }
    }
  });
  return floats;
}

// x in the order pairs_steps asks for: count is a multiple of kPairedSteps.
const float* paired_steps(const float* x, size_t count) {
  float* out = scratch_floats(count);  // may be x itself
  for (size_t b = 0; b < count; b += kernels::kPairedSteps) {
    float block[kernels::kPairedSteps];
    std::memcpy(block, x + b, sizeof(block));
    for (size_t j = 0; j < kernels::kPairedSteps / 2; ++j) {
      out[b + j] = block[2 * j];
      out[b + kernels::kPairedSteps / 2 + j] = block[2 * j + 1];
    }
  }
  return out;
}

// bfloat16 x widened straight into that order: a pair of neighbours is one
// 32-bit word, whose halves are the two floats' top bits.
const float* paired_steps(const bfloat16_t* x, size_t count) {
  static_assert(std::endian::native == std::endian::little, "the first of a pair is a word's low half");
  float* out = scratch_floats(count);
  for (size_t b = 0; b < count; b += kernels::kPairedSteps) {
    for (size_t j = 0; j < kernels::kPairedSteps / 2; ++j) {
      uint32_t word;
      std::memcpy(&word, x + b + 2 * j, sizeof(word));
      out[b + j] = std::bit_cast<float>(word << 16);
      out[b + kernels::kPairedSteps / 2 + j] = std::bit_cast<float>(word & 0xFFFF0000u);
    }
  }
  return out;
}

void product_kernels(const Operand& a, const Operand& b, array& out, const MatmulDims& d, float alpha, float beta) {
  kernels::DenseProduct p{};
  p.type = element_type(out.dtype());
  p.batch = d.batch;
  p.m = d.m;
  p.n = d.n;
  p.k = d.k;
  p.x = rows_as_floats(a, d.batch, d.m, d.k, p.x_batch_stride);
  p.w = b.data();
  p.w_batch_stride = b.batch_stride;
  p.ld = b.ld;
  p.transposed = b.transposed;
  p.out = out.data<char>();
  p.alpha = alpha;
  p.beta = beta;
  run_product(p);
}

// ---- BLAS and the plain loops ----

// Rows [row, row + rows) and columns [col, col + cols) of product i, on
// the calling thread.
void blas_gemm_block(const Operand& a, const Operand& b, array& out, const MatmulDims& d, float alpha, float beta,
                     size_t i, size_t row, size_t rows, size_t col, size_t cols) {
  int m = static_cast<int>(rows), n = static_cast<int>(cols), k = static_cast<int>(d.k);
  int lda = static_cast<int>(a.ld), ldb = static_cast<int>(b.ld), ldc = static_cast<int>(d.n);
  auto ta = a.transposed ? CblasTrans : CblasNoTrans;
  auto tb = b.transposed ? CblasTrans : CblasNoTrans;
  // The block's first element in each operand.
  const size_t a_at = i * a.batch_stride + row * (a.transposed ? 1 : a.ld);
  const size_t b_at = i * b.batch_stride + col * (b.transposed ? b.ld : 1);
  const size_t out_at = (i * d.m + row) * d.n + col;
  if (out.dtype() == float32 && d.n == 1) {
    // A matrix times a vector: gemm would pack the whole matrix.
    int incy = b.transposed ? 1 : ldb;
    cblas_sgemv(CblasRowMajor, ta, a.transposed ? k : m, a.transposed ? m : k, alpha,
                reinterpret_cast<const float*>(a.data()) + a_at, lda, reinterpret_cast<const float*>(b.data()) + b_at,
                incy, beta, out.data<float>() + out_at, 1);
  } else if (out.dtype() == float32) {
    cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, alpha, reinterpret_cast<const float*>(a.data()) + a_at, lda,
                reinterpret_cast<const float*>(b.data()) + b_at, ldb, beta, out.data<float>() + out_at, ldc);
  } else if (out.dtype() == float64) {
    cblas_dgemm(CblasRowMajor, ta, tb, m, n, k, alpha, reinterpret_cast<const double*>(a.data()) + a_at, lda,
                reinterpret_cast<const double*>(b.data()) + b_at, ldb, beta, out.data<double>() + out_at, ldc);
  } else {
    complex64_t ca(alpha), cb(beta);
    cblas_cgemm(CblasRowMajor, ta, tb, m, n, k, &ca, reinterpret_cast<const complex64_t*>(a.data()) + a_at, lda,
                reinterpret_cast<const complex64_t*>(b.data()) + b_at, ldb, &cb, out.data<complex64_t>() + out_at, ldc);
  }
}

// Split across the pool: each task packs the whole of one operand for
// BLAS and its own part of the other, so the tasks split the output along
// the larger operand, the rows of every product or the columns of one.
void blas_gemm(const Operand& a, const Operand& b, array& out, const MatmulDims& d, float alpha, float beta,
               const char* name) {
  const Dtype t = out.dtype();
  if (t != float32 && t != float64 && t != complex64) {
    fail(name, "Unsupported dtype " + dtype_to_string(t) + ".");
  }
  if (d.batch == 1 && d.n > d.m) {
    split_blas_blocks(d.n, blas_block_tasks(d.n, d.m * d.k), [&](size_t, size_t c0, size_t c1) {
      blas_gemm_block(a, b, out, d, alpha, beta, 0, 0, d.m, c0, c1 - c0);
    });
    return;
  }
  const size_t rows = d.batch * d.m;
  split_blas_blocks(rows, blas_block_tasks(rows, d.n * d.k), [&](size_t, size_t r0, size_t r1) {
    for (size_t r = r0; r < r1;) {
      const size_t i = r / d.m, row = r % d.m, count = std::min(d.m - row, r1 - r);
      blas_gemm_block(a, b, out, d, alpha, beta, i, row, count, 0, d.n);
      r += count;
    }
  });
}

// Integer operands always come dense.
void integer_gemm(const Operand& a, const Operand& b, array& out, const MatmulDims& d, float alpha, float beta,
                  const char* name) {
  const array& ad = *a.dense;
  const array& bd = *b.dense;
  dispatch_integer(out.dtype(), name, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if constexpr (std::is_same_v<T, bool>) {
      fail(name, "Matmul of bool arrays is not supported.");
    } else {
      using W = std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>;
      for (size_t bi = 0; bi < d.batch; ++bi) {
        const T* x = ad.data<T>() + bi * a.batch_stride;
        const T* y = bd.data<T>() + bi * b.batch_stride;
        T* o = out.data<T>() + bi * d.m * d.n;
        for (size_t r = 0; r < d.m; ++r) {
          for (size_t c = 0; c < d.n; ++c) {
            uint64_t acc = 0;
            for (size_t j = 0; j < d.k; ++j) {
              acc += static_cast<uint64_t>(static_cast<W>(x[r * d.k + j])) *
                     static_cast<uint64_t>(static_cast<W>(y[j * d.n + c]));
            }
            o[r * d.n + c] = static_cast<T>(static_cast<T>(acc) * static_cast<T>(alpha) +
                                            static_cast<T>(static_cast<double>(o[r * d.n + c]) * beta));
          }
        }
      }
    }
  });
}

// Grouped-query attention multiplies several query matrices by one key or
// value matrix, broadcast along the innermost batch axis. Where the left
// matrices along that axis lie one after another at their row stride, they
// are the rows of one taller matrix: the product then reads the right
// matrix once, where a dense copy of the broadcast would repeat it.
struct FoldedRows {
  array a, b;
  MatmulDims d;
};

array without_axis(const array& x, size_t axis) {
  Shape shape = x.shape();
  Strides strides = x.strides();
  shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
  strides.erase(strides.begin() + static_cast<std::ptrdiff_t>(axis));
  array v(shape, x.dtype(), nullptr, {});
  v.set_view(x, 0, std::move(strides));
  return v;
}

std::optional<FoldedRows> fold_broadcast_rows(const array& a, const array& b, const MatmulDims& d) {
  const size_t nd = a.ndim();
  if (nd < 3 || b.ndim() != nd || d.m == 0) {
    return std::nullopt;
  }
  const size_t axis = nd - 3;
  const auto extent = static_cast<size_t>(a.shape(static_cast<int>(axis)));
  if (extent <= 1 || static_cast<size_t>(b.shape(static_cast<int>(axis))) != extent || b.strides()[axis] != 0) {
    return std::nullopt;
  }
  // One row: the matrices' own row stride never steps.
  const int64_t row_stride = d.m == 1 ? a.strides()[axis] : a.strides()[nd - 2];
  if (a.strides()[axis] != static_cast<int64_t>(d.m) * row_stride) {
    return std::nullopt;
  }
  array folded_a = without_axis(a, axis);
  Shape shape = folded_a.shape();
  Strides strides = folded_a.strides();
  shape[nd - 3] = static_cast<int>(extent * d.m);
  strides[nd - 3] = row_stride;
  array rows(shape, a.dtype(), nullptr, {});
  rows.set_view(a, 0, std::move(strides));
  return FoldedRows{rows, without_axis(b, axis), MatmulDims{d.batch / extent, extent * d.m, d.n, d.k}};
}

// out = alpha * a @ b + beta * out, over every batch; with beta 0 the
// old contents of out are not read.
void gemm(const array& a_in, const array& b_in, array& out, const MatmulDims& d, float alpha, float beta,
          const char* name) {
  Dtype t = out.dtype();
  if (out.size() == 0) {
    return;
  }
  if (d.k == 0) {
    dispatch_real(t, name, [&](auto tag) {
      using T = typename decltype(tag)::type;
      T* o = out.data<T>();
      for (size_t i = 0; i < out.size(); ++i) {
        o[i] = beta == 0.0f ? T(0) : static_cast<T>(compute_t<T>(o[i]) * compute_t<T>(beta));
      }
    });
    return;
  }
  if (std::optional<FoldedRows> folded = fold_broadcast_rows(a_in, b_in, d)) {
    gemm(folded->a, folded->b, out, folded->d, alpha, beta, name);
    return;
  }
  Operand a = strided_operand(a_in, d.m, d.k, d.batch), b = strided_operand(b_in, d.k, d.n, d.batch);
  // BLAS leaves the product out when alpha is 0; so does float32 here.
  if (t == float16 || t == bfloat16 || (t == float32 && d.m < kBlasRows && alpha != 0.0f)) {
    product_kernels(a, b, out, d, alpha, beta);
  } else if (is_floating_point(t) || t == complex64) {
    blas_gemm(a, b, out, d, alpha, beta, name);
  } else {
    integer_gemm(a, b, out, d, alpha, beta, name);
  }
}

Shape matmul_shape(const Shape& a, const Shape& b) {
  Shape s = a.size() >= b.size() ? a : b;
  s[s.size() - 2] = a[a.size() - 2];
  s[s.size() - 1] = b[b.size() - 1];
  return s;
}

// ---- quantised products ----

[[noreturn]] void quantized_fail(const std::string& what) { throw std::invalid_argument(what); }

std::string bool_text(bool b) { return b ? "true" : "false"; }

// The weights of x @ w.T, w [n, k] dense: the right operand's rows are
// its output columns.
bool prefetch_transposed_weights(const array* b) {
  if (b == nullptr || !b->is_available() || b->ndim() != 2 || b->size() == 0 ||
      (b->dtype() != float32 && b->dtype() != bfloat16 && b->dtype() != float16)) {
    return false;
  }
  const Strides& st = b->strides();
  if (st[0] != 1 || st[1] != b->shape(0)) {
    return false;
  }
  prefetch_dense_rows({b->data<char>(), static_cast<size_t>(b->shape(0)) * b->itemsize()},
                      static_cast<size_t>(b->shape(1)));
  return true;
}

}  // namespace

bool Matmul::prefetch_weights(const std::vector<const array*>& inputs) const {
  return inputs.size() == 2 && prefetch_transposed_weights(inputs[1]);
}

bool AddMM::prefetch_weights(const std::vector<const array*>& inputs) const {
  return inputs.size() == 3 && prefetch_transposed_weights(inputs[1]);
}

void Matmul::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  array& out = outputs[0];
  MatmulDims d = matmul_dims(inputs.at(0), inputs.at(1), out, name());
  allocate(out);
  gemm(inputs[0], inputs[1], out, d, 1.0f, 0.0f, name());
}

std::vector<Shape> Matmul::output_shapes(const std::vector<array>& inputs) const {
  return {matmul_shape(inputs[0].shape(), inputs[1].shape())};
}

void AddMM::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  array& out = outputs[0];
  const array& c = inputs.at(2);
  MatmulDims d = matmul_dims(inputs.at(0), inputs.at(1), out, name());
  if (c.dtype() != out.dtype() || (c.size() != out.size() && c.size() != 1)) {
    fail(name(), "The addend does not match the output.");
  }
  allocate(out);
  if (c.size() == out.size()) {
    // The addend comes broadcast from a bias row; the factors as they lie.
    const array dense_c = dense_version(c);
    std::memcpy(out.data<char>(), dense_c.data<char>(), out.nbytes());
  } else {
    dispatch_bytes(out.itemsize(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      std::fill(out.data<T>(), out.data<T>() + out.size(), *c.data<T>());
    });
  }
  gemm(inputs[0], inputs[1], out, d, alpha_, beta_, name());
}

std::vector<Shape> AddMM::output_shapes(const std::vector<array>& inputs) const {
  return {matmul_shape(inputs[0].shape(), inputs[1].shape())};
}

// The checks and messages of MLX's quantized_matmul, in its order; the
// weights, scales and biases must also agree in rows, which MLX leaves to
// chance.
std::vector<Shape> QuantizedMatmul::output_shapes(const std::vector<array>& inputs) const {
  const std::string where = "[quantized_matmul] ";
  if (inputs.size() != 4) {
    quantized_fail(where + "Biases must be provided for affine quantization.");
  }
  const array& x = inputs[0];
  const array& w = inputs[1];
  const array& scales = inputs[2];
  const array& biases = inputs[3];
  if (w.dtype() != uint32) {
    quantized_fail(where + "The weight matrix should be uint32 but received " + dtype_to_string(w.dtype()));
  }
  if (scales.shape() != biases.shape()) {
    quantized_fail(where + "Scales and biases should have the same shape. Received scales with shape " +
                   shape_to_string(scales.shape()) + " and biases with " + shape_to_string(biases.shape()));
  }
  if (w.ndim() < 2 || scales.ndim() != w.ndim()) {
    quantized_fail(where + "Weight and scales should have the same batch shape. Received weight with shape " +
                   shape_to_string(w.shape()) + ", scales with " + shape_to_string(scales.shape()) + ".");
  }
  if (w.ndim() > 2) {
    quantized_fail(where + "Batched weight matrices are not supported.");
  }
  if (x.ndim() == 0) {
    quantized_fail(where + "Got 0 dimension input. Inputs must have at least one dimension.");
  }
  if (is_complex(x.dtype())) {
    quantized_fail(where + "Only real floating types are supported but x.dtype() == " + dtype_to_string(x.dtype()) +
                   ".");
  }
  if (!is_floating_point(scales.dtype()) || !is_floating_point(biases.dtype())) {
    quantized_fail(where + "Only real floating types are supported but scales.dtype() == " +
                   dtype_to_string(scales.dtype()) + " and biases.dtype() == " + dtype_to_string(biases.dtype()) + ".");
  }
  int64_t values_per_row = bits_ > 0 ? int64_t{w.shape(1)} * 32 / bits_ : -1;
  if (values_per_row != int64_t{scales.shape(1)} * group_size_ || scales.shape(0) != w.shape(0)) {
    quantized_fail(where +
                   "The shapes of the weight and scales are incompatible based on bits and group_size. w.shape() == " +
                   shape_to_string(w.shape()) + " and scales.shape() == " + shape_to_string(scales.shape()) +
                   " with group_size=" + std::to_string(group_size_) + " and bits=" + std::to_string(bits_));
  }
  int64_t k = transpose_ ? values_per_row : w.shape(0);
  int64_t n = transpose_ ? w.shape(0) : values_per_row;
  if (x.shape(-1) != k) {
    quantized_fail(where + "Last dimension of first input with shape (..., " + std::to_string(x.shape(-1)) +
                   ") does not match the expanded quantized matrix (" + std::to_string(k) + ", " + std::to_string(n) +
                   ") computed from shape " + shape_to_string(w.shape()) +
                   " with group_size=" + std::to_string(group_size_) + ", bits=" + std::to_string(bits_) +
                   " and transpose=" + bool_text(transpose_));
  }
  if (group_size_ != 32 && group_size_ != 64 && group_size_ != 128) {
    quantized_fail("Quantization group size must be 32, 64 or 128.");
  }
  if (bits_ != 2 && bits_ != 3 && bits_ != 4 && bits_ != 5 && bits_ != 6 && bits_ != 8) {
    quantized_fail("Quantization bits must be 2, 3, 4, 6 or 8.");
  }
  Shape out = x.shape();
  out.back() = static_cast<ShapeElem>(n);
  return {out};
}

bool QuantizedMatmul::prefetch_weights(const std::vector<const array*>& inputs) const {
  if (!transpose_ || inputs.size() != 4) {
    return false;
  }
  for (size_t i = 1; i < 4; ++i) {
    if (inputs[i] == nullptr || !inputs[i]->is_available() || inputs[i]->ndim() != 2 ||
        !inputs[i]->is_row_contiguous() || inputs[i]->shape(0) != inputs[1]->shape(0)) {
      return false;
    }
  }
  auto rows = [](const array* a) {
    return WeightRows{a->data<char>(), static_cast<size_t>(a->shape(1)) * a->itemsize()};
  };
  prefetch_quantized_rows(rows(inputs[1]), rows(inputs[2]), rows(inputs[3]), static_cast<size_t>(inputs[1]->shape(0)));
  return true;
}

void QuantizedMatmul::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  if (mode_ != 0) {
    throw std::runtime_error("[QuantizedMatmul] Only affine quantization is implemented.");
  }
  array& out = outputs[0];
  Shape shape = output_shapes(inputs)[0];
  const array& x = inputs[0];
  const array& w = inputs[1];
  const array& scales = inputs[2];
  const array& biases = inputs[3];
  Dtype t = x.dtype();
  if ((t != float32 && t != float16 && t != bfloat16) || scales.dtype() != t || biases.dtype() != t ||
      out.dtype() != t) {
    fail(name(), "only floating types are supported");
  }
  if (shape != out.shape()) {
    fail(name(), "Output shape does not match the operands.");
  }
  allocate(out);
  kernels::QuantizedProduct p{};
  p.type = element_type(t);
  if (out.size() == 0) {
    return;
  }
  p.k = x.shape(-1);
  p.n = out.shape(-1);
  p.m = out.size() / p.n;
  p.bits = bits_;
  p.group_size = group_size_;
  p.transposed = transpose_;
  if (!kernels::pairs_steps(p)) {
    p.x = dense_floats(x);
  } else if (t == bfloat16) {
    p.x = paired_steps(x.data<bfloat16_t>(), x.size());
  } else {
    p.x = paired_steps(dense_floats(x), x.size());
  }
  p.w = w.data<uint32_t>();
  p.scales = scales.data<char>();
  p.biases = biases.data<char>();
  p.out = out.data<char>();
  run_product(p);
}

}  // namespace mlx::core
