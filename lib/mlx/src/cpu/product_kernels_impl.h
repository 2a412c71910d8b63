#pragma once

// The matrix-product kernels, written once over a set of V::kLanes float
// lanes (8: simd_portable.h, simd_avx2.h; 16: simd_avx512.h) and built once
// per set, each in a namespace the including file names (MLX_KERNEL_TARGET):
// a vector build must share no inline function with code built for any
// processor. Code here uses only V and builtins for the same reason.
//
// Weights stored [n, k] (x @ w.T, as linear layers keep them) are read a
// few rows at a time straight along k into partial sums, half-precision
// ones widened as they are read. Weights stored [k, n] are read a row at a
// time with one lane per column. Every lane takes the same steps whatever
// the lane count, and the partial sums are the same on every set, so all
// sets give the same bits; quantised ones sum in 16 partial sums along k
// on every set, so they do too (quantized_kernels_impl.h).

#include "cpu/dense_kernels_impl.h"
#include "cpu/quantized_kernels_impl.h"

namespace mlx::core::kernels::MLX_KERNEL_TARGET {

template <class V>
struct KernelsOf {
  template <ElementType E>
  static void dense_of(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
    if (!p.transposed) {
      dense_plain<V, E>(p, b, n_begin, n_end);
    } else if constexpr (E == ElementType::float32) {
      dense_transposed_float<V>(p, b, n_begin, n_end);
    } else {
      dense_transposed<V, E>(p, b, n_begin, n_end);
    }
  }

  static void dense(const DenseProduct& p, size_t b, size_t n_begin, size_t n_end) {
    switch (p.type) {
      case ElementType::float32: return dense_of<ElementType::float32>(p, b, n_begin, n_end);
      case ElementType::bfloat16: return dense_of<ElementType::bfloat16>(p, b, n_begin, n_end);
      case ElementType::float16: return dense_of<ElementType::float16>(p, b, n_begin, n_end);
    }
  }

  template <ElementType E, int Bits>
  static void quantized_of(const QuantizedProduct& p, size_t n_begin, size_t n_end, size_t ahead_end) {
    if (p.transposed) {
      quantized_transposed<V, E, Bits>(p, n_begin, n_end, ahead_end);
    } else {
      quantized_plain<V, E, Bits>(p, n_begin, n_end);
    }
  }

  template <ElementType E>
  static void quantized_bits(const QuantizedProduct& p, size_t n_begin, size_t n_end, size_t ahead_end) {
    switch (p.bits) {
      case 2: return quantized_of<E, 2>(p, n_begin, n_end, ahead_end);
      case 3: return quantized_of<E, 3>(p, n_begin, n_end, ahead_end);
      case 4: return quantized_of<E, 4>(p, n_begin, n_end, ahead_end);
      case 5: return quantized_of<E, 5>(p, n_begin, n_end, ahead_end);
      case 6: return quantized_of<E, 6>(p, n_begin, n_end, ahead_end);
      case 8: return quantized_of<E, 8>(p, n_begin, n_end, ahead_end);
      default: return;  // refused before any kernel runs
    }
  }

  // Weights stored [n, k] ask for the rows ahead themselves, up to ahead_end.
  static void quantized(const QuantizedProduct& p, size_t n_begin, size_t n_end, size_t ahead_end, bool) {
    switch (p.type) {
      case ElementType::float32: return quantized_bits<ElementType::float32>(p, n_begin, n_end, ahead_end);
      case ElementType::bfloat16: return quantized_bits<ElementType::bfloat16>(p, n_begin, n_end, ahead_end);
      case ElementType::float16: return quantized_bits<ElementType::float16>(p, n_begin, n_end, ahead_end);
    }
  }

  static constexpr KernelSet set{&dense, &quantized, kQuantizedBlock<V>};
};

}  // namespace mlx::core::kernels::MLX_KERNEL_TARGET
