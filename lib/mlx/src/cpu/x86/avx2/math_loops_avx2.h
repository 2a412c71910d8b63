#pragma once

// Sigmoid and softmax rows in AVX2 and FMA, eight floats a vector, with
// the same steps as their scalar forms (math_functions.h), so the same
// bits. The elements travel as raw bits, as in math_loops_avx512.h.

#include <cstddef>
#include <cstdint>

#include "cpu/vector_element.h"

namespace mlx::core::detail {

#if defined(__x86_64__)

// Call only from the AVX2 kernel table; the arguments are those of
// sigmoid_avx512 and softmax_rows_avx512, but softmax takes up to 8 rows.
void sigmoid_avx2(VectorElement kind, const void* x, void* y, size_t n);
uint32_t softmax_rows_avx2(VectorElement kind, const void* x, void* y, size_t rows, size_t n, float* scratch);

#endif

}  // namespace mlx::core::detail
