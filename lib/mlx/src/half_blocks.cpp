/*
 * Widens half and bfloat16 buffers to float and narrows float back. On x86-64 it uses the vector
 * routines when use_fma_math() allows them; otherwise it falls back to a plain cast loop.
 */
#include "half_blocks.h"

#include "math_dispatch.h"

namespace mlx::core {

namespace {

// Element by element, or in the vector form where the loops take theirs.
template <typename In, typename Out, typename Vector>
void convert(const In* x, Out* y, size_t n, [[maybe_unused]] Vector vector) {
#if defined(__x86_64__)
  if (use_fma_math()) {
    if constexpr (std::is_same_v<In, float>) {
      // The vector routines take the 16-bit side as raw uint16_t, so that buffer is reinterpreted
      // while the float side passes unchanged.
      vector(x, reinterpret_cast<uint16_t*>(y), n);
    } else {
      vector(reinterpret_cast<const uint16_t*>(x), y, n);
    }
    return;
  }
#endif
  for (size_t i = 0; i < n; ++i) {
    y[i] = static_cast<Out>(x[i]);
  }
}

}  // namespace

#if defined(__x86_64__)
#define MLX_VECTOR_FORM(f) detail::f
#else
// On other targets a null vector form is passed, and it is never called because the vector branch
// is compiled only on x86-64.
#define MLX_VECTOR_FORM(f) nullptr
#endif

void widen(const float16_t* x, float* y, size_t n) { convert(x, y, n, MLX_VECTOR_FORM(widen_f16c)); }
void widen(const bfloat16_t* x, float* y, size_t n) { convert(x, y, n, MLX_VECTOR_FORM(widen_bfloat_avx2)); }
void narrow(const float* x, float16_t* y, size_t n) { convert(x, y, n, MLX_VECTOR_FORM(narrow_f16c)); }
void narrow(const float* x, bfloat16_t* y, size_t n) { convert(x, y, n, MLX_VECTOR_FORM(narrow_bfloat_avx2)); }

#undef MLX_VECTOR_FORM

}  // namespace mlx::core
