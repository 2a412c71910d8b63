#pragma once

// float16 addition, subtraction, multiplication and division over whole
// buffers with F16C, where the portable form converts every element in
// software. The bits are the portable form's: the conversions round to
// nearest even as it does, and a NaN result becomes MLX's one NaN.

#include <cstddef>
#include <cstdint>

namespace mlx::core {

enum class HalfOp { Add, Subtract, Multiply, Divide };

#if defined(__x86_64__)
// Call only from a kernel table of AVX2 or above.
void half_arithmetic_f16c(HalfOp op, const uint16_t* x, const uint16_t* y, uint16_t* z, size_t n);
#endif

}  // namespace mlx::core
