#pragma once

// The element kinds the vector math loops of each instruction set take
// (math_loops_avx2.h, math_loops_avx512.h): the elements travel as raw
// bits, so those files share no inline code with the rest.

namespace mlx::core::detail {

enum class VectorElement { float32, float16, bfloat16 };

}  // namespace mlx::core::detail
