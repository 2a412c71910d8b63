#pragma once

// float16 and bfloat16 addition, subtraction, multiplication and division
// over whole buffers in vector form, where the portable form converts
// every element on its own. The bits are the portable form's: the
// conversions round to nearest even as it does, and a NaN result becomes
// MLX's one NaN.

#include <cstddef>
#include <cstdint>

namespace mlx::core {

enum class HalfOp { Add, Subtract, Multiply, Divide };

#if defined(__x86_64__)
// Call only from a kernel table of AVX2 or above.
void half_arithmetic_f16c(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n);
void bfloat_arithmetic_avx2(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n);
#endif

}  // namespace mlx::core
