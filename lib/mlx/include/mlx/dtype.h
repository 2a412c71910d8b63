/*
 * Describes each element type as a value that pairs an enumerated tag with a byte width, with one
 * named constant per supported type and a separate set of abstract categories used for subtype
 * tests. Dtype converts implicitly to its Val tag, so the constants can be used in switches and
 * compared against tags directly. The inline predicates are all built on kindof, which is declared
 * here and defined elsewhere. TypeToDtype maps C++ scalar types to these constants at compile
 * time, and only its specializations define the conversion.
 */
#pragma once

#include <complex>
#include <cstdint>
#include <ostream>
#include <string>

#include "mlx/types/complex.h"
#include "mlx/types/half_types.h"

namespace mlx::core {

// A plain value type. val picks the element type and size holds its width in bytes. The width is
// not computed from val; each constant below supplies it.
struct Dtype {
  enum class Val {
    bool_,
    uint8,
    uint16,
    uint32,
    uint64,
    int8,
    int16,
    int32,
    int64,
    float16,
    float32,
    float64,
    bfloat16,
    complex64,
  };

  // is_floating_point counts both f and V as floating point, and is_unsigned counts b as well as
  // u.
  enum class Kind { b, u, i, f, c, V };

  Val val;
  // The width is stored as a uint8_t, so it can hold at most 255 bytes. size_of returns it
  // unchanged.
  uint8_t size;

  constexpr explicit Dtype(Val val, uint8_t size) : val(val), size(size) {}
  // Comparing two Dtypes goes through this conversion to Val, so only the tags are compared and
  // size plays no part.
  constexpr operator Val() const { return val; }
};

inline constexpr Dtype bool_{Dtype::Val::bool_, sizeof(bool)};
inline constexpr Dtype uint8{Dtype::Val::uint8, sizeof(uint8_t)};
inline constexpr Dtype uint16{Dtype::Val::uint16, sizeof(uint16_t)};
inline constexpr Dtype uint32{Dtype::Val::uint32, sizeof(uint32_t)};
inline constexpr Dtype uint64{Dtype::Val::uint64, sizeof(uint64_t)};
inline constexpr Dtype int8{Dtype::Val::int8, sizeof(int8_t)};
inline constexpr Dtype int16{Dtype::Val::int16, sizeof(int16_t)};
inline constexpr Dtype int32{Dtype::Val::int32, sizeof(int32_t)};
inline constexpr Dtype int64{Dtype::Val::int64, sizeof(int64_t)};
// float16 and bfloat16 are both two bytes wide, measured with uint16_t because neither is a
// built-in C++ type.
inline constexpr Dtype float16{Dtype::Val::float16, sizeof(uint16_t)};
inline constexpr Dtype float32{Dtype::Val::float32, sizeof(float)};
inline constexpr Dtype float64{Dtype::Val::float64, sizeof(double)};
inline constexpr Dtype bfloat16{Dtype::Val::bfloat16, sizeof(uint16_t)};
inline constexpr Dtype complex64{Dtype::Val::complex64, sizeof(complex64_t)};

// Abstract categories for issubdtype.
enum class DtypeCategory {
  complexfloating,
  floating,
  inexact,
  signedinteger,
  unsignedinteger,
  integer,
  number,
  generic,
};
// These namespace-level aliases let callers write issubdtype(x, floating) without naming the enum.
inline constexpr DtypeCategory complexfloating = DtypeCategory::complexfloating;
inline constexpr DtypeCategory floating = DtypeCategory::floating;
inline constexpr DtypeCategory inexact = DtypeCategory::inexact;
inline constexpr DtypeCategory signedinteger = DtypeCategory::signedinteger;
inline constexpr DtypeCategory unsignedinteger = DtypeCategory::unsignedinteger;
inline constexpr DtypeCategory integer = DtypeCategory::integer;
inline constexpr DtypeCategory number = DtypeCategory::number;
inline constexpr DtypeCategory generic = DtypeCategory::generic;

Dtype promote_types(const Dtype& t1, const Dtype& t2);
inline uint8_t size_of(const Dtype& t) { return t.size; }
Dtype::Kind kindof(const Dtype& t);
bool issubdtype(const Dtype& a, const Dtype& b);
bool issubdtype(const DtypeCategory& a, const Dtype& b);
bool issubdtype(const Dtype& a, const DtypeCategory& b);
bool issubdtype(const DtypeCategory& a, const DtypeCategory& b);
std::string dtype_to_string(Dtype t);

// bool counts as unsigned here, in addition to the u kind.
inline bool is_unsigned(const Dtype& t) { return kindof(t) == Dtype::Kind::u || kindof(t) == Dtype::Kind::b; }
inline bool is_floating_point(const Dtype& t) { return kindof(t) == Dtype::Kind::f || kindof(t) == Dtype::Kind::V; }
inline bool is_complex(const Dtype& t) { return kindof(t) == Dtype::Kind::c; }
// is_integral is the complement of the floating and complex tests, so any dtype whose kind is not
// f, V or c counts as integral, bool included.
inline bool is_integral(const Dtype& t) { return !is_floating_point(t) && !is_complex(t); }
std::ostream& operator<<(std::ostream& os, const Dtype& dtype);

template <typename T>
struct TypeToDtype {
  // The primary template only declares the conversion. A usable mapping exists only for the
  // specializations below.
  operator Dtype();
};

template <>
struct TypeToDtype<bool> {
  operator Dtype() { return bool_; }
};
template <>
struct TypeToDtype<uint8_t> {
  operator Dtype() { return uint8; }
};
template <>
struct TypeToDtype<uint16_t> {
  operator Dtype() { return uint16; }
};
template <>
struct TypeToDtype<uint32_t> {
  operator Dtype() { return uint32; }
};
// Both unsigned long and unsigned long long map to uint64, so either spelling of a 64-bit unsigned
// type resolves, whichever one uint64_t aliases.
template <>
struct TypeToDtype<unsigned long> {
  operator Dtype() { return uint64; }
};
template <>
struct TypeToDtype<unsigned long long> {
  operator Dtype() { return uint64; }
};
template <>
struct TypeToDtype<int8_t> {
  operator Dtype() { return int8; }
};
template <>
struct TypeToDtype<int16_t> {
  operator Dtype() { return int16; }
};
template <>
struct TypeToDtype<int32_t> {
  operator Dtype() { return int32; }
};
// Both long and long long map to int64, for the same reason as the unsigned pair above.
template <>
struct TypeToDtype<long> {
  operator Dtype() { return int64; }
};
template <>
struct TypeToDtype<long long> {
  operator Dtype() { return int64; }
};
template <>
struct TypeToDtype<float16_t> {
  operator Dtype() { return float16; }
};
template <>
struct TypeToDtype<bfloat16_t> {
  operator Dtype() { return bfloat16; }
};
template <>
struct TypeToDtype<float> {
  operator Dtype() { return float32; }
};
// Literals like 0.5 are single precision unless float64 is asked for.
template <>
struct TypeToDtype<double> {
  operator Dtype() { return float32; }
};
template <>
struct TypeToDtype<complex64_t> {
  operator Dtype() { return complex64; }
};
// std::complex<float> maps to the same constant as complex64_t.
template <>
struct TypeToDtype<std::complex<float>> {
  operator Dtype() { return complex64; }
};

}  // namespace mlx::core
