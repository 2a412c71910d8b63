#pragma once

// Matrix products of a few rows against a weight matrix, the shapes a
// model step spends its time in. Products with weights stored [k, n] keep
// one float accumulator an output that adds its products in ascending k,
// as MLX's CPU backend does, so half-precision results match it bit for
// bit; those kernels are vectorised across outputs, never across k, to
// keep that order. Weights stored [n, k] sum along k in partial sums: their
// results need only come within rounding of MLX's, and no farther from the
// exact sum than MLX's are. Quantised products sum in float along k and
// round once (quantized_kernels_impl.h). Every kernel exists in a portable
// form, an AVX2 form and an AVX-512 form; the dense ones give the same bits
// on all.
//
// A kernel computes the output columns [n_begin, n_end) of one product;
// callers split the columns across threads. Column ranges start at
// multiples of kDenseColumnStep for dense products and of the set's
// quantized_column_step for quantised ones.
//
// A quantised kernel is told what its thread reads next: the columns from
// n_end to ahead_end, whose weights it asks for while it works, and whether
// the call before asked for its own (rows_asked).

#include <cstddef>
#include <cstdint>

namespace mlx::core::kernels {

enum class ElementType : uint8_t { float32, bfloat16, float16 };

constexpr size_t kDenseColumnStep = 32;

// out[b][m][n] = T(alpha * sum_k x[b][m][k] * w[b](k, n) + beta * out[b][m][n]);
// with beta 0, out is only written.
struct DenseProduct {
  ElementType type;
  size_t batch, m, n, k;
  const float* x;  // [m, k] per batch element, rows k apart
  size_t x_batch_stride;
  const void* w;  // w(k, n) at w[k * ld + n], or w[n * ld + k] when transposed
  size_t w_batch_stride, ld;
  bool transposed;
  void* out;  // dense [batch, m, n]
  float alpha, beta;
};

// out[m][n] = sum_k x[m][k] * w(k, n) with affine-quantised weights:
// w(k, n) = scale * q + bias, summed in float and rounded once to T.
// The packed rows hold each value's bits in ascending order, little-endian.
struct QuantizedProduct {
  ElementType type;
  size_t m, n, k;
  int bits, group_size;  // 2, 3, 4, 5, 6 or 8; 32, 64 or 128
  bool transposed;       // w is [n, k * bits / 32] when true, [k, n * bits / 32] otherwise
  // [m, k]; with 4-bit weights stored [n, k], each 32 steps of a row as
  // their 16 even steps, then their 16 odd ones (paired_steps).
  const float* x;
  const uint32_t* w;
  const void* scales;  // [rows of w, values per row / group_size], type T
  const void* biases;
  void* out;  // [m, n]
};

// Each 32 steps of x as their 16 even ones, then their 16 odd ones, as
// the two halves of the bytes of 4-bit weights meet them.
constexpr size_t kPairedSteps = 32;
inline bool pairs_steps(const QuantizedProduct& p) { return p.bits == 4 && p.transposed; }

struct KernelSet {
  void (*dense)(const DenseProduct& p, size_t batch, size_t n_begin, size_t n_end);
  void (*quantized)(const QuantizedProduct& p, size_t n_begin, size_t n_end, size_t ahead_end, bool rows_asked);
  size_t quantized_column_step;
};

extern const KernelSet portable_kernels;
#if defined(__x86_64__)
extern const KernelSet avx2_kernels;    // needs AVX2, FMA and F16C
extern const KernelSet avx512_kernels;  // needs AVX-512 F, BW, DQ and VL besides
// The AVX2 dense kernels, which the AVX-512 set runs for half types stored [k, n].
void avx2_dense(const DenseProduct& p, size_t batch, size_t n_begin, size_t n_end);
#endif

}  // namespace mlx::core::kernels
