/*
 * Implements type promotion, kind and category queries and names for the fourteen dtypes.
 * promotion builds a 14 by 14 table on its first call from a few rules over Dtype::Val positions.
 * Both the table lookup and the name list index by the enum's integer value, so they rely on the
 * enumerators being in the order of the all array. issubdtype walks a fixed category hierarchy
 * with generic at the top.
 */
#include "mlx/dtype.h"

#include <array>
#include <stdexcept>

namespace mlx::core {

namespace {

constexpr int kTypes = 14;

// Result of promoting row with column, indexed by Dtype::Val.
Dtype promotion(int a, int b) {
  using V = Dtype::Val;
  // Turns a table result back into a full Dtype; its order must match Dtype::Val because the
  // result is looked up here by integer.
  static const Dtype all[kTypes] = {bool_, uint8, uint16,  uint32,  uint64,  int8,     int16,
                                    int32, int64, float16, float32, float64, bfloat16, complex64};
  auto val = [](V v) { return static_cast<int>(v); };
  static const std::array<std::array<V, kTypes>, kTypes> table = [&] {
    std::array<std::array<V, kTypes>, kTypes> t{};
    auto rank_unsigned = [](int v) { return v - 1; };  // uint8..uint64 -> 0..3
    auto rank_signed = [](int v) { return v - 5; };    // int8..int64 -> 0..3
    for (int i = 0; i < kTypes; ++i) {
      for (int j = 0; j < kTypes; ++j) {
        V a = static_cast<V>(i), b = static_cast<V>(j);
        V r;
        if (a == b) {
          r = a;
        } else if (a == V::bool_) {
          r = b;
        } else if (b == V::bool_) {
          r = a;
        } else if (a == V::complex64 || b == V::complex64) {
          r = V::complex64;
        } else {
          bool af = a == V::float16 || a == V::float32 || a == V::float64 || a == V::bfloat16;
          bool bf = b == V::float16 || b == V::float32 || b == V::float64 || b == V::bfloat16;
          if (af && bf) {
            if (a == V::float64 || b == V::float64) {
              r = V::float64;
            } else {
              r = V::float32;  // float16 with bfloat16, or either with float32
            }
          } else if (af) {
            r = a;
          } else if (bf) {
            r = b;
          } else {
            // Values 1 to 4 are the unsigned types; bool, complex and floats were settled above,
            // so only integer pairs reach this point.
            bool au = i >= 1 && i <= 4, bu = j >= 1 && j <= 4;
            if (au && bu) {
              r = static_cast<V>(1 + std::max(rank_unsigned(i), rank_unsigned(j)));
            } else if (!au && !bu) {
              r = static_cast<V>(5 + std::max(rank_signed(i), rank_signed(j)));
            } else {
              int u = au ? rank_unsigned(i) : rank_unsigned(j);
              int s = au ? rank_signed(j) : rank_signed(i);
              if (u == 3) {
                r = V::float32;  // uint64 with a signed type has no exact integer
              } else {
                // The signed result needs a rank one above the unsigned one to hold it: uint8
                // (u=0) with int8 (s=0) gives rank 1, int16; uint32 (u=2) with int16 (s=1) gives
                // rank 3, int64.
                r = static_cast<V>(5 + std::max(s, u + 1));
              }
            }
          }
        }
        t[i][j] = r;
      }
    }
    return t;
  }();
  return all[val(table[a][b])];
}

}  // namespace

Dtype promote_types(const Dtype& t1, const Dtype& t2) {
  return promotion(static_cast<int>(t1.val), static_cast<int>(t2.val));
}

Dtype::Kind kindof(const Dtype& t) {
  switch (t.val) {
    case Dtype::Val::bool_: return Dtype::Kind::b;
    case Dtype::Val::uint8:
    case Dtype::Val::uint16:
    case Dtype::Val::uint32:
    case Dtype::Val::uint64: return Dtype::Kind::u;
    case Dtype::Val::int8:
    case Dtype::Val::int16:
    case Dtype::Val::int32:
    case Dtype::Val::int64: return Dtype::Kind::i;
    case Dtype::Val::float16:
    case Dtype::Val::float32:
    case Dtype::Val::float64: return Dtype::Kind::f;
    case Dtype::Val::bfloat16: return Dtype::Kind::V;
    case Dtype::Val::complex64: return Dtype::Kind::c;
  }
  // Reached only when t.val holds a value outside the listed enumerators.
  throw std::invalid_argument("[kindof] unknown dtype");
}

namespace {

DtypeCategory category_of(const Dtype& t) {
  switch (kindof(t)) {
    case Dtype::Kind::b: return DtypeCategory::generic;
    case Dtype::Kind::u: return DtypeCategory::unsignedinteger;
    case Dtype::Kind::i: return DtypeCategory::signedinteger;
    case Dtype::Kind::f:
    // bfloat16 has its own kind V but counts as floating in the category tree.
    case Dtype::Kind::V: return DtypeCategory::floating;
    case Dtype::Kind::c: return DtypeCategory::complexfloating;
  }
  return DtypeCategory::generic;
}

}  // namespace

bool issubdtype(const DtypeCategory& a, const DtypeCategory& b) {
  // Apart from generic, which contains every category, containment runs only floating or
  // complexfloating under inexact under number, and signed or unsigned under integer under number.
  if (a == b || b == DtypeCategory::generic) {
    return true;
  }
  switch (a) {
    case DtypeCategory::complexfloating:
    case DtypeCategory::floating: return b == DtypeCategory::inexact || b == DtypeCategory::number;
    case DtypeCategory::inexact: return b == DtypeCategory::number;
    case DtypeCategory::signedinteger:
    case DtypeCategory::unsignedinteger: return b == DtypeCategory::integer || b == DtypeCategory::number;
    case DtypeCategory::integer: return b == DtypeCategory::number;
    default: return false;
  }
}

// Two concrete dtypes are related only when they are equal.
bool issubdtype(const Dtype& a, const Dtype& b) { return a == b; }

bool issubdtype(const Dtype& a, const DtypeCategory& b) {
  if (a == bool_) {
    return b == DtypeCategory::generic;
  }
  return issubdtype(category_of(a), b);
}

bool issubdtype(const DtypeCategory& a, const Dtype& b) {
  (void)a;
  (void)b;
  // A category is never reported as inside a concrete dtype.
  return false;
}

std::string dtype_to_string(Dtype t) {
  static const char* names[kTypes] = {"bool",  "uint8", "uint16",  "uint32",  "uint64",  "int8",     "int16",
                                      "int32", "int64", "float16", "float32", "float64", "bfloat16", "complex64"};
  // Indexed by the Val's integer, so these names must keep the enum order.
  return names[static_cast<int>(t.val)];
}

std::ostream& operator<<(std::ostream& os, const Dtype& dtype) { return os << dtype_to_string(dtype); }

}  // namespace mlx::core
