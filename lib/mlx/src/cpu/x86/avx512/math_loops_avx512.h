#pragma once

// Sigmoid and softmax rows in AVX-512, sixteen floats a vector, with the
// same steps as their scalar forms (math_functions.h), so the same bits.
// The elements travel as raw bits: this header and its file include no
// inline code that others share, so no AVX-512 instruction leaks out.

#include <cstddef>
#include <cstdint>

#include "cpu/half_arithmetic.h"
#include "cpu/vector_element.h"

namespace mlx::core::detail {

#if defined(__x86_64__)

// Call only from the AVX-512 kernel table. x and y hold n elements of the
// given kind; they may be the same memory.
void sigmoid_avx512(VectorElement kind, const void* x, void* y, size_t n);

// z = x op y over n bfloat16 elements, as bfloat_arithmetic_avx2 gives it.
void bfloat_arithmetic_avx512(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n);

// Up to 16 rows of n elements each, one after the other, in float: the
// row's max, exp(x - max), the ordered sum, each exponential times the
// sum's inverse. Rows holding a NaN are left unwritten and come back as
// set bits (bit r for row r). scratch holds 16 * n floats.
uint32_t softmax_rows_avx512(VectorElement kind, const void* x, void* y, size_t rows, size_t n, float* scratch);

#endif

}  // namespace mlx::core::detail
