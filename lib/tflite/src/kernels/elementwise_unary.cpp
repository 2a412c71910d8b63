// Element-wise functions, activations, CAST, ZEROS_LIKE and DEQUANTIZE.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernel.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;

bool AcceptsIntegers(int32_t code) { return code == b::kAbs || code == b::kNeg || code == b::kSquare; }

// float32 is accepted for every code, while int32 and int64 are accepted only for ABS, NEG and
// SQUARE. The output matches the input's type and shape.
PrepareResult PrepareUnary(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  const bool is_int = x.type == kTfLiteInt32 || x.type == kTfLiteInt64;
  if (x.type != kTfLiteFloat32 && !(is_int && AcceptsIntegers(ctx.node().code))) {
    ctx.Fail("input type %s is not supported", TypeName(x.type));
    return Error();
  }
  return Check(ctx.SetOutput(0, x.type, x.dims));
}

// Float-only. Integer inputs go through EvalIntegerUnary instead.
template <typename Fn>
void Map(const TfLiteTensor& x, TfLiteTensor& out, Fn fn) {
  const float* px = Data<float>(x);
  float* po = Data<float>(out);
  const int64_t n = NumElements(out);
  for (int64_t i = 0; i < n; ++i) po[i] = fn(px[i]);
}

float Relu6(float v) { return std::min(std::max(v, 0.0f), 6.0f); }

// The work is done in the unsigned type so it wraps: ABS and NEG of int32 -2147483648 both give
// -2147483648, and SQUARE keeps the low N bits of the product.
template <typename T>
bool EvalIntegerUnary(OpContext& ctx) {
  using U = std::make_unsigned_t<T>;
  const T* px = Data<T>(ctx.Input(0));
  T* po = Data<T>(ctx.Output(0));
  const int32_t code = ctx.node().code;
  for (int64_t i = 0, n = NumElements(ctx.Output(0)); i < n; ++i) {
    const U v = static_cast<U>(px[i]);
    const U neg = U(0) - v;
    if (code == b::kAbs) po[i] = static_cast<T>(px[i] < 0 ? neg : v);
    if (code == b::kNeg) po[i] = static_cast<T>(neg);
    if (code == b::kSquare) po[i] = static_cast<T>(v * v);
  }
  return true;
}

// The integer types are dispatched before the switch, so the switch only ever sees float32.
bool EvalUnary(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  TfLiteTensor& out = ctx.Output(0);
  if (x.type == kTfLiteInt32) return EvalIntegerUnary<int32_t>(ctx);
  if (x.type == kTfLiteInt64) return EvalIntegerUnary<int64_t>(ctx);
  switch (ctx.node().code) {
    case b::kAbs: Map(x, out, [](float v) { return std::fabs(v); }); break;
    case b::kNeg: Map(x, out, [](float v) { return -v; }); break;
    case b::kSquare: Map(x, out, [](float v) { return v * v; }); break;
    case b::kSqrt: Map(x, out, [](float v) { return std::sqrt(v); }); break;
    // An input of 0 gives +inf, and a negative input gives NaN.
    case b::kRsqrt: Map(x, out, [](float v) { return 1.0f / std::sqrt(v); }); break;
    case b::kExp: Map(x, out, [](float v) { return std::exp(v); }); break;
    case b::kLog: Map(x, out, [](float v) { return std::log(v); }); break;
    case b::kTanh: Map(x, out, [](float v) { return std::tanh(v); }); break;
    case b::kLogistic: Map(x, out, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }); break;
    case b::kFloor: Map(x, out, [](float v) { return std::floor(v); }); break;
    case b::kCeil: Map(x, out, [](float v) { return std::ceil(v); }); break;
    case b::kRound: Map(x, out, [](float v) { return std::nearbyint(v); }); break;  // ties to even
    case b::kSin: Map(x, out, [](float v) { return std::sin(v); }); break;
    case b::kCos: Map(x, out, [](float v) { return std::cos(v); }); break;
    case b::kRelu: Map(x, out, [](float v) { return std::max(v, 0.0f); }); break;
    case b::kRelu6: Map(x, out, Relu6); break;
    case b::kReluN1To1: Map(x, out, [](float v) { return std::min(std::max(v, -1.0f), 1.0f); }); break;
    // ELU with alpha fixed at 1. expm1 stays accurate for small negative inputs.
    case b::kElu: Map(x, out, [](float v) { return v >= 0.0f ? v : std::expm1(v); }); break;
    // Hard swish: x * relu6(x + 3) / 6. For example, -1 maps to -1 * 2 / 6 = -1/3.
    case b::kHardSwish: Map(x, out, [](float v) { return v * Relu6(v + 3.0f) / 6.0f; }); break;
    case b::kLeakyRelu: {
      // Alpha is the first float of the LEAKY_RELU options.
      const float alpha = ctx.GetOptions(schema::options::kLeakyRelu).Float(0);
      Map(x, out, [alpha](float v) { return v >= 0.0f ? v : alpha * v; });
      break;
    }
    case b::kGelu: {
      // The first bool of the GELU options picks the tanh approximation. Otherwise the exact form
      // with erf is used.
      if (ctx.GetOptions(schema::options::kGelu).Bool(0)) {
        const float k = std::sqrt(2.0f / static_cast<float>(M_PI));
        Map(x, out, [k](float v) { return 0.5f * v * (1.0f + std::tanh(k * (v + 0.044715f * v * v * v))); });
      } else {
        const float inv_sqrt2 = static_cast<float>(M_SQRT1_2);
        Map(x, out, [inv_sqrt2](float v) { return 0.5f * v * (1.0f + std::erf(v * inv_sqrt2)); });
      }
      break;
    }
    default: return ctx.Fail("no function for this operator");
  }
  return true;
}

// Works for any type, since Eval only zeroes bytes.
PrepareResult PrepareZerosLike(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  return Check(ctx.SetOutput(0, ctx.Input(0).type, ctx.Input(0).dims));
}

bool EvalZerosLike(OpContext& ctx) {
  TfLiteTensor& out = ctx.Output(0);
  // Zeroes the raw bytes, which reads as zero for every supported type. An empty output skips the
  // memset.
  if (out.bytes > 0) std::memset(out.data, 0, out.bytes);
  return true;
}

bool CastableType(TfLiteType t) {
  return t == kTfLiteFloat32 || t == kTfLiteInt32 || t == kTfLiteInt64 || t == kTfLiteBool || t == kTfLiteUInt8;
}

// The target type is read from the output tensor as already declared. Only the shape is taken from
// the input.
PrepareResult PrepareCast(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  const TfLiteType to = ctx.Output(0).type;
  if (!CastableType(x.type) || !CastableType(to)) {
    ctx.Fail("cast from %s to %s is not supported", TypeName(x.type), TypeName(to));
    return Error();
  }
  return Check(ctx.SetOutput(0, to, x.dims));
}

// The default branch reads bool and uint8 as a byte. int64 goes through double, which is exact
// only up to 2^53, so EvalCast bypasses it for int64 sources where that matters.
double LoadAsDouble(const TfLiteTensor& t, int64_t i) {
  switch (t.type) {
    case kTfLiteFloat32: return Data<float>(t)[i];
    case kTfLiteInt32: return Data<int32_t>(t)[i];
    case kTfLiteInt64: return static_cast<double>(Data<int64_t>(t)[i]);
    default: return Data<uint8_t>(t)[i];
  }
}

// Float to integer truncates toward zero; values beyond the range saturate
// (the conversion itself would be undefined).
template <typename T>
T ToInteger(double v) {
  // NaN becomes 0.
  if (std::isnan(v)) return 0;
  const double low = static_cast<double>(std::numeric_limits<T>::lowest());
  const double high = static_cast<double>(std::numeric_limits<T>::max());
  // For int64, max() becomes exactly 2^63 as a double, so `v >= high` catches every value that
  // would not fit. Examples: 3e9 to int32 gives 2147483647, and -1.5 to uint8 truncates to -1 and
  // gives 0.
  if (v <= low) return std::numeric_limits<T>::lowest();
  if (v >= high) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

bool EvalCast(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  TfLiteTensor& out = ctx.Output(0);
  const int64_t n = NumElements(out);
  for (int64_t i = 0; i < n; ++i) {
    // Copying int64 to int64 directly keeps values above 2^53 exact.
    if (x.type == kTfLiteInt64 && out.type == kTfLiteInt64) {
      Data<int64_t>(out)[i] = Data<int64_t>(x)[i];
      continue;
    }
    const double v = LoadAsDouble(x, i);
    switch (out.type) {
      case kTfLiteFloat32:
        // An int64 source is converted straight to float, so it is rounded once and not twice
        // through double.
        Data<float>(out)[i] = x.type == kTfLiteInt64 ? static_cast<float>(Data<int64_t>(x)[i]) : static_cast<float>(v);
        break;
      // trunc rounds toward zero before saturating, so -2.7 becomes -2.
      case kTfLiteInt32: Data<int32_t>(out)[i] = ToInteger<int32_t>(std::trunc(v)); break;
      case kTfLiteInt64: Data<int64_t>(out)[i] = ToInteger<int64_t>(std::trunc(v)); break;
      // Any nonzero value becomes 1, and so does NaN, because NaN != 0 is true.
      case kTfLiteBool: Data<uint8_t>(out)[i] = v != 0.0; break;
      default: Data<uint8_t>(out)[i] = ToInteger<uint8_t>(std::trunc(v)); break;
    }
  }
  return true;
}

// Exact IEEE binary16 to binary32, subnormals and infinities included.
float HalfToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  // Exponent all ones means infinity or NaN. The mantissa moves into the high bits, so a NaN stays
  // a NaN.
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // Rebiasing from 15 to 127 adds 112.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    // Signed zero keeps only its sign bit.
    bits = sign;
  } else {
    // A subnormal is shifted until the implicit bit 0x400 appears, and each extra shift lowers the
    // exponent by one. For h = 0x0001 there are ten shifts, e = 9 and the exponent field is 103,
    // so the value is 2^(103-127) = 2^-24.
    int e = -1;
    do {
      ++e;
      mantissa <<= 1;
    } while ((mantissa & 0x400u) == 0);
    bits = sign | static_cast<uint32_t>(112 - e) << 23 | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  // memcpy copies the bits into the float without breaking aliasing rules.
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Both float16 and float32 are accepted. The output is always float32 with the input's shape.
PrepareResult PrepareDequantize(OpContext& ctx) {
  if (!ctx.ExpectCounts(1, 1)) return Error();
  const TfLiteTensor& x = ctx.Input(0);
  if (x.type != kTfLiteFloat16 && x.type != kTfLiteFloat32) {
    ctx.Fail("dequantizing %s is not supported (float16 only)", TypeName(x.type));
    return Error();
  }
  return Check(ctx.SetOutput(0, kTfLiteFloat32, x.dims));
}

bool EvalDequantize(OpContext& ctx) {
  const TfLiteTensor& x = ctx.Input(0);
  TfLiteTensor& out = ctx.Output(0);
  const int64_t n = NumElements(out);
  // A float32 input is copied byte for byte.
  if (x.type == kTfLiteFloat32) {
    std::memcpy(out.data, x.data, out.bytes);
    return true;
  }
  const uint16_t* ph = Data<uint16_t>(x);
  float* po = Data<float>(out);
  for (int64_t i = 0; i < n; ++i) po[i] = HalfToFloat(ph[i]);
  return true;
}

}  // namespace

// All twenty-one element-wise functions share one Prepare/Eval pair that branches on the node
// code.
void RegisterElementwiseUnary(KernelTable& table) {
  const Kernel unary{PrepareUnary, EvalUnary};
  for (int32_t code : {b::kAbs,  b::kNeg,      b::kSquare,    b::kSqrt, b::kRsqrt,     b::kExp,       b::kLog,
                       b::kTanh, b::kLogistic, b::kFloor,     b::kCeil, b::kRound,     b::kSin,       b::kCos,
                       b::kRelu, b::kRelu6,    b::kReluN1To1, b::kElu,  b::kHardSwish, b::kLeakyRelu, b::kGelu}) {
    table.Add(code, unary);
  }
  table.Add(b::kZerosLike, {PrepareZerosLike, EvalZerosLike});
  table.Add(b::kCast, {PrepareCast, EvalCast});
  table.Add(b::kDequantize, {PrepareDequantize, EvalDequantize});
}

}  // namespace corvane::tflite
