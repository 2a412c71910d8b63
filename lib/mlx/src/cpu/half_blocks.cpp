/*
 * Each out-of-line widen and narrow overload goes through convert with its matching kernel-table
 * entry. convert calls the vector form when the processor's table has one, and otherwise the
 * element type's own cast, one element at a time.
 */
#include "cpu/half_blocks.h"

#include "cpu/kernel_table.h"

namespace mlx::core {

namespace {

// In the kernel table's vector form where it has one, else element by element.
template <typename In, typename Out, typename Vector>
void convert(const In* x, Out* y, size_t n, Vector vector) {
  if (vector != nullptr) {
    // A float input means narrowing, so only the output is reinterpreted as raw 16-bit storage.
    if constexpr (std::is_same_v<In, float>) {
      vector(x, reinterpret_cast<uint16_t*>(y), n);
    } else {
      vector(reinterpret_cast<const uint16_t*>(x), y, n);
    }
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    y[i] = static_cast<Out>(x[i]);
  }
}

}  // namespace

void widen(const float16_t* x, float* y, size_t n) { convert(x, y, n, kernel_table().widen_float16); }
void widen(const bfloat16_t* x, float* y, size_t n) { convert(x, y, n, kernel_table().widen_bfloat16); }
void narrow(const float* x, float16_t* y, size_t n) { convert(x, y, n, kernel_table().narrow_float16); }
void narrow(const float* x, bfloat16_t* y, size_t n) { convert(x, y, n, kernel_table().narrow_bfloat16); }

}  // namespace mlx::core
