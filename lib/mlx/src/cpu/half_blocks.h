#pragma once

// Half-precision elements widened to float and floats narrowed back, many
// at a time: in vector form (F16C for float16, AVX2 for bfloat16) where
// the kernel table has it (kernel_table.h), else one by one. The
// bits are the element types' own conversions: round to nearest even, and
// MLX's one NaN of each type.

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "cpu/vector_element.h"
#include "mlx/array.h"

namespace mlx::core {

void widen(const float16_t* x, float* y, size_t n);
void widen(const bfloat16_t* x, float* y, size_t n);
void narrow(const float* x, float16_t* y, size_t n);
void narrow(const float* x, bfloat16_t* y, size_t n);

inline void widen(const float* x, float* y, size_t n) { std::memcpy(y, x, n * sizeof(float)); }
inline void narrow(const float* x, float* y, size_t n) { std::memcpy(y, x, n * sizeof(float)); }

// Rounds floats to the values of T in place (T(v) read back as float).
template <typename T>
void round_to(float* v, size_t n) {
  if constexpr (!std::is_same_v<T, float>) {
    constexpr size_t kBlock = 256;
    T block[kBlock];
    for (size_t i = 0; i < n; i += kBlock) {
      size_t m = n - i < kBlock ? n - i : kBlock;
      narrow(v + i, block, m);
      widen(block, v + i, m);
    }
  }
}

// How the AVX-512 loops take T's elements.
template <typename T>
constexpr detail::VectorElement vector_element_of() {
  if constexpr (std::is_same_v<T, float16_t>) {
    return detail::VectorElement::float16;
  } else if constexpr (std::is_same_v<T, bfloat16_t>) {
    return detail::VectorElement::bfloat16;
  } else {
    static_assert(std::is_same_v<T, float>);
    return detail::VectorElement::float32;
  }
}

#if defined(__x86_64__)
namespace detail {

// The vector forms; call only from a kernel table of AVX2 or above.
void widen_f16c(const uint16_t* x, float* y, size_t n);
void narrow_f16c(const float* x, uint16_t* y, size_t n);
void widen_bfloat_avx2(const uint16_t* x, float* y, size_t n);
void narrow_bfloat_avx2(const float* x, uint16_t* y, size_t n);

}  // namespace detail
#endif

}  // namespace mlx::core
