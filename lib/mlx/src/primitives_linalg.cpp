/*
 * Implements matrix products on the CPU: plain and batched matmul, AddMM (alpha * a @ b + beta *
 * c) and affine quantized matmul. matmul_dims checks the shapes and derives batch, m, n and k.
 * blas_operand describes how BLAS can read each operand in place and makes a dense copy when it
 * cannot. gemm then uses sgemv for float32 vector products, sgemm, dgemm or cgemm for float32,
 * float64 and complex64, sgemm over float32 copies for half types, and a plain loop for integers.
 * Callers fill out first, because gemm scales what is already there by beta.
 */
#include <cblas.h>

#include <cstring>
#include <optional>

#include "dispatch.h"
#include "kernels.h"
#include "primitives.h"

namespace mlx::core {

namespace {

// Throws invalid_argument with the primitive's name in brackets.
[[noreturn]] void fail(const char* name, const std::string& what) {
  throw std::invalid_argument(std::string("[") + name + "] " + what);
}

// batch counts the output matrices, and m, n and k are the sizes of each product.
struct MatmulDims {
  size_t batch, m, n, k;
};

// The batch is read from out, and each operand must either match it or be a single matrix shared
// by every batch. For example, a (4, 2, 3), b (3, 5) and out (4, 2, 5) give m 2, k 3, n 5 and
// batch 4, with a_batch 4 and b_batch 1.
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
    fail(name, "Last dimensions of the operands " + shape_to_string(a.shape()) + " and " +
                   shape_to_string(b.shape()) + " do not multiply.");
  }
  d.batch = out.size() / std::max<size_t>(d.m * d.n, 1);
  // An empty output has nothing to compute, so no batch is looped over.
  if (d.m * d.n == 0) {
    d.batch = 0;
  }
  size_t a_batch = a.size() / std::max<size_t>(d.m * d.k, 1);
  size_t b_batch = b.size() / std::max<size_t>(d.k * d.n, 1);
  if ((a_batch != d.batch && a_batch != 1) || (b_batch != d.batch && b_batch != 1)) {
    fail(name, "Batch dimensions do not match.");
  }
  return d;
}

// How BLAS reads one operand: its memory may be a transposed view.
struct Operand {
  // The array as given, which is read directly when BLAS can use its layout.
  const array* source;
  std::optional<array> dense;  // a copy when the layout has no BLAS form
  // True when the matrix is stored column-major, so BLAS is told to transpose it.
  bool transposed = false;
  // Leading dimension that BLAS steps by between stored rows.
  int ld = 0;
  // Number of elements between consecutive batch matrices; 0 reuses one matrix for every batch.
  size_t batch_stride = 0;

  const char* data() const { return (dense ? *dense : *source).data<char>(); }
};

// The operand is read in place when its last two axes are row-major (column stride 1, row stride
// at least cols) or column-major, and its batch axes collapse to one stride. A (3, 4) view with
// strides (1, 3), for example, is column-major, so it is read transposed with ld 3. In any other
// case, and for dtypes BLAS is not called with, a row-contiguous copy is made.
Operand blas_operand(const array& x, size_t rows, size_t cols, size_t batch_count) {
  Operand op{&x, std::nullopt};
  const Strides& st = x.strides();
  size_t nd = x.ndim();
  int64_t s_row = st[nd - 2], s_col = st[nd - 1];
  bool batch_ok = true;
  size_t batch = x.size() / std::max<size_t>(rows * cols, 1);
  if (batch > 1) {
    // Each batch axis must step exactly over the next one, or have length 1, so that the batch
    // index maps to a multiple of the last batch axis's stride.
    for (size_t i = 0; i + 3 < nd; ++i) {
      batch_ok = batch_ok && (x.shape()[i + 1] == 1 || st[i] == st[i + 1] * x.shape()[i + 1]);
    }
    op.batch_stride = static_cast<size_t>(st[nd - 3]);
    batch_ok = batch_ok && st[nd - 3] >= 0;
  }
  bool dtype_ok = x.dtype() == float32 || x.dtype() == float64 || x.dtype() == complex64;
  if (dtype_ok && batch_ok && (s_col == 1 || cols == 1) && s_row >= static_cast<int64_t>(std::max<size_t>(cols, 1))) {
    op.ld = static_cast<int>(s_row);
  } else if (dtype_ok && batch_ok && (s_row == 1 || rows == 1) &&
             s_col >= static_cast<int64_t>(std::max<size_t>(rows, 1))) {
    op.transposed = true;
    op.ld = static_cast<int>(s_col);
  } else {
    array d(x.shape(), x.dtype(), nullptr, {});
    d.set_view(x, 0, x.strides());
    d.make_row_contiguous();
    op.dense = d;
    op.ld = static_cast<int>(std::max<size_t>(cols, 1));
    op.batch_stride = batch > 1 ? rows * cols : 0;
  }
  // A single matrix is shared by every output batch, so its stride drops to 0.
  if (batch == 1 || batch_count == 1) {
    op.batch_stride = 0;
  }
  return op;
}

// out = alpha * a @ b + beta * out, over every batch.
void gemm(const array& a_in, const array& b_in, array& out, const MatmulDims& d, float alpha, float beta,
          const char* name) {
  int m = static_cast<int>(d.m), n = static_cast<int>(d.n), k = static_cast<int>(d.k);
  // With k 0 the product is an empty sum, so out becomes beta * out and alpha has no effect.
  if (d.k == 0) {
    dispatch_real(out.dtype(), name, [&](auto tag) {
      using T = typename decltype(tag)::type;
      T* o = out.data<T>();
      for (size_t i = 0; i < out.size(); ++i) {
        o[i] = static_cast<T>(compute_t<T>(o[i]) * compute_t<T>(beta));
      }
    });
    return;
  }
  Operand a = blas_operand(a_in, d.m, d.k, d.batch), b = blas_operand(b_in, d.k, d.n, d.batch);
  auto ta = a.transposed ? CblasTrans : CblasNoTrans;
  auto tb = b.transposed ? CblasTrans : CblasNoTrans;
  if (out.dtype() == float32 && (d.m == 1 || d.n == 1)) {
    // Vector products: gemm would pack the whole matrix on every call.
    for (size_t i = 0; i < d.batch; ++i) {
      const float* x = reinterpret_cast<const float*>(a.data()) + i * a.batch_stride;
      const float* y = reinterpret_cast<const float*>(b.data()) + i * b.batch_stride;
      float* o = out.data<float>() + i * d.m * d.n;
      if (d.m == 1) {
        // a is a 1 x k row: it is contiguous unless stored column-major, in which case its
        // elements sit ld apart.
        int incx = a.transposed ? a.ld : 1;
        // The output row is b^T x. A row-major b (k x n) is passed with a transpose, while a
        // column-major b is already n x k in memory.
        cblas_sgemv(CblasRowMajor, b.transposed ? CblasNoTrans : CblasTrans, b.transposed ? n : k, b.transposed ? k : n,
                    alpha, y, b.ld, x, incx, beta, o, 1);
      } else {
        // b is a k x 1 column: its elements are ld apart when it is row-major and contiguous when
        // it is stored column-major.
        int incy = b.transposed ? 1 : b.ld;
        cblas_sgemv(CblasRowMajor, a.transposed ? CblasTrans : CblasNoTrans, a.transposed ? k : m, a.transposed ? m : k,
                    alpha, x, a.ld, y, incy, beta, o, 1);
      }
    }
    return;
  }
  if (out.dtype() == float32) {
    for (size_t i = 0; i < d.batch; ++i) {
      // ldc is n because out is dense, with one m x n matrix per batch.
      cblas_sgemm(CblasRowMajor, ta, tb, m, n, k, alpha, reinterpret_cast<const float*>(a.data()) + i * a.batch_stride,
                  a.ld, reinterpret_cast<const float*>(b.data()) + i * b.batch_stride, b.ld, beta,
                  out.data<float>() + i * d.m * d.n, n);
    }
    return;
  }
  if (out.dtype() == float64) {
    for (size_t i = 0; i < d.batch; ++i) {
      cblas_dgemm(CblasRowMajor, ta, tb, m, n, k, alpha, reinterpret_cast<const double*>(a.data()) + i * a.batch_stride,
                  a.ld, reinterpret_cast<const double*>(b.data()) + i * b.batch_stride, b.ld, beta,
                  out.data<double>() + i * d.m * d.n, n);
    }
    return;
  }
  if (out.dtype() == complex64) {
    complex64_t ca(alpha), cb(beta);
    for (size_t i = 0; i < d.batch; ++i) {
      cblas_cgemm(CblasRowMajor, ta, tb, m, n, k, &ca,
                  reinterpret_cast<const complex64_t*>(a.data()) + i * a.batch_stride, a.ld,
                  reinterpret_cast<const complex64_t*>(b.data()) + i * b.batch_stride, b.ld, &cb,
                  out.data<complex64_t>() + i * d.m * d.n, n);
    }
    return;
  }
  // Other dtypes always come dense.
  const array& ad = *a.dense;
  const array& bd = *b.dense;
  if (out.dtype() == float16 || out.dtype() == bfloat16) {
    // Half types go through dense float32 copies of both operands and of out, so the leading
    // dimensions are k and n; the result is rounded back to out's dtype.
    std::vector<float> av = to_floats(ad, name), bv = to_floats(bd, name), ov = to_floats(out, name);
    for (size_t i = 0; i < d.batch; ++i) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, alpha, av.data() + i * a.batch_stride, k,
                  bv.data() + i * b.batch_stride, n, beta, ov.data() + i * d.m * d.n, n);
    }
    store_floats(out, ov.data(), name);
    return;
  }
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
            // alpha is cast to T before it scales the sum, while beta scales the existing value in
            // double.
            o[r * d.n + c] = static_cast<T>(static_cast<T>(acc) * static_cast<T>(alpha) +
                                            static_cast<T>(static_cast<double>(o[r * d.n + c]) * beta));
          }
        }
      }
    }
  });
}

// The leading axes come from whichever operand has more dimensions, a on a tie; the last two are
// a's rows and b's columns.
Shape matmul_shape(const Shape& a, const Shape& b) {
  Shape s = a.size() >= b.size() ? a : b;
  s[s.size() - 2] = a[a.size() - 2];
  s[s.size() - 1] = b[b.size() - 1];
  return s;
}

}  // namespace

void Matmul::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  array& out = outputs[0];
  MatmulDims d = matmul_dims(inputs.at(0), inputs.at(1), out, name());
  // gemm reads out in its k 0 and integer paths, so out starts zeroed; beta 0 then leaves only the
  // product.
  allocate(out);
  std::memset(out.data<char>(), 0, out.nbytes());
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
  // A full-size addend is copied byte for byte. A one-element addend is repeated over out as raw
  // items of out's item size.
  if (c.size() == out.size()) {
    std::memcpy(out.data<char>(), c.data<char>(), out.nbytes());
  } else {
    dispatch_bytes(out.itemsize(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      std::fill(out.data<T>(), out.data<T>() + out.size(), *c.data<T>());
    });
  }
  // gemm scales this copy of c by beta and adds alpha times the product.
  gemm(inputs[0], inputs[1], out, d, alpha_, beta_, name());
}

std::vector<Shape> AddMM::output_shapes(const std::vector<array>& inputs) const {
  return {matmul_shape(inputs[0].shape(), inputs[1].shape())};
}

void QuantizedMatmul::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  // mode_ 0 is affine, and its four inputs are x, the packed weights, the scales and the biases.
  if (mode_ != 0 || inputs.size() < 4) {
    throw std::runtime_error("[QuantizedMatmul] Only affine quantization is implemented.");
  }
  const array& x = inputs[0];
  const array& w = inputs[1];
  const array& scales = inputs[2];
  const array& biases = inputs[3];
  array& out = outputs[0];
  if (w.dtype() != uint32 || w.ndim() != 2 || x.ndim() < 1 || !is_floating_point(x.dtype()) ||
      scales.dtype() != x.dtype() || biases.dtype() != x.dtype() || out.dtype() != x.dtype() ||
      (bits_ != 2 && bits_ != 4 && bits_ != 8) || group_size_ <= 0) {
    fail(name(), "Unsupported operands.");
  }
  // Each uint32 packs 32 / bits values. With 4 bits, w (64, 8) holds 64 columns, and column c sits
  // at bit (c % 8) * 4 of word c / 8.
  size_t per_word = 32 / bits_;
  size_t rows = w.shape(0), packed = w.shape(1);
  size_t cols = packed * per_word;
  // There is one scale and one bias for each run of group_size consecutive columns in a row, so 64
  // columns with group_size 32 need scales of shape (64, 2).
  if (scales.shape() != Shape{static_cast<int>(rows), static_cast<int>(cols / group_size_)} ||
      biases.shape() != scales.shape() || cols % group_size_ != 0) {
    fail(name(), "Scales and biases do not match the weights.");
  }
  // Dequantize to a float matrix laid out as (K, N) for the product.
  size_t K = transpose_ ? cols : rows;
  size_t N = transpose_ ? rows : cols;
  if (static_cast<size_t>(x.shape(-1)) != K || static_cast<size_t>(out.shape(-1)) != N ||
      out.size() / std::max<size_t>(N, 1) != x.size() / std::max<size_t>(K, 1)) {
    fail(name(), "Operand shapes do not multiply.");
  }
  std::vector<float> sv = to_floats(scales, name()), bv = to_floats(biases, name()), xv = to_floats(x, name());
  std::vector<float> wf(K * N);
  const uint32_t* wp = w.data<uint32_t>();
  uint32_t mask = (1u << bits_) - 1u;
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < cols; ++c) {
      uint32_t q = (wp[r * packed + c / per_word] >> ((c % per_word) * bits_)) & mask;
      size_t g = r * (cols / group_size_) + c / group_size_;
      // Affine dequantization: the value is scale * q + bias for the element's group.
      float v = sv[g] * static_cast<float>(q) + bv[g];
      if (transpose_) {
        wf[c * N + r] = v;
      } else {
        wf[r * N + c] = v;
      }
    }
  }
  // M counts the rows of x after all its leading axes are flattened.
  size_t M = x.size() / std::max<size_t>(K, 1);
  std::vector<float> of(M * N, 0.0f);
  // An empty product skips BLAS, and the output stays zero.
  if (M * N * K > 0) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(M), static_cast<int>(N),
                static_cast<int>(K), 1.0f, xv.data(), static_cast<int>(K), wf.data(), static_cast<int>(N), 0.0f,
                of.data(), static_cast<int>(N));
  }
  store_floats(out, of.data(), name());
}

}  // namespace mlx::core
