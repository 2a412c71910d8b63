#pragma once

// What the product kernels share: the storage and rounding of each element
// type over a set of V::kLanes float lanes, and small helpers. Built once per
// lane set like the kernels (product_kernels_impl.h).

#include "cpu/product_kernels.h"

#ifndef MLX_KERNEL_TARGET
#error "define MLX_KERNEL_TARGET before including kernel_elements_impl.h"
#endif

namespace mlx::core::kernels::MLX_KERNEL_TARGET {

// The storage and rounding of one element type: the half types here,
// float32 below.
template <class V, ElementType E>
struct Elements {
  static constexpr bool kBfloat16 = E == ElementType::bfloat16;
  using Storage = uint16_t;
  using F = typename V::F;
  static F load(const uint16_t* p) {
    if constexpr (kBfloat16)
      return V::load_bf16(p);
    else
      return V::load_f16(p);
  }
  static void store(uint16_t* p, F a) {
    if constexpr (kBfloat16)
      V::store_bf16(p, a);
    else
      V::store_f16(p, a);
  }
  static F round(F a) {
    if constexpr (kBfloat16)
      return V::round_bf16(a);
    else
      return V::round_f16(a);
  }
  static F broadcast(const uint16_t* p) {
    if constexpr (kBfloat16)
      return V::broadcast_bf16(*p);
    else
      return V::broadcast_f16(*p);
  }
  // acc + x * w. Products of two float16 values are exact in float, so
  // fusing is the same sum; those of two bfloat16 values can fall below
  // float's normal range, where rounding them first differs: kept apart.
  static F madd(F x, F w, F acc) {
    if constexpr (kBfloat16)
      return V::add(acc, V::mul(x, w));
    else
      return V::fmadd(x, w, acc);
  }
};

template <class V>
struct Elements<V, ElementType::float32> {
  using Storage = float;
  using F = typename V::F;
  static F load(const float* p) { return V::load(p); }
  static void store(float* p, F a) { V::store(p, a); }
  static F round(F a) { return a; }
  static F broadcast(const float* p) { return V::set1(*p); }
  // acc + x * w with the product rounded first, as MLX adds it.
  static F madd(F x, F w, F acc) { return V::add(acc, V::mul(x, w)); }
};

// A compile-time choice passed as a value.
template <bool B>
struct Flag {
  static constexpr bool value = B;
};

template <typename T>
constexpr T min_of(T a, T b) {
  return a < b ? a : b;
}

template <typename T>
constexpr T max_of(T a, T b) {
  return a < b ? b : a;
}

// Up to V::kLanes elements from p as lanes; lanes past count are zero.
template <class V, ElementType E>
typename V::F load_part(const typename Elements<V, E>::Storage* p, size_t count) {
  typename Elements<V, E>::Storage padded[V::kLanes] = {};
  __builtin_memcpy(padded, p, count * sizeof(padded[0]));
  return Elements<V, E>::load(padded);
}

template <class V, ElementType E>
void store_part(typename Elements<V, E>::Storage* p, typename V::F a, size_t count) {
  if (count == V::kLanes) {
    Elements<V, E>::store(p, a);
    return;
  }
  typename Elements<V, E>::Storage padded[V::kLanes];
  Elements<V, E>::store(padded, a);
  __builtin_memcpy(p, padded, count * sizeof(padded[0]));
}

// Columns and x rows of one pass over weights stored [k, n].
constexpr size_t kPassWidth = 256;
constexpr size_t kPlainRows = 8;

// Weights stored [k, n] are read a short run from each row, and every row
// starts a new page, where the processor stops prefetching on its own:
// the rows ahead are asked for in time.
constexpr size_t kPrefetchRows = 8;

// Asks for the cache line at p, into the first-level cache (Level 0) or
// the second (Level 1). An asm statement on x86: GCC 12 drops loops that do
// nothing but __builtin_prefetch as having no effect.
template <int Level = 0>
inline void prefetch_line(const void* p) {
  static_assert(Level == 0 || Level == 1);
#if defined(__x86_64__)
  if constexpr (Level == 0) {
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
  } else {
    asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(p)));
  }
#else
  __builtin_prefetch(p, 0, Level == 0 ? 3 : 2);
#endif
}

inline void prefetch_run(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t i = 0; i < bytes; i += 64) {
    prefetch_line(c + i);
  }
}

}  // namespace mlx::core::kernels::MLX_KERNEL_TARGET
