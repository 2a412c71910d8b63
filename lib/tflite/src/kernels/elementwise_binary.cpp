// Broadcasting binary arithmetic, comparisons, PRELU and SELECT_V2.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "broadcast.h"
#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// The options type and activation of the arithmetic operators that carry one.
bool FusedActivation(OpContext& ctx, int8_t* activation) {
  // Codes other than ADD, SUB, MUL and DIV report no activation and succeed. For those four, the
  // activation is the first byte of the operator's options. PrepareActivation serves only to
  // validate it: the low and high bounds it fills are thrown away here, and Clamp asks for them
  // again.
  uint8_t type = 0;
  switch (ctx.node().code) {
    case b::kAdd: type = opt::kAdd; break;
    case b::kSub: type = opt::kSub; break;
    case b::kMul: type = opt::kMul; break;
    case b::kDiv: type = opt::kDiv; break;
    default: *activation = schema::kActNone; return true;
  }
  *activation = ctx.GetOptions(type).Byte(0);
  float low = 0.0f;
  float high = 0.0f;
  return PrepareActivation(ctx, *activation, &low, &high);
}

// Comparison codes get a bool output tensor in PrepareBinary, and in EvalArithmetic they return
// before any activation clamp.
bool IsComparison(int32_t code) {
  return code == b::kLess || code == b::kGreater || code == b::kLessEqual || code == b::kGreaterEqual ||
         code == b::kEqual || code == b::kNotEqual;
}

PrepareResult PrepareBinary(OpContext& ctx) {
  if (!ctx.ExpectCounts(2, 1)) return Error();
  const TfLiteTensor& a = ctx.Input(0);
  const TfLiteTensor& x = ctx.Input(1);
  const int32_t code = ctx.node().code;
  // Both operands must have exactly the same element type. Nothing is promoted, so int32 with
  // int64 is rejected.
  if (a.type != x.type) {
    ctx.Fail("input types differ (%s and %s)", TypeName(a.type), TypeName(x.type));
    return Error();
  }
  const bool is_float = a.type == kTfLiteFloat32;
  const bool is_int = a.type == kTfLiteInt32 || a.type == kTfLiteInt64;
  // PRELU takes only float32. EQUAL and NOT_EQUAL also take bool. Every other code takes float32,
  // int32 or int64.
  const bool type_ok = code == b::kPrelu                             ? is_float
                       : (code == b::kEqual || code == b::kNotEqual) ? (is_float || is_int || a.type == kTfLiteBool)
                                                                     : (is_float || is_int);
  if (!type_ok) {
    ctx.Fail("input type %s is not supported", TypeName(a.type));
    return Error();
  }
  int8_t activation = 0;
  if (!FusedActivation(ctx, &activation)) return Error();
  std::vector<int32_t> shape;
  if (!BroadcastShape(a.dims, x.dims, &shape)) {
    ctx.Fail("shapes of '%s' and '%s' do not broadcast", a.name.c_str(), x.name.c_str());
    return Error();
  }
  // The output uses the broadcast shape, with type bool for comparisons and the input type
  // otherwise.
  return Check(ctx.SetOutput(0, IsComparison(code) ? kTfLiteBool : a.type, std::move(shape)));
}

// Three loops, fastest first. Equal dims pair elements one to one. A one-element x against a
// full-size a reuses px[0]. Anything else, including a scalar a, goes through ForEachBroadcast,
// which hands each output index its per-input element indices. R is uint8_t when a comparison
// writes bool results.
template <typename T, typename R, typename Op>
void Apply(const TfLiteTensor& a, const TfLiteTensor& x, TfLiteTensor& out, Op op) {
  const T* pa = Data<T>(a);
  const T* px = Data<T>(x);
  R* po = Data<R>(out);
  const int64_t n = NumElements(out);
  if (a.dims == x.dims) {
    for (int64_t i = 0; i < n; ++i) po[i] = op(pa[i], px[i]);
  } else if (NumElements(x) == 1 && NumElements(a) == n) {
    for (int64_t i = 0; i < n; ++i) po[i] = op(pa[i], px[0]);
  } else {
    ForEachBroadcast<2>(out.dims, {&a.dims, &x.dims},
                        [&](int64_t o, const std::array<int64_t, 2>& ix) { po[o] = op(pa[ix[0]], px[ix[1]]); });
  }
}

// Integer arithmetic wraps instead of overflowing (hostile inputs must not
// reach undefined behaviour).
template <typename T>
T Wrap(std::make_unsigned_t<T> v) {
  // The math is done in the unsigned type, which wraps modulo 2^N. Casting back gives the
  // two's-complement result, so sums and products never overflow as signed values.
  return static_cast<T>(v);
}
template <typename T>
using U = std::make_unsigned_t<T>;

template <typename T>
T Divide(T a, T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return a / x;
  } else {
    // For int32, -2147483648 / -1 would overflow, so division by -1 becomes a wrapping negation
    // that returns -2147483648 unchanged. A zero divisor never gets here, because EvalArithmetic
    // rejects it first.
    if (x == -1) return Wrap<T>(U<T>(0) - U<T>(a));
    return a / x;
  }
}

template <typename T>
T FloorDiv(T a, T x) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::floor(a / x);
  } else {
    if (x == -1) return Wrap<T>(U<T>(0) - U<T>(a));
    T q = a / x;
    // C++ division truncates toward zero, so the quotient is one step too high when there is a
    // remainder and the signs differ. For -7 and 2: q = -3, -7 % 2 = -1, and the signs differ, so
    // the result is -4.
    if (a % x != 0 && ((a < 0) != (x < 0))) --q;
    return q;
  }
}

template <typename T>
T FloorMod(T a, T x) {
  T m;
  if constexpr (std::is_floating_point_v<T>) {
    m = std::fmod(a, x);
  } else {
    // Taking the remainder by -1 as 0 avoids the overflow of INT_MIN % -1.
    m = x == -1 ? 0 : a % x;
  }
  // The result takes the divisor's sign. For -7 and 3: % gives -1, its sign differs from 3, so the
  // result is -1 + 3 = 2. The float path from fmod gets the same adjustment.
  if (m != 0 && ((x < 0) != (m < 0))) m += x;
  return m;
}

template <typename T>
T IntPow(T base, T exponent) {
  // Exponentiation by squaring in the unsigned type, so large powers wrap. A zero or negative
  // exponent skips the loop and returns 1. For 3^5: e=5 gives result 3 and factor 9; e=2 gives
  // factor 81; e=1 gives result 243.
  U<T> result = 1;
  U<T> factor = static_cast<U<T>>(base);
  for (T e = exponent; e > 0; e /= 2) {
    if (e % 2 == 1) result *= factor;
    factor *= factor;
  }
  return Wrap<T>(result);
}

template <typename T>
T Add(T p, T q) {
  if constexpr (std::is_floating_point_v<T>) {
    return p + q;
  } else {
    // Wrapping add, so INT_MAX + 1 gives INT_MIN.
    return Wrap<T>(U<T>(p) + U<T>(q));
  }
}
template <typename T>
T Negate(T p) {
  if constexpr (std::is_floating_point_v<T>) {
    return -p;
  } else {
    // Wrapping negate, so INT_MIN stays INT_MIN.
    return Wrap<T>(U<T>(0) - U<T>(p));
  }
}
template <typename T>
T Multiply(T p, T q) {
  if constexpr (std::is_floating_point_v<T>) {
    return p * q;
  } else {
    return Wrap<T>(U<T>(p) * U<T>(q));
  }
}

// Every element of the divisor tensor is scanned, whether or not broadcasting reaches it.
template <typename T>
bool HasZero(const TfLiteTensor& t) {
  const T* p = Data<T>(t);
  for (int64_t i = 0, n = NumElements(t); i < n; ++i) {
    if (p[i] == 0) return true;
  }
  return false;
}

// Clamps the finished output in place to the activation's float range. NONE leaves it untouched.
template <typename T>
void Clamp(TfLiteTensor& out, int8_t activation) {
  if (activation == schema::kActNone) return;
  float low = 0.0f;
  float high = 0.0f;
  ActivationRange(activation, &low, &high);
  T* p = Data<T>(out);
  for (int64_t i = 0, n = NumElements(out); i < n; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      p[i] = std::min(std::max(p[i], low), high);
    } else {
      // Integers are compared through float. The upper bound is applied only when it is finite,
      // because converting an infinite float to an integer is undefined.
      if (static_cast<float>(p[i]) < low) p[i] = static_cast<T>(low);
      if (std::isfinite(high) && static_cast<float>(p[i]) > high) p[i] = static_cast<T>(high);
    }
  }
}

template <typename T>
bool EvalArithmetic(OpContext& ctx) {
  const TfLiteTensor& a = ctx.Input(0);
  const TfLiteTensor& x = ctx.Input(1);
  TfLiteTensor& out = ctx.Output(0);
  const int32_t code = ctx.node().code;
  const bool is_int = !std::is_floating_point_v<T>;
  // The zero check runs before any output is written, and only for integer DIV, FLOOR_DIV and
  // FLOOR_MOD. Float division by zero yields inf or NaN instead.
  if (is_int && (code == b::kDiv || code == b::kFloorDiv || code == b::kFloorMod) && HasZero<T>(x)) {
    return ctx.Fail("integer division by zero");
  }
  switch (code) {
    case b::kAdd: Apply<T, T>(a, x, out, [](T p, T q) { return Add(p, q); }); break;
    // Subtraction is written as adding the wrapping negation, so integer overflow wraps here as
    // well.
    case b::kSub: Apply<T, T>(a, x, out, [](T p, T q) { return Add(p, Negate(q)); }); break;
    case b::kMul: Apply<T, T>(a, x, out, [](T p, T q) { return Multiply(p, q); }); break;
    case b::kDiv: Apply<T, T>(a, x, out, Divide<T>); break;
    case b::kMaximum: Apply<T, T>(a, x, out, [](T p, T q) { return p > q ? p : q; }); break;
    case b::kMinimum: Apply<T, T>(a, x, out, [](T p, T q) { return p < q ? p : q; }); break;
    case b::kSquaredDifference:
      Apply<T, T>(a, x, out, [](T p, T q) {
        const T d = Add(p, Negate(q));
        return Multiply(d, d);
      });
      break;
    case b::kFloorDiv: Apply<T, T>(a, x, out, FloorDiv<T>); break;
    case b::kFloorMod: Apply<T, T>(a, x, out, FloorMod<T>); break;
    case b::kPow:
      if constexpr (std::is_floating_point_v<T>) {
        Apply<T, T>(a, x, out, [](T p, T q) { return std::pow(p, q); });
      } else {
        Apply<T, T>(a, x, out, IntPow<T>);
      }
      break;
    // Applies to every T, though PrepareBinary lets only float32 reach PRELU.
    case b::kPrelu: Apply<T, T>(a, x, out, [](T p, T q) { return p >= 0 ? p : Multiply(p, q); }); break;
    // Comparisons return here rather than break. Their output holds uint8_t booleans, which
    // Clamp<T> must not treat as T.
    case b::kLess: Apply<T, uint8_t>(a, x, out, [](T p, T q) -> uint8_t { return p < q; }); return true;
    case b::kGreater: Apply<T, uint8_t>(a, x, out, [](T p, T q) -> uint8_t { return p > q; }); return true;
    case b::kLessEqual: Apply<T, uint8_t>(a, x, out, [](T p, T q) -> uint8_t { return p <= q; }); return true;
    case b::kGreaterEqual: Apply<T, uint8_t>(a, x, out, [](T p, T q) -> uint8_t { return p >= q; }); return true;
    case b::kEqual: Apply<T, uint8_t>(a, x, out, [](T p, T q) -> uint8_t { return p == q; }); return true;
    case b::kNotEqual: Apply<T, uint8_t>(a, x, out, [](T p, T q) -> uint8_t { return p != q; }); return true;
    default: return ctx.Fail("no arithmetic for this operator");
  }
  int8_t activation = 0;
  // The return value can be ignored, since PrepareBinary already validated the same activation.
  FusedActivation(ctx, &activation);
  Clamp<T>(out, activation);
  return true;
}

// Compares the raw bool bytes. Comparing (p == q) against `equal` turns the result into p != q for
// NOT_EQUAL.
bool EvalBoolEquality(OpContext& ctx) {
  const bool equal = ctx.node().code == b::kEqual;
  Apply<uint8_t, uint8_t>(ctx.Input(0), ctx.Input(1), ctx.Output(0),
                          [equal](uint8_t p, uint8_t q) -> uint8_t { return (p == q) == equal; });
  return true;
}

// Dispatches on the first input's type. PrepareBinary has made both input types equal, and it lets
// bool through only for EQUAL and NOT_EQUAL.
bool EvalBinary(OpContext& ctx) {
  switch (ctx.Input(0).type) {
    case kTfLiteFloat32: return EvalArithmetic<float>(ctx);
    case kTfLiteInt32: return EvalArithmetic<int32_t>(ctx);
    case kTfLiteInt64: return EvalArithmetic<int64_t>(ctx);
    case kTfLiteBool: return EvalBoolEquality(ctx);
    default: return ctx.Fail("unsupported type");
  }
}

PrepareResult PrepareSelect(OpContext& ctx) {
  if (!ctx.ExpectCounts(3, 1) || !ctx.ExpectType(ctx.Input(0), kTfLiteBool)) return Error();
  const TfLiteTensor& x = ctx.Input(1);
  const TfLiteTensor& y = ctx.Input(2);
  if (x.type != y.type) {
    ctx.Fail("value types differ (%s and %s)", TypeName(x.type), TypeName(y.type));
    return Error();
  }
  std::vector<int32_t> xy;
  std::vector<int32_t> shape;
  // The two values are broadcast with each other first, then that shape is broadcast with the
  // condition.
  if (!BroadcastShape(x.dims, y.dims, &xy) || !BroadcastShape(ctx.Input(0).dims, xy, &shape)) {
    ctx.Fail("condition and values do not broadcast");
    return Error();
  }
  return Check(ctx.SetOutput(0, x.type, std::move(shape)));
}

// The copy is type-agnostic: each output element takes ElementSize bytes from x or y, chosen by
// whether the condition byte is nonzero.
bool EvalSelect(OpContext& ctx) {
  const TfLiteTensor& cond = ctx.Input(0);
  const TfLiteTensor& x = ctx.Input(1);
  const TfLiteTensor& y = ctx.Input(2);
  TfLiteTensor& out = ctx.Output(0);
  const std::size_t size = ElementSize(out.type);
  const auto* pc = Data<uint8_t>(cond);
  const auto* px = Data<uint8_t>(x);
  const auto* py = Data<uint8_t>(y);
  auto* po = Data<uint8_t>(out);
  ForEachBroadcast<3>(out.dims, {&cond.dims, &x.dims, &y.dims}, [&](int64_t o, const std::array<int64_t, 3>& ix) {
    // ForEachBroadcast returns element indices, so they are scaled by the element size to get byte
    // offsets.
    const uint8_t* src = pc[ix[0]] ? px + ix[1] * size : py + ix[2] * size;
    std::memcpy(po + o * size, src, size);
  });
  return true;
}

}  // namespace

// One Prepare/Eval pair serves all seventeen binary codes. Each function branches on the node code
// internally.
void RegisterElementwiseBinary(KernelTable& table) {
  const Kernel binary{PrepareBinary, EvalBinary};
  for (int32_t code :
       {b::kAdd, b::kSub, b::kMul, b::kDiv, b::kMaximum, b::kMinimum, b::kSquaredDifference, b::kPow, b::kFloorDiv,
        b::kFloorMod, b::kPrelu, b::kLess, b::kGreater, b::kLessEqual, b::kGreaterEqual, b::kEqual, b::kNotEqual}) {
    table.Add(code, binary);
  }
  table.Add(b::kSelectV2, {PrepareSelect, EvalSelect});
}

}  // namespace corvane::tflite
