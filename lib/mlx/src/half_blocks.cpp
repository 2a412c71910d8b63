#include "half_blocks.h"

#include "math_dispatch.h"

namespace mlx::core {

namespace {

template <typename T>
const uint16_t* bits_of(const T* x) {
  return reinterpret_cast<const uint16_t*>(x);
}

template <typename T>
uint16_t* bits_of(T* x) {
  return reinterpret_cast<uint16_t*>(x);
}

template <typename T>
void widen_each(const T* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    y[i] = static_cast<float>(x[i]);
  }
}

template <typename T>
void narrow_each(const float* x, T* y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    y[i] = static_cast<T>(x[i]);
  }
}

}  // namespace

void widen(const float16_t* x, float* y, size_t n) {
#if defined(__x86_64__)
  if (use_fma_math()) {
    return detail::widen_f16c(bits_of(x), y, n);
  }
#endif
  widen_each(x, y, n);
}

void widen(const bfloat16_t* x, float* y, size_t n) {
#if defined(__x86_64__)
  if (use_fma_math()) {
    return detail::widen_bfloat_avx2(bits_of(x), y, n);
  }
#endif
  widen_each(x, y, n);
}

void narrow(const float* x, float16_t* y, size_t n) {
#if defined(__x86_64__)
  if (use_fma_math()) {
    return detail::narrow_f16c(x, bits_of(y), n);
  }
#endif
  narrow_each(x, y, n);
}

void narrow(const float* x, bfloat16_t* y, size_t n) {
#if defined(__x86_64__)
  if (use_fma_math()) {
    return detail::narrow_bfloat_avx2(x, bits_of(y), n);
  }
#endif
  narrow_each(x, y, n);
}

}  // namespace mlx::core
