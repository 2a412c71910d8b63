// Element-wise operations: type promotion and broadcasting, then one node.

#include <cmath>
#include <limits>

#include "core/fail.h"
#include "core/ops_common.h"

namespace mlx::core {

namespace {

// The output keeps the input shape; the caller picks the output dtype.
array unary(const array& a, UnaryOp op, Dtype out_type) { return make_node<Unary>(a.shape(), out_type, {a}, op); }

// Floor, ceil and round leave integers as they are.
array rounding(const array& a, UnaryOp op) {
  // Any type that is not floating point returns the input itself, with no node added.
  if (!is_floating_point(a.dtype())) {
    return a;
  }
  return unary(a, op, a.dtype());
}

// A float function: integers compute in float32.
array float_unary(const array& a, UnaryOp op, StreamOrDevice s) {
  // The input is first cast to its float type, so int32 computes in float32 and float16 stays
  // float16.
  Dtype t = float_type_of(a.dtype());
  array x = astype(a, t, s);
  return unary(x, op, t);
}

// Both inputs are cast to the compute type and broadcast together. The node takes the broadcast
// shape, while its output dtype may differ from the compute type, as with comparisons giving bool.
array binary(const array& a, const array& b, BinaryOp op, Dtype compute, Dtype out, StreamOrDevice s) {
  // Casting happens before broadcasting, so a failed broadcast is reported only after the casts
  // are set up.
  auto in = broadcast_arrays({astype(a, compute, s), astype(b, compute, s)}, s);
  return make_node<Binary>(in[0].shape(), out, {in[0], in[1]}, op);
}

// The promoted type is used both to compute and for the output, so int32 + float32 yields float32.
array arithmetic(const array& a, const array& b, BinaryOp op, StreamOrDevice s) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  return binary(a, b, op, t, t, s);
}

// Values are compared in the promoted type, but the result is always bool.
array comparison(const array& a, const array& b, BinaryOp op, StreamOrDevice s) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  return binary(a, b, op, t, bool_, s);
}

// The promoted type is lifted to a float type, so dividing int32 by int32 computes and returns
// float32.
array float_binary(const array& a, const array& b, BinaryOp op, StreamOrDevice s) {
  Dtype t = float_type_of(promote_types(a.dtype(), b.dtype()));
  return binary(a, b, op, t, t, s);
}

// The promoted type must be integral.
array bitwise(const array& a, const array& b, BinaryOp op, const char* where, StreamOrDevice s) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  if (!is_integral(t)) {
    fail(where, "Bitwise operations only allowed on integer types.");
  }
  // Shifting bool values is done in uint8, so the result of a bool shift has dtype uint8.
  if (t == bool_ && (op == BinaryOp::LeftShift || op == BinaryOp::RightShift)) {
    t = uint8;
  }
  return binary(a, b, op, t, t, s);
}

}  // namespace

// Bool and unsigned values are already non-negative, so they return unchanged.
array abs(const array& a, StreamOrDevice) {
  if (a.dtype() == bool_ || is_unsigned(a.dtype())) {
    return a;
  }
  // The magnitude of a complex64 value is real, so the output is float32; other types keep their
  // dtype.
  return unary(a, UnaryOp::Abs, a.dtype() == complex64 ? float32 : a.dtype());
}
// Negating bool is refused rather than reinterpreted.
array negative(const array& a, StreamOrDevice) {
  if (a.dtype() == bool_) {
    fail("negative", "The negative operation is not supported for bool arrays.");
  }
  return unary(a, UnaryOp::Negative, a.dtype());
}
// The sign of a bool value is the value itself.
array sign(const array& a, StreamOrDevice) {
  if (a.dtype() == bool_) {
    return a;
  }
  return unary(a, UnaryOp::Sign, a.dtype());
}
// The input is cast to bool first, so any nonzero value counts as true before it is negated.
array logical_not(const array& a, StreamOrDevice s) { return unary(astype(a, bool_, s), UnaryOp::LogicalNot, bool_); }
// Both operands are cast to bool, and the result is bool.
array logical_and(const array& a, const array& b, StreamOrDevice s) {
  return binary(a, b, BinaryOp::LogicalAnd, bool_, bool_, s);
}
array logical_or(const array& a, const array& b, StreamOrDevice s) {
  return binary(a, b, BinaryOp::LogicalOr, bool_, bool_, s);
}
// The numerator is 1 in the input's float type, and divide then computes in floating point, so
// integer inputs give float32.
array reciprocal(const array& a, StreamOrDevice s) {
  Dtype t = float_type_of(a.dtype());
  return divide(array(1.0f, t), a, s);
}
array add(const array& a, const array& b, StreamOrDevice s) { return arithmetic(a, b, BinaryOp::Add, s); }
array subtract(const array& a, const array& b, StreamOrDevice s) { return arithmetic(a, b, BinaryOp::Subtract, s); }
array multiply(const array& a, const array& b, StreamOrDevice s) { return arithmetic(a, b, BinaryOp::Multiply, s); }
// This is true division: integer operands give float results, for example 7 / 2 = 3.5.
array divide(const array& a, const array& b, StreamOrDevice s) { return float_binary(a, b, BinaryOp::Divide, s); }
// One DivMod node yields two outputs, quotient and remainder, each with the broadcast shape and
// the promoted dtype.
std::vector<array> divmod(const array& a, const array& b, StreamOrDevice s) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  auto in = broadcast_arrays({astype(a, t, s), astype(b, t, s)}, s);
  // Both outputs share the same inputs and differ only by output index.
  return array::make_arrays({in[0].shape(), in[0].shape()}, {t, t}, std::make_shared<DivMod>(), in);
}
// For floating types the result is the floor of true division, so -7.0 // 2.0 gives -4.
array floor_divide(const array& a, const array& b, StreamOrDevice s) {
  Dtype t = promote_types(a.dtype(), b.dtype());
  if (is_floating_point(t)) {
    return floor(divide(a, b, s), s);
  }
  // For integer types, Divide runs directly in the integer type, skipping the float conversion
  // that divide() applies.
  return binary(a, b, BinaryOp::Divide, t, t, s);
}
array remainder(const array& a, const array& b, StreamOrDevice s) { return arithmetic(a, b, BinaryOp::Remainder, s); }
array maximum(const array& a, const array& b, StreamOrDevice s) { return arithmetic(a, b, BinaryOp::Maximum, s); }
array minimum(const array& a, const array& b, StreamOrDevice s) { return arithmetic(a, b, BinaryOp::Minimum, s); }
// floor and ceil leave non-floating inputs untouched through rounding.
array floor(const array& a, StreamOrDevice) { return rounding(a, UnaryOp::Floor); }
array ceil(const array& a, StreamOrDevice) { return rounding(a, UnaryOp::Ceil); }
// square keeps the input dtype, so integers square in their own type.
array square(const array& a, StreamOrDevice) { return unary(a, UnaryOp::Square, a.dtype()); }
array exp(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Exp, s); }
array sin(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Sin, s); }
array cos(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Cos, s); }
array tan(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Tan, s); }
array arcsin(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::ArcSin, s); }
array arccos(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::ArcCos, s); }
array arctan(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::ArcTan, s); }
array arctan2(const array& a, const array& b, StreamOrDevice s) { return float_binary(a, b, BinaryOp::ArcTan2, s); }
array sinh(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Sinh, s); }
array cosh(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Cosh, s); }
array tanh(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Tanh, s); }
array arcsinh(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::ArcSinh, s); }
array arccosh(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::ArcCosh, s); }
array arctanh(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::ArcTanh, s); }
// The constant is built in the float type of a, and multiply then promotes, so int32 input gives
// float32 degrees.
array degrees(const array& a, StreamOrDevice s) {
  Dtype t = float_type_of(a.dtype());
  return multiply(a, array(static_cast<float>(180.0 / M_PI), t), s);
}
// This mirrors degrees with the inverse factor.
array radians(const array& a, StreamOrDevice s) {
  Dtype t = float_type_of(a.dtype());
  return multiply(a, array(static_cast<float>(M_PI / 180.0), t), s);
}
array log(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Log, s); }
array log2(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Log2, s); }
array log10(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Log10, s); }
array log1p(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Log1p, s); }
array logaddexp(const array& a, const array& b, StreamOrDevice s) { return float_binary(a, b, BinaryOp::LogAddExp, s); }
array sigmoid(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Sigmoid, s); }
array erf(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Erf, s); }
array erfinv(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::ErfInv, s); }
array expm1(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Expm1, s); }
// stop_gradient still adds a Unary node with the same dtype and shape.
array stop_gradient(const array& a, StreamOrDevice) { return unary(a, UnaryOp::StopGradient, a.dtype()); }
// Rounding to a number of decimals scales up, rounds, and scales back.
array round(const array& a, int decimals, StreamOrDevice s) {
  if (decimals == 0 || !is_floating_point(a.dtype())) {
    return rounding(a, UnaryOp::Round);
  }
  // The scale is 10^decimals in the dtype of a. Negative decimals give a fraction, for example 0.1
  // for -1.
  array scale = array(static_cast<float>(std::pow(10.0, decimals)), a.dtype());
  // For 1.2345 with decimals 2: 123.45 rounds to 123, and dividing by 100 gives about 1.23. With
  // decimals -1, 1234 becomes 123.4, rounds to 123, and comes back as 1230.
  return divide(unary(multiply(a, scale, s), UnaryOp::Round, a.dtype()), scale, s);
}
array sqrt(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Sqrt, s); }
array rsqrt(const array& a, StreamOrDevice s) { return float_unary(a, UnaryOp::Rsqrt, s); }
// power uses plain promotion, so two integer operands give an integer result.
array power(const array& a, const array& b, StreamOrDevice s) { return arithmetic(a, b, BinaryOp::Power, s); }
// Only complex64 is treated as complex; any other dtype returns unchanged.
array conjugate(const array& a, StreamOrDevice) {
  if (a.dtype() != complex64) {
    return a;
  }
  return unary(a, UnaryOp::Conjugate, complex64);
}
// real of a non-complex array is the array itself; of complex64 it is float32.
array real(const array& a, StreamOrDevice) {
  if (a.dtype() != complex64) {
    return a;
  }
  return unary(a, UnaryOp::Real, float32);
}
// imag of a non-complex array is zeros in the same shape and dtype.
array imag(const array& a, StreamOrDevice s) {
  if (a.dtype() != complex64) {
    return zeros_like(a, s);
  }
  return unary(a, UnaryOp::Imag, float32);
}
array bitwise_and(const array& a, const array& b, StreamOrDevice s) {
  return bitwise(a, b, BinaryOp::BitwiseAnd, "bitwise_and", s);
}
array bitwise_or(const array& a, const array& b, StreamOrDevice s) {
  return bitwise(a, b, BinaryOp::BitwiseOr, "bitwise_or", s);
}
array bitwise_xor(const array& a, const array& b, StreamOrDevice s) {
  return bitwise(a, b, BinaryOp::BitwiseXor, "bitwise_xor", s);
}
array left_shift(const array& a, const array& b, StreamOrDevice s) {
  return bitwise(a, b, BinaryOp::LeftShift, "left_shift", s);
}
array right_shift(const array& a, const array& b, StreamOrDevice s) {
  return bitwise(a, b, BinaryOp::RightShift, "right_shift", s);
}
// Inversion keeps the dtype and requires an integral type.
array bitwise_invert(const array& a, StreamOrDevice) {
  if (!is_integral(a.dtype())) {
    fail("bitwise_invert", "Bitwise inversion only allowed on integer types.");
  }
  return unary(a, UnaryOp::BitwiseInvert, a.dtype());
}

// All comparisons share comparison(): promote, broadcast, and return bool.
array equal(const array& a, const array& b, StreamOrDevice s) { return comparison(a, b, BinaryOp::Equal, s); }
array not_equal(const array& a, const array& b, StreamOrDevice s) { return comparison(a, b, BinaryOp::NotEqual, s); }
array greater(const array& a, const array& b, StreamOrDevice s) { return comparison(a, b, BinaryOp::Greater, s); }
array greater_equal(const array& a, const array& b, StreamOrDevice s) {
  return comparison(a, b, BinaryOp::GreaterEqual, s);
}
array less(const array& a, const array& b, StreamOrDevice s) { return comparison(a, b, BinaryOp::Less, s); }
array less_equal(const array& a, const array& b, StreamOrDevice s) { return comparison(a, b, BinaryOp::LessEqual, s); }

// array_equal yields a single bool scalar, not an element-wise mask.
array array_equal(const array& a, const array& b, bool equal_nan, StreamOrDevice s) {
  // Different shapes give false immediately, without trying to broadcast.
  if (a.shape() != b.shape()) {
    return array(false);
  }
  Dtype t = promote_types(a.dtype(), b.dtype());
  // equal_nan matters only for floating types, because other types cannot hold NaN.
  bool nan_equal = equal_nan && is_floating_point(t);
  array eq = binary(a, b, nan_equal ? BinaryOp::NaNEqual : BinaryOp::Equal, t, bool_, s);
  return all(eq, false, s);
}

// Types that are neither floating nor complex cannot hold NaN, so the result is all false.
array isnan(const array& a, StreamOrDevice s) {
  if (!is_floating_point(a.dtype()) && !is_complex(a.dtype())) {
    return full(a.shape(), false, bool_, s);
  }
  // NaN is the only value that compares unequal to itself.
  return not_equal(a, a, s);
}
// An element is infinite when it is either positive or negative infinity.
array isinf(const array& a, StreamOrDevice s) { return logical_or(isposinf(a, s), isneginf(a, s), s); }
// Finite means neither infinite nor NaN.
array isfinite(const array& a, StreamOrDevice s) { return logical_not(logical_or(isinf(a, s), isnan(a, s), s), s); }
// Non-floating types cannot hold infinity, so the result is all false.
array isposinf(const array& a, StreamOrDevice s) {
  if (!is_floating_point(a.dtype())) {
    return full(a.shape(), false, bool_, s);
  }
  // Infinity is expressed in the dtype of a before comparing.
  return equal(a, array(std::numeric_limits<float>::infinity(), a.dtype()), s);
}
array isneginf(const array& a, StreamOrDevice s) {
  if (!is_floating_point(a.dtype())) {
    return full(a.shape(), false, bool_, s);
  }
  return equal(a, array(-std::numeric_limits<float>::infinity(), a.dtype()), s);
}

// where picks from x where condition is true and from y elsewhere.
array where(const array& condition, const array& x, const array& y, StreamOrDevice s) {
  Dtype t = promote_types(x.dtype(), y.dtype());
  // x and y are promoted to one dtype, condition is cast to bool, and all three are broadcast to a
  // shared shape.
  auto in = broadcast_arrays({astype(condition, bool_, s), astype(x, t, s), astype(y, t, s)}, s);
  return make_node<Select>(in[0].shape(), t, {in[0], in[1], in[2]});
}

// The test is |a - b| <= atol + rtol * |b|, which scales with b only, so swapping a and b can
// change the answer.
array isclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
  // For example, a = 1.0, b = 1.1, rtol 0.05 and atol 0 give a limit of 0.055 against a difference
  // of 0.1, which is false.
  array rhs = add(array(static_cast<float>(atol)), multiply(array(static_cast<float>(rtol)), abs(b, s), s), s);
  array lhs = abs(subtract(a, b, s), s);
  array out = less_equal(lhs, rhs, s);
  // Where either value is infinite, the difference is unusable, for example inf - inf is NaN, so
  // those elements are decided separately.
  array any_inf = logical_or(isinf(a, s), isinf(b, s), s);
  // Two infinities count as close only when they are equal, meaning they have the same sign.
  array both_inf = logical_and(any_inf, equal(a, b, s), s);
  // The tolerance result is kept only where neither value is infinite; the infinity cases are then
  // added back.
  out = logical_or(logical_and(out, logical_not(any_inf, s), s), both_inf, s);
  // NaN never passes the tolerance test, so two NaNs match only when equal_nan is set.
  if (equal_nan) {
    out = logical_or(out, logical_and(isnan(a, s), isnan(b, s), s), s);
  }
  return out;
}

// allclose reduces isclose to one bool that is true only if every element is close.
array allclose(const array& a, const array& b, double rtol, double atol, bool equal_nan, StreamOrDevice s) {
  return all(isclose(a, b, rtol, atol, equal_nan, s), false, s);
}

// The operators forward to the named functions using the default StreamOrDevice argument.
array operator-(const array& a) { return negative(a); }
array operator!(const array& a) { return logical_not(a); }
array operator+(const array& a, const array& b) { return add(a, b); }
array operator-(const array& a, const array& b) { return subtract(a, b); }
array operator*(const array& a, const array& b) { return multiply(a, b); }
array operator/(const array& a, const array& b) { return divide(a, b); }
array operator%(const array& a, const array& b) { return remainder(a, b); }
array operator==(const array& a, const array& b) { return equal(a, b); }
array operator!=(const array& a, const array& b) { return not_equal(a, b); }
array operator<(const array& a, const array& b) { return less(a, b); }
array operator<=(const array& a, const array& b) { return less_equal(a, b); }
array operator>(const array& a, const array& b) { return greater(a, b); }
array operator>=(const array& a, const array& b) { return greater_equal(a, b); }
array operator&&(const array& a, const array& b) { return logical_and(a, b); }
array operator||(const array& a, const array& b) { return logical_or(a, b); }
array operator&(const array& a, const array& b) { return bitwise_and(a, b); }
array operator|(const array& a, const array& b) { return bitwise_or(a, b); }
array operator^(const array& a, const array& b) { return bitwise_xor(a, b); }
array operator<<(const array& a, const array& b) { return left_shift(a, b); }
array operator>>(const array& a, const array& b) { return right_shift(a, b); }
array operator~(const array& a) { return bitwise_invert(a); }

}  // namespace mlx::core
