/*
 * Turns a runtime Dtype or element size into a compile-time type: each dispatcher calls the given
 * generic callable once with a TypeTag whose type member names the C++ type, so one lambda body is
 * instantiated per type. Traits pick float arithmetic for the two half types and classify types,
 * and convert_value applies one set of conversion rules to every pair.
 */
#pragma once

// Runs a generic kernel for the C++ type of a dtype.

#include <stdexcept>
#include <string>

#include "mlx/array.h"

namespace mlx::core {

// An empty tag carries the type into a generic lambda, which reads it back as typename
// decltype(tag)::type; no value of T is built.
template <typename T>
struct TypeTag {
  using type = T;
};

// Arithmetic of half types happens in float.
template <typename T>
struct ComputeType {
  using type = T;
};
template <>
struct ComputeType<float16_t> {
  using type = float;
};
template <>
struct ComputeType<bfloat16_t> {
  using type = float;
};
template <typename T>
using compute_t = typename ComputeType<T>::type;

template <typename T>
constexpr bool is_half_v = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;
template <typename T>
constexpr bool is_float_v = is_half_v<T> || std::is_floating_point_v<T>;
template <typename T>
constexpr bool is_complex_v = std::is_same_v<T, complex64_t>;

[[noreturn]] void unsupported_dtype(const char* where, Dtype t);

template <typename F>
void dispatch_float(Dtype t, const char* where, F&& f) {
  switch (t.val) {
    case Dtype::Val::float16: f(TypeTag<float16_t>{}); return;
    case Dtype::Val::float32: f(TypeTag<float>{}); return;
    case Dtype::Val::float64: f(TypeTag<double>{}); return;
    case Dtype::Val::bfloat16: f(TypeTag<bfloat16_t>{}); return;
    // unsupported_dtype never returns, so no kernel runs for a dtype outside these four.
    default: unsupported_dtype(where, t);
  }
}

template <typename F>
void dispatch_integer(Dtype t, const char* where, F&& f) {
  switch (t.val) {
    case Dtype::Val::bool_: f(TypeTag<bool>{}); return;
    case Dtype::Val::uint8: f(TypeTag<uint8_t>{}); return;
    case Dtype::Val::uint16: f(TypeTag<uint16_t>{}); return;
    case Dtype::Val::uint32: f(TypeTag<uint32_t>{}); return;
    case Dtype::Val::uint64: f(TypeTag<uint64_t>{}); return;
    case Dtype::Val::int8: f(TypeTag<int8_t>{}); return;
    case Dtype::Val::int16: f(TypeTag<int16_t>{}); return;
    case Dtype::Val::int32: f(TypeTag<int32_t>{}); return;
    case Dtype::Val::int64: f(TypeTag<int64_t>{}); return;
    default: unsupported_dtype(where, t);
  }
}

template <typename F>
void dispatch_real(Dtype t, const char* where, F&& f) {
  if (is_floating_point(t)) {
    dispatch_float(t, where, f);
  } else {
    dispatch_integer(t, where, f);
  }
}

template <typename F>
void dispatch_all(Dtype t, const char* where, F&& f) {
  // complex64 is handled first because dispatch_real only covers real types.
  if (t == complex64) {
    f(TypeTag<complex64_t>{});
    return;
  }
  dispatch_real(t, where, f);
}

// Dispatches on the element size only: for kernels that move bytes.
template <typename F>
void dispatch_bytes(size_t itemsize, F&& f) {
  // Only the width matters: float32 and int32 both move as uint32, so bytes are copied without any
  // value conversion.
  switch (itemsize) {
    case 1: f(TypeTag<uint8_t>{}); return;
    case 2: f(TypeTag<uint16_t>{}); return;
    case 4: f(TypeTag<uint32_t>{}); return;
    case 8: f(TypeTag<uint64_t>{}); return;
    default: throw std::invalid_argument("unsupported element size");
  }
}

// Value conversion between element types (complex keeps the real part).
template <typename To, typename From>
inline To convert_value(From v) {
  if constexpr (std::is_same_v<To, From>) {
    return v;
  } else if constexpr (is_complex_v<From>) {
    if constexpr (is_complex_v<To>) {
      return v;
    } else {
      // Complex to real drops the imaginary part and converts the real float by the rules below,
      // e.g. (2.5, 1) to int32 gives 2.
      return convert_value<To>(v.real());
    }
  } else if constexpr (is_complex_v<To>) {
    return complex64_t(static_cast<float>(v), 0.0f);
  } else if constexpr (std::is_same_v<To, bool>) {
    if constexpr (is_half_v<From>) {
      // A half is widened to float before the comparison, so -0.0 gives false and NaN gives true.
      return static_cast<float>(v) != 0.0f;
    } else {
      return v != From(0);
    }
  } else if constexpr (is_half_v<From>) {
    // Half to any other type passes through float first, e.g. bfloat16 1.5 to int8 becomes 1.5f,
    // then 1.
    return static_cast<To>(static_cast<float>(v));
  } else if constexpr (is_half_v<To>) {
    return To(v);
  } else {
    return static_cast<To>(v);
  }
}

// Allocates an array's memory as one dense block.
void allocate(array& out);

}  // namespace mlx::core
