/*
 * Evaluates the CPU elementwise primitives: Unary, Binary, Select, DivMod and AsType. Each eval
 * checks operand sizes and dtypes, then either shares an input buffer with the output or allocates
 * it. It then dispatches on dtype to a templated float, integer or complex worker, which picks a
 * per-element lambda by op. Binary and Select first pass their operands through readable and walk
 * them piece by piece with for_each_piece into a dense output. The integer helpers give defined
 * results for overflow, zero divisors and out-of-range shifts, and costly float math on large
 * buffers is split across tasks.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/copy_collapsed.h"
#include "core/dispatch.h"
#include "core/fail.h"
#include "core/primitives.h"
#include "core/shape_arithmetic.h"
#include "cpu/dense_elements.h"
#include "cpu/element_runs.h"
#include "cpu/element_tasks.h"
#include "cpu/half_arithmetic.h"
#include "cpu/half_blocks.h"
#include "cpu/kernel_table.h"
#include "cpu/math_dispatch.h"
#include "cpu/math_functions.h"

namespace mlx::core {

namespace {

// Fails, with name as the message prefix, when any operand's element count differs from the
// output's. Only counts are compared, so a (2,3) operand passes against a (3,2) output.
void check_same_size(const std::vector<array>& inputs, const array& out, const char* name) {
  for (auto& in : inputs) {
    if (in.size() != out.size()) {
      fail(name, "Operand of shape " + shape_to_string(in.shape()) + " does not match the output shape " +
                     shape_to_string(out.shape()) + ".");
    }
  }
}

// Compares dtypes only; sizes are checked separately by check_same_size.
void check_same_dtype(const array& a, const array& b, const char* name) {
  if (a.dtype() != b.dtype()) {
    fail(name, "Operands must have the same dtype.");
  }
}

template <typename T>
constexpr bool is_signed_int_v = std::is_integral_v<T>&& std::is_signed_v<T>;

// Wrapping integer arithmetic (signed overflow is undefined in C++).
template <typename T>
T wrap_add(T a, T b) {
  // Signed values are added in their unsigned form, which wraps modulo 2^bits, and the cast back
  // gives the two's complement result: int8 127 + 1 gives -128.
  if constexpr (is_signed_int_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
  } else if constexpr (std::is_same_v<T, bool>) {
    // Addition on bool saturates as logical or, so true + true stays true.
    return a || b;
  } else {
    return static_cast<T>(a + b);
  }
}
template <typename T>
T wrap_sub(T a, T b) {
  if constexpr (is_signed_int_v<T>) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
  } else if constexpr (std::is_same_v<T, bool>) {
    // Subtraction on bool is exclusive or: true - true gives false and false - true gives true.
    return a != b;
  } else {
    return static_cast<T>(a - b);
  }
}
template <typename T>
T wrap_mul(T a, T b) {
  if constexpr (is_signed_int_v<T>) {
    using U = std::make_unsigned_t<T>;
    using W = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, U>;
    // For example, int16 -1 * -1: both become 65535, the unsigned product is 4294836225, and
    // truncating it to int16 gives 1.
    return static_cast<T>(static_cast<W>(static_cast<U>(a)) * static_cast<W>(static_cast<U>(b)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return a && b;
  } else if constexpr (std::is_integral_v<T> && sizeof(T) < sizeof(unsigned)) {
    // Narrow unsigned types such as uint8 also promote to int, so they are multiplied as unsigned
    // for the same reason.
    return static_cast<T>(static_cast<unsigned>(a) * static_cast<unsigned>(b));
  } else {
    return static_cast<T>(a * b);
  }
}

// Truncating integer division, with defined results for the two cases that C++ leaves undefined.
template <typename T>
T int_divide(T a, T b) {
  if (b == T(0)) {
    return T(0);  // integer division by zero traps on x86; give 0 instead
  }
  if constexpr (is_signed_int_v<T>) {
    // Dividing by -1 is a wrapping negation, so the type's minimum divided by -1, which would
    // overflow, gives the minimum back.
    if (b == T(-1)) {
      return wrap_sub(T(0), a);
    }
  }
  // C++ division truncates toward zero: -7 / 2 gives -3.
  return static_cast<T>(a / b);
}

// Remainder that takes the divisor's sign (floored), matching float_remainder; a zero divisor
// gives 0.
template <typename T>
T int_remainder(T a, T b) {
  if (b == T(0)) {
    return T(0);
  }
  if constexpr (is_signed_int_v<T>) {
    // x % -1 is always 0, and returning early keeps the minimum % -1, which overflows, from being
    // evaluated.
    if (b == T(-1)) {
      return T(0);
    }
    T r = static_cast<T>(a % b);
    // C++ % takes the dividend's sign. When r and b differ in sign, adding b moves r into b's
    // range: -7 % 3 is -1, and -1 + 3 gives 2; 7 % -3 is 1, and 1 - 3 gives -2.
    if (r != 0 && ((r < 0) != (b < 0))) {
      r = static_cast<T>(r + b);
    }
    return r;
  } else {
    return static_cast<T>(a % b);
  }
}

// Floored float remainder built from fmod, which keeps the dividend's sign: fmod(-7, 3) is -1, and
// adding 3 gives 2.
template <typename C>
C float_remainder(C a, C b) {
  C r = std::fmod(a, b);
  if (r != 0 && ((r < 0) != (b < 0))) {
    r += b;
  }
  return r;
}

// Square-and-multiply over the exponent's bits, with wrapping products; an exponent of 0 gives 1,
// including for base 0.
template <typename T>
T int_power(T base, T exp) {
  if constexpr (is_signed_int_v<T>) {
    if (exp < 0) {
      // Negative exponents have integer results only for bases 1 and -1. Base 1 gives 1, base -1
      // alternates with the exponent's parity ((-1)^-3 has exp & 1 set and gives -1), and every
      // other base truncates to 0.
      return base == 1 ? T(1) : (base == -1 ? ((exp & 1) ? T(-1) : T(1)) : T(0));
    }
  }
  T result = 1;
  // Trace of 3^5: exp 5 is odd, so result becomes 3 and base 9; exp 2 is even and base becomes 81;
  // exp 1 is odd, so result becomes 3 * 81 = 243, and exp reaches 0.
  while (exp) {
    if (exp & 1) {
      result = wrap_mul(result, base);
    }
    exp = static_cast<T>(exp >> 1);
    base = wrap_mul(base, base);
  }
  return result;
}

// Shift counts outside [0, bits) are undefined in C++. Here they give 0, as if every bit had been
// shifted out. Shifting the unsigned form keeps a negative a defined.
template <typename T>
T shift_left(T a, T b) {
  constexpr int bits = static_cast<int>(sizeof(T) * 8);
  // For int8, a count of 8 or of -1 gives 0.
  if (b < 0 || b >= bits) {
    return T(0);
  }
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(static_cast<U>(a) << b));
}

// Right shift whose out-of-range counts behave as a shift past every bit.
template <typename T>
T shift_right(T a, T b) {
  constexpr int bits = static_cast<int>(sizeof(T) * 8);
  if (b < 0 || b >= bits) {
    // Shifting past every bit leaves only sign copies: -1 for a negative signed value and 0 for
    // any other value.
    return (is_signed_int_v<T> && a < 0) ? T(-1) : T(0);
  }
  return static_cast<T>(a >> b);
}

// Floats per stack buffer in in_float_blocks and run_rounding: 256 floats, 1 KiB each.
constexpr size_t kFloatBlock = 256;

// Applies f to each of out.size() elements, reading in's buffer linearly as T. It writes whatever
// type f returns, which is how complex Real gives float and LogicalNot gives bool. It needs in to
// be dense, with as many elements as out.
template <typename T, typename F>
void map1(const array& in, array& out, F f) {
  const T* x = in.data<T>();
  auto* y = out.data<decltype(f(x[0]))>();
  size_t n = out.size();
  for (size_t i = 0; i < n; ++i) {
    y[i] = f(x[i]);
  }
}

// The operands of Binary and Select, each read where it lies when its
// layout has runs (element_runs.h), else through a dense copy made in
// `copies`.
const std::vector<array>& readable(const std::vector<array>& inputs, std::vector<array>& copies) {
  bool all = true;
  for (const auto& in : inputs) {
    all = all && (in.is_row_contiguous() || element_runs(in).has_value());
  }
  // When every operand can be read in place, the caller's vector is returned and copies stays
  // empty.
  if (all) {
    return inputs;
  }
  // Otherwise each operand that lacks runs is replaced by a dense copy and the rest are kept. The
  // returned reference points into copies, so copies must outlive every use of it.
  for (const auto& in : inputs) {
    copies.push_back(element_runs(in) ? in : dense_version(in));
  }
  return copies;
}

// Gathers the runs of the N operands, in order, for for_each_piece.
template <size_t N>
std::array<ElementRuns, N> runs_of(const std::array<const array*, N>& operands) {
  std::array<ElementRuns, N> r;
  for (size_t k = 0; k < N; ++k) {
    r[k] = *element_runs(*operands[k]);
  }
  return r;
}

// z = f(x, y) over the operands' pieces; the output is dense.
template <typename T, typename R, typename Pieces>
void for_each_pair(const array& a, const array& b, array& out, Pieces pieces) {
  R* z = out.data<R>();
  // for_each_piece hands over one pointer per operand (p), the piece's offset into the output and
  // its element count. pieces sees them as typed spans.
  for_each_piece<2>(runs_of<2>({&a, &b}), out.size(), [&](const auto& p, size_t offset, size_t count) {
    pieces(reinterpret_cast<const T*>(p[0]), reinterpret_cast<const T*>(p[1]), z + offset, count);
  });
}

// R is whatever f returns, so comparisons write bool while arithmetic writes T.
template <typename T, typename F>
void map2(const array& a, const array& b, array& out, F f) {
  using R = decltype(f(T{}, T{}));
  for_each_pair<T, R>(a, b, out, [&](const T* x, const T* y, R* z, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      z[i] = f(x[i], y[i]);
    }
  });
}

// Runs body over x's elements widened to float, a block at a time, and
// narrows what it leaves in the block into y.
template <typename T, typename Body>
void in_float_blocks(const T* x, T* y, size_t n, Body body) {
  // Blocks are widened into this buffer, so body works on float regardless of T.
  float v[kFloatBlock];
  for (size_t i = 0; i < n; i += kFloatBlock) {
    // The last block may be short: n = 600 gives blocks of 256, 256 and 88.
    size_t m = std::min(kFloatBlock, n - i);
    widen(x + i, v, m);
    body(v, m);
    // Only the block's final values are narrowed to T, so body's intermediate steps keep float
    // precision.
    narrow(v, y + i, m);
  }
}

// Applies op to n contiguous elements from x into y, computing in compute_t<T>. run wraps the
// standard functions, run_math places the library math inside run_math_loop, and run_rounding
// serves ops that round an intermediate to T.
template <typename T>
void unary_float(UnaryOp op, const T* x, T* y, size_t n) {
  using C = compute_t<T>;
  // Half elements go through float blocks, converted in vector form.
  constexpr bool in_blocks = is_half_v<T>;
  auto run = [&](auto f) {
    if constexpr (in_blocks) {
      in_float_blocks(x, y, n, [&](float* v, size_t m) {
        for (size_t i = 0; i < m; ++i) {
          v[i] = f(v[i]);
        }
      });
    } else {
      for (size_t i = 0; i < n; ++i) {
        // Non-half types convert each element to C and back individually.
        y[i] = static_cast<T>(f(static_cast<C>(x[i])));
      }
    }
  };
  // MLX's own math functions, in the loop form the processor takes.
  auto run_math = [&](auto f) {
    if constexpr (in_blocks) {
      in_float_blocks(x, y, n, [&](float* v, size_t m) {
        run_math_loop([&]() __attribute__((always_inline)) {
          for (size_t i = 0; i < m; ++i) {
            v[i] = f(v[i]);
          }
        });
      });
    } else {
      run_math_loop([&]() __attribute__((always_inline)) {
        for (size_t i = 0; i < n; ++i) {
          y[i] = static_cast<T>(f(static_cast<C>(x[i])));
        }
      });
    }
  };
  // Sigmoid and rsqrt round a value to T on the way: a pass of its own
  // for half elements.
  auto run_rounding = [&](auto first, auto rest) {
    if constexpr (in_blocks) {
      in_float_blocks(x, y, n, [&](float* v, size_t m) {
        float r[kFloatBlock];
        run_math_loop([&]() __attribute__((always_inline)) {
          for (size_t i = 0; i < m; ++i) {
            r[i] = first(v[i]);
          }
        });
        // Rounds first's float results to T's precision, so rest sees the same intermediate value
        // that the per-element path gets at the static_cast round trip.
        round_to<T>(r, m);
        run_math_loop([&]() __attribute__((always_inline)) {
          for (size_t i = 0; i < m; ++i) {
            v[i] = rest(v[i], r[i]);
          }
        });
      });
    } else {
      // The cast to T and back rounds first's result to T before rest uses it.
      run_math([&](C v) __attribute__((always_inline)) { return rest(v, static_cast<C>(static_cast<T>(first(v)))); });
    }
  };
  switch (op) {
    case UnaryOp::Abs: return run([](C v) { return std::fabs(v); });
    case UnaryOp::Ceil: return run([](C v) { return std::ceil(v); });
    case UnaryOp::Floor: return run([](C v) { return std::floor(v); });
    case UnaryOp::Round: return run([](C v) { return std::rint(v); });
    case UnaryOp::Negative: return run([](C v) { return -v; });
    case UnaryOp::Sign: return run([](C v) { return v < C(0) ? C(-1) : (v > C(0) ? C(1) : C(0)); });  // NaN gives 0
    case UnaryOp::Square: return run([](C v) { return v * v; });
    case UnaryOp::Exp: return run_math([](C v) { return exp_value(v); });
    case UnaryOp::Expm1: return run([](C v) { return std::expm1(v); });
    case UnaryOp::Log1p: return run([](C v) { return std::log1p(v); });
    case UnaryOp::Sin: return run_math([](C v) { return sin_value(v); });
    case UnaryOp::Cos: return run_math([](C v) { return cos_value(v); });
    case UnaryOp::Tan: return run([](C v) { return std::tan(v); });
    case UnaryOp::Sinh: return run([](C v) { return std::sinh(v); });
    case UnaryOp::Cosh: return run([](C v) { return std::cosh(v); });
    case UnaryOp::Tanh: return run([](C v) { return std::tanh(v); });
    case UnaryOp::ArcSin: return run([](C v) { return std::asin(v); });
    case UnaryOp::ArcCos: return run([](C v) { return std::acos(v); });
    case UnaryOp::ArcTan: return run([](C v) { return std::atan(v); });
    case UnaryOp::ArcSinh: return run([](C v) { return std::asinh(v); });
    case UnaryOp::ArcCosh: return run([](C v) { return std::acosh(v); });
    case UnaryOp::ArcTanh: return run([](C v) { return std::atanh(v); });
    case UnaryOp::Erf:
      // Double uses std::erf; float and half types use erf_approx inside the math loop.
      if constexpr (std::is_same_v<C, double>) {
        return run([](C v) { return std::erf(v); });
      } else {
        return run_math([](C v) { return erf_approx(v); });
      }
    // Evaluated in float even when C is double, so double results carry float precision.
    case UnaryOp::ErfInv: return run_math([](C v) { return static_cast<C>(erfinv_approx(static_cast<float>(v))); });
    case UnaryOp::Sigmoid:
      if constexpr (!std::is_same_v<T, double>) {
        // A sigmoid entry in the kernel table handles every type except double. Otherwise,
        // exp(|v|) is rounded to T and the sigmoid is formed from it.
        if (auto sigmoid = kernel_table().sigmoid) {
          return sigmoid(vector_element_of<T>(), x, y, n);
        }
      }
      return run_rounding([](C v) { return exp_value(std::fabs(v)); }, [](C v, C e) { return sigmoid_from_exp(v, e); });
    case UnaryOp::Log: return run([](C v) { return std::log(v); });
    case UnaryOp::Log2: return run([](C v) { return std::log2(v); });
    case UnaryOp::Log10: return run([](C v) { return std::log10(v); });
    case UnaryOp::Sqrt: return run([](C v) { return std::sqrt(v); });
    // The square root is rounded to T before it is inverted.
    case UnaryOp::Rsqrt: return run_rounding([](C v) { return std::sqrt(v); }, [](C, C r) { return C(1) / r; });
    default: break;
  }
  // Reached by any op that the switch lacks, such as BitwiseInvert or LogicalNot.
  throw std::invalid_argument("[Unary] Operation not supported for floating point inputs.");
}

// The math functions: each element costs tens of cycles, and none of
// them throws.
bool is_costly_math(UnaryOp op) {
  switch (op) {
    case UnaryOp::Exp:
    case UnaryOp::Expm1:
    case UnaryOp::Log1p:
    case UnaryOp::Sin:
    case UnaryOp::Cos:
    case UnaryOp::Tan:
    case UnaryOp::Sinh:
    case UnaryOp::Cosh:
    case UnaryOp::Tanh:
    case UnaryOp::ArcSin:
    case UnaryOp::ArcCos:
    case UnaryOp::ArcTan:
    case UnaryOp::ArcSinh:
    case UnaryOp::ArcCosh:
    case UnaryOp::ArcTanh:
    case UnaryOp::Erf:
    case UnaryOp::ErfInv:
    case UnaryOp::Sigmoid:
    case UnaryOp::Log:
    case UnaryOp::Log2:
    case UnaryOp::Log10: return true;
    default: return false;
  }
}

// Cheap ops run in one pass on the calling thread; costly ones are split into independent ranges.
template <typename T>
void unary_float(UnaryOp op, const array& in, array& out) {
  const T* x = in.data<T>();
  T* y = out.data<T>();
  const size_t n = out.size();
  if (!is_costly_math(op)) {
    return unary_float(op, x, y, n);
  }
  // Each element on its own, so any split gives the same bits; blocks
  // start on whole cache lines and vectors.
  constexpr size_t kLeastPerTask = 1024, kStep = 64;
  // element_tasks receives n and a floor of 1024 elements per task. split_elements cuts [0, n)
  // into ranges on 64-element steps, and each range runs the pointer overload on its own offset.
  split_elements(n, element_tasks(n, kLeastPerTask), kStep,
                 [&](size_t, size_t begin, size_t end) { unary_float(op, x + begin, y + begin, end - begin); });
}

// Integer ops through map1, with every result cast back to T.
template <typename T>
void unary_integer(UnaryOp op, const array& in, array& out) {
  auto run = [&](auto f) { map1<T>(in, out, [&](T v) { return static_cast<T>(f(v)); }); };
  switch (op) {
    case UnaryOp::Abs:
      if constexpr (is_signed_int_v<T>) {
        // Negation wraps, so the type's minimum stays the minimum.
        return run([](T v) { return v < 0 ? wrap_sub(T(0), v) : v; });
      } else {
        return run([](T v) { return v; });
      }
    case UnaryOp::Ceil:
    case UnaryOp::Floor:
    // Rounding is the identity on integers.
    case UnaryOp::Round: return run([](T v) { return v; });
    // Unsigned negation wraps: uint8 5 gives 251.
    case UnaryOp::Negative: return run([](T v) { return wrap_sub(T(0), v); });
    case UnaryOp::Sign:
      if constexpr (is_signed_int_v<T>) {
        // (v > 0) - (v < 0) gives -1, 0 or 1.
        return run([](T v) { return T((v > 0) - (v < 0)); });
      } else {
        return run([](T v) { return T(v != 0); });
      }
    case UnaryOp::Square: return run([](T v) { return wrap_mul(v, v); });
    case UnaryOp::BitwiseInvert:
      if constexpr (std::is_same_v<T, bool>) {
        // On bool, ~ promotes to int and gives a nonzero value for both true and false, so logical
        // not keeps the result 0 or 1.
        return run([](T v) { return !v; });
      } else {
        return run([](T v) { return static_cast<T>(~v); });
      }
    default: break;
  }
  throw std::invalid_argument("[Unary] Operation not supported for integer inputs.");
}

// complex64 ops. Real, Imag and Abs write float results, and eval requires a float32 output for
// them.
void unary_complex(UnaryOp op, const array& in, array& out) {
  using T = complex64_t;
  switch (op) {
    case UnaryOp::Negative: return map1<T>(in, out, [](T v) { return T(-v); });
    case UnaryOp::Conjugate: return map1<T>(in, out, [](T v) { return T(std::conj(v)); });
    case UnaryOp::Real: return map1<T>(in, out, [](T v) { return v.real(); });
    case UnaryOp::Imag: return map1<T>(in, out, [](T v) { return v.imag(); });
    // std::abs on a complex gives its magnitude.
    case UnaryOp::Abs: return map1<T>(in, out, [](T v) { return std::abs(v); });
    case UnaryOp::Exp: return map1<T>(in, out, [](T v) { return T(std::exp(v)); });
    case UnaryOp::Square: return map1<T>(in, out, [](T v) { return T(v * v); });
    default: break;
  }
  throw std::invalid_argument("[Unary] Operation not supported for complex inputs.");
}

// Indexes the table by the enum's value, so the table's order must follow UnaryOp's. Ops that
// share a name, such as the log variants, are told apart by state().
const char* unary_name(UnaryOp op) {
  static const char* names[] = {
      "Abs",     "Ceil",       "Floor",     "Round",   "Negative",     "Sign",    "Square",       "Exp",
      "Expm1",   "Log1p",      "Sin",       "Cos",     "Tan",          "Sinh",    "Cosh",         "Tanh",
      "ArcSin",  "ArcCos",     "ArcTan",    "ArcSinh", "ArcCosh",      "ArcTanh", "Erf",          "ErfInv",
      "Sigmoid", "LogicalNot", "Conjugate", "Real",    "Imag",         "Copy",    "StopGradient", "Log",
      "Log",     "Log",        "Sqrt",      "Sqrt",    "BitwiseInvert"};
  return names[static_cast<int>(op)];
}

}  // namespace

const char* Unary::name() const { return unary_name(op_); }

// Fields that separate ops sharing a name: the log variant as 0, 1 or 2, and whether Sqrt is the
// reciprocal one.
StateFields Unary::state() const {
  switch (op_) {
    case UnaryOp::Log2: return {int32_t{0}};
    case UnaryOp::Log10: return {int32_t{1}};
    case UnaryOp::Log: return {int32_t{2}};
    case UnaryOp::Sqrt: return {false};
    case UnaryOp::Rsqrt: return {true};
    default: return {};
  }
}

std::vector<Shape> Unary::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

void Unary::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  // Only element counts are checked here; the dtype rules differ per op below.
  check_same_size(inputs, out, name());
  // Copy and StopGradient make out share in's buffer without allocating or copying, so both must
  // have the same dtype.
  if (op_ == UnaryOp::Copy || op_ == UnaryOp::StopGradient) {
    if (in.dtype() != out.dtype()) {
      throw std::invalid_argument("[Copy] Operand dtype does not match the output.");
    }
    share_buffer(in, out);
    return;
  }
  // Every other op writes into a freshly allocated buffer.
  allocate(out);
  // LogicalNot runs for every dtype and writes bool: 0 gives true and NaN gives false, since NaN
  // != 0.
  if (op_ == UnaryOp::LogicalNot) {
    dispatch_all(in.dtype(), name(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      map1<T>(in, out, [](T v) { return !(v != T(0)); });
    });
    return;
  }
  // The output dtype must equal the operand's, except for Real, Imag and complex Abs, which change
  // it.
  bool out_matches = out.dtype() == in.dtype() || op_ == UnaryOp::Real || op_ == UnaryOp::Imag ||
                     (in.dtype() == complex64 && op_ == UnaryOp::Abs);
  if (!out_matches) {
    fail(name(), "Output dtype does not match the operand.");
  }
  if (in.dtype() == complex64) {
    if ((op_ == UnaryOp::Real || op_ == UnaryOp::Imag || op_ == UnaryOp::Abs) && out.dtype() != float32) {
      fail(name(), "Output must be float32.");
    }
    unary_complex(op_, in, out);
    return;
  }
  // On real operands, Real and Conjugate are the identity, made as a dense copy.
  if (op_ == UnaryOp::Real || op_ == UnaryOp::Conjugate) {
    if (out.dtype() != in.dtype()) {
      fail(name(), "Output dtype does not match the operand.");
    }
    copy_dense(in, out);
    return;
  }
  // Imag of a real operand is zero, written bytewise; all-zero bytes read as 0 for the integer and
  // float types.
  if (op_ == UnaryOp::Imag) {
    std::memset(out.data<char>(), 0, out.nbytes());
    return;
  }
  // Floating dtypes go to unary_float; everything else goes to unary_integer.
  if (is_floating_point(in.dtype())) {
    dispatch_float(in.dtype(), name(), [&](auto tag) { unary_float<typename decltype(tag)::type>(op_, in, out); });
  } else {
    dispatch_integer(in.dtype(), name(), [&](auto tag) { unary_integer<typename decltype(tag)::type>(op_, in, out); });
  }
}

namespace {

// Indexed by the enum's value like unary_name; ops that share a name are told apart by
// Binary::state().
const char* binary_name(BinaryOp op) {
  static const char* names[] = {"Add",           "Subtract",      "Multiply",      "Divide",       "Remainder",
                                "Power",         "Maximum",       "Minimum",       "LogAddExp",    "ArcTan2",
                                "LogicalAnd",    "LogicalOr",     "Greater",       "GreaterEqual", "Less",
                                "LessEqual",     "NotEqual",      "Equal",         "Equal",        "BitwiseBinary",
                                "BitwiseBinary", "BitwiseBinary", "BitwiseBinary", "BitwiseBinary"};
  return names[static_cast<int>(op)];
}

// Ops whose output is bool, including the logical ones.
bool is_comparison(BinaryOp op) {
  switch (op) {
    case BinaryOp::Greater:
    case BinaryOp::GreaterEqual:
    case BinaryOp::Less:
    case BinaryOp::LessEqual:
    case BinaryOp::NotEqual:
    case BinaryOp::Equal:
    case BinaryOp::NaNEqual:
    case BinaryOp::LogicalAnd:
    case BinaryOp::LogicalOr: return true;
    default: return false;
  }
}

template <typename T>
void compare(BinaryOp op, const array& a, const array& b, array& out) {
  using C = std::conditional_t<is_half_v<T>, float, T>;
  auto run = [&](auto f) { map2<T>(a, b, out, [&](T x, T y) { return static_cast<bool>(f(C(x), C(y))); }); };
  switch (op) {
    case BinaryOp::Greater: return run([](C x, C y) { return x > y; });
    case BinaryOp::GreaterEqual: return run([](C x, C y) { return x >= y; });
    case BinaryOp::Less: return run([](C x, C y) { return x < y; });
    case BinaryOp::LessEqual: return run([](C x, C y) { return x <= y; });
    case BinaryOp::NotEqual: return run([](C x, C y) { return x != y; });
    case BinaryOp::Equal: return run([](C x, C y) { return x == y; });
    case BinaryOp::NaNEqual:
      if constexpr (is_float_v<T>) {
        // NaNEqual counts two NaNs as equal. Non-float types have no NaN, so plain equality is
        // used.
        return run([](C x, C y) { return x == y || (std::isnan(x) && std::isnan(y)); });
      } else {
        return run([](C x, C y) { return x == y; });
      }
    // Any nonzero value, NaN included, counts as true.
    case BinaryOp::LogicalAnd: return run([](C x, C y) { return x != C(0) && y != C(0); });
    case BinaryOp::LogicalOr: return run([](C x, C y) { return x != C(0) || y != C(0); });
    default: break;
  }
}

// Half-precision arithmetic over whole buffers, where the kernel table has
// it for T.
template <typename T>
bool half_arithmetic(BinaryOp op, const array& a, const array& b, array& out) {
  // Returns false for any other op, or when the table has no kernel for T, and the caller then
  // takes its generic path.
  HalfOp h;
  switch (op) {
    case BinaryOp::Add: h = HalfOp::Add; break;
    case BinaryOp::Subtract: h = HalfOp::Subtract; break;
    case BinaryOp::Multiply: h = HalfOp::Multiply; break;
    case BinaryOp::Divide: h = HalfOp::Divide; break;
    default: return false;
  }
  auto arithmetic =
      std::is_same_v<T, float16_t> ? kernel_table().float16_arithmetic : kernel_table().bfloat16_arithmetic;
  if (arithmetic == nullptr) {
    return false;
  }
  for_each_pair<T, T>(a, b, out, [&](const T* x, const T* y, T* z, size_t n) {
    // The kernel sees raw 16-bit patterns, one call per piece.
    arithmetic(h, reinterpret_cast<const uint16_t*>(x), reinterpret_cast<const uint16_t*>(y),
               reinterpret_cast<uint16_t*>(z), n);
  });
  return true;
}

// Half types try the kernel table first. Each result is computed in compute_t<T> and cast back to
// T.
template <typename T>
void binary_float(BinaryOp op, const array& a, const array& b, array& out) {
  using C = compute_t<T>;
  if constexpr (is_half_v<T>) {
    if (half_arithmetic<T>(op, a, b, out)) {
      return;
    }
  }
  // bfloat16 elements are computed in the math loops' vector form: it may
  // take a commutative operation's operands in either order, which changes
  // only which NaN comes out, and bfloat16 has one NaN. Other types as
  // they come.
  auto run = [&](auto f) {
    if constexpr (std::is_same_v<T, bfloat16_t>) {
      for_each_pair<T, T>(a, b, out, [&](const T* x, const T* y, T* z, size_t n) {
        run_math_loop([&]() __attribute__((always_inline)) {
          for (size_t i = 0; i < n; ++i) {
            z[i] = static_cast<T>(f(C(x[i]), C(y[i])));
          }
        });
      });
    } else {
      // Other types use map2 with a plain per-element loop.
      map2<T>(a, b, out, [&](T x, T y) { return static_cast<T>(f(C(x), C(y))); });
    }
  };
  // Maximum and minimum pick an operand, NaN bits and all.
  auto pick = [&](auto first) { map2<T>(a, b, out, [&](T x, T y) { return first(C(x), C(y)) ? x : y; }); };
  switch (op) {
    case BinaryOp::Add: return run([](C x, C y) { return x + y; });
    case BinaryOp::Subtract: return run([](C x, C y) { return x - y; });
    case BinaryOp::Multiply: return run([](C x, C y) { return x * y; });
    case BinaryOp::Divide: return run([](C x, C y) { return x / y; });
    case BinaryOp::Remainder: return run([](C x, C y) { return float_remainder(x, y); });
    case BinaryOp::Power: return run([](C x, C y) { return std::pow(x, y); });
    // x is taken when it is NaN or larger, else y, so a NaN in either operand comes through:
    // max(NaN, 1) takes x, and max(1, NaN) fails 1 > NaN and takes y.
    case BinaryOp::Maximum: return pick([](C x, C y) { return std::isnan(x) || x > y; });
    case BinaryOp::Minimum: return pick([](C x, C y) { return std::isnan(x) || x < y; });
    case BinaryOp::LogAddExp:
      // LogAddExp runs in the math loop for every T.
      return for_each_pair<T, T>(a, b, out, [&](const T* x, const T* y, T* z, size_t n) {
        run_math_loop([&]() __attribute__((always_inline)) {
          for (size_t i = 0; i < n; ++i) {
            z[i] = static_cast<T>(logaddexp_value<T>(C(x[i]), C(y[i])));
          }
        });
      });
    // std::atan2 receives the first operand as x and the second as y.
    case BinaryOp::ArcTan2: return run([](C x, C y) { return std::atan2(x, y); });
    default: break;
  }
  // Reached by the bitwise ops, the shifts and any op not matched above.
  fail(binary_name(op), "Not supported for floating point inputs.");
}

// Ops come in three groups. The middle group (division, remainder, power and shifts) is compiled
// out for bool, so bool reaches fail for those.
template <typename T>
void binary_integer(BinaryOp op, const array& a, const array& b, array& out) {
  auto run = [&](auto f) { map2<T>(a, b, out, [&](T x, T y) { return static_cast<T>(f(x, y)); }); };
  switch (op) {
    case BinaryOp::Add: return run([](T x, T y) { return wrap_add(x, y); });
    case BinaryOp::Subtract: return run([](T x, T y) { return wrap_sub(x, y); });
    case BinaryOp::Multiply: return run([](T x, T y) { return wrap_mul(x, y); });
    // Maximum and minimum compare the integer values directly, with no NaN to handle.
    case BinaryOp::Maximum: return run([](T x, T y) { return x > y ? x : y; });
    case BinaryOp::Minimum: return run([](T x, T y) { return x < y ? x : y; });
    default: break;
  }
  if constexpr (!std::is_same_v<T, bool>) {
    switch (op) {
      case BinaryOp::Divide: return run([](T x, T y) { return int_divide(x, y); });
      case BinaryOp::Remainder: return run([](T x, T y) { return int_remainder(x, y); });
      case BinaryOp::Power: return run([](T x, T y) { return int_power(x, y); });
      case BinaryOp::LeftShift: return run([](T x, T y) { return shift_left(x, y); });
      case BinaryOp::RightShift: return run([](T x, T y) { return shift_right(x, y); });
      default: break;
    }
  }
  switch (op) {
    case BinaryOp::BitwiseAnd: return run([](T x, T y) { return x & y; });
    case BinaryOp::BitwiseOr: return run([](T x, T y) { return x | y; });
    case BinaryOp::BitwiseXor: return run([](T x, T y) { return x ^ y; });
    default: break;
  }
  fail(binary_name(op), "Not supported for integer inputs.");
}

// complex64 ops. Equal and NotEqual write bool through map2's result type. Other comparisons
// routed here by Binary::eval reach fail.
void binary_complex(BinaryOp op, const array& a, const array& b, array& out) {
  using T = complex64_t;
  switch (op) {
    case BinaryOp::Add: return map2<T>(a, b, out, [](T x, T y) { return T(x + y); });
    case BinaryOp::Subtract: return map2<T>(a, b, out, [](T x, T y) { return T(x - y); });
    case BinaryOp::Multiply: return map2<T>(a, b, out, [](T x, T y) { return T(x * y); });
    case BinaryOp::Divide: return map2<T>(a, b, out, [](T x, T y) { return T(x / y); });
    case BinaryOp::Equal: return map2<T>(a, b, out, [](T x, T y) { return x == y; });
    case BinaryOp::NotEqual: return map2<T>(a, b, out, [](T x, T y) { return x != y; });
    default: break;
  }
  fail(binary_name(op), "Not supported for complex inputs.");
}

}  // namespace

const char* Binary::name() const { return binary_name(op_); }

// Fields that separate ops sharing a name in binary_name.
StateFields Binary::state() const {
  switch (op_) {
    case BinaryOp::Equal: return {false};
    case BinaryOp::NaNEqual: return {true};
    case BinaryOp::BitwiseAnd: return {int32_t{0}};
    case BinaryOp::BitwiseOr: return {int32_t{1}};
    case BinaryOp::BitwiseXor: return {int32_t{2}};
    case BinaryOp::LeftShift: return {int32_t{3}};
    case BinaryOp::RightShift: return {int32_t{4}};
    default: return {};
  }
}

std::vector<Shape> Binary::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

void Binary::eval(const std::vector<array>& given, std::vector<array>& outputs) {
  std::vector<array> copies;
  // copies holds any dense copies and lives until eval returns, so inputs stays valid throughout.
  const std::vector<array>& inputs = readable(given, copies);
  const array& a = inputs.at(0);
  const array& b = inputs.at(1);
  array& out = outputs[0];
  check_same_size(inputs, out, name());
  check_same_dtype(a, b, name());
  // Comparisons must write bool; every other op writes the operands' dtype.
  Dtype expected = is_comparison(op_) ? bool_ : a.dtype();
  if (out.dtype() != expected) {
    fail(name(), "Output dtype does not match the operands.");
  }
  allocate(out);
  // Comparisons dispatch over every dtype, sending complex to binary_complex and all others to
  // compare.
  if (is_comparison(op_)) {
    dispatch_all(a.dtype(), name(), [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (is_complex_v<T>) {
        binary_complex(op_, a, b, out);
      } else {
        compare<T>(op_, a, b, out);
      }
    });
  } else if (a.dtype() == complex64) {
    binary_complex(op_, a, b, out);
  } else if (is_floating_point(a.dtype())) {
    dispatch_float(a.dtype(), name(), [&](auto tag) { binary_float<typename decltype(tag)::type>(op_, a, b, out); });
  } else {
    dispatch_integer(a.dtype(), name(),
                     [&](auto tag) { binary_integer<typename decltype(tag)::type>(op_, a, b, out); });
  }
}

void Select::eval(const std::vector<array>& given, std::vector<array>& outputs) {
  std::vector<array> copies;
  const std::vector<array>& inputs = readable(given, copies);
  const array& c = inputs.at(0);
  const array& x = inputs.at(1);
  const array& y = inputs.at(2);
  array& out = outputs[0];
  check_same_size(inputs, out, name());
  check_same_dtype(x, y, name());
  // The condition must be bool, and the output must share the values' dtype.
  if (out.dtype() != x.dtype() || c.dtype() != bool_) {
    throw std::invalid_argument("[Select] The condition must be bool and the output match the values.");
  }
  allocate(out);
  // Only the item size matters: the select moves bits, so every dtype of one width shares an
  // integer loop of that width.
  dispatch_bytes(out.itemsize(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    T* o = out.data<T>();
    for_each_piece<3>(runs_of<3>({&c, &x, &y}), out.size(), [&](const auto& p, size_t offset, size_t count) {
      const auto* cond = reinterpret_cast<const uint8_t*>(p[0]);
      const T* xv = reinterpret_cast<const T*>(p[1]);
      const T* yv = reinterpret_cast<const T*>(p[2]);
      T* z = o + offset;
      // As masks, so the loop runs as a vector.
      for (size_t i = 0; i < count; ++i) {
        // take_x is all ones when cond is nonzero, because 0 - 1 wraps, and zero otherwise.
        T take_x = static_cast<T>(T(0) - static_cast<T>(cond[i] != 0));
        // The mask picks x's bits or y's bits without a branch.
        z[i] = static_cast<T>((xv[i] & take_x) | (yv[i] & static_cast<T>(~take_x)));
      }
    });
  });
}

std::vector<Shape> Select::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

// Writes quotient and remainder into outputs 0 and 1. It reads a and b linearly, without readable.
void DivMod::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& a = inputs.at(0);
  const array& b = inputs.at(1);
  check_same_size(inputs, outputs[0], name());
  check_same_dtype(a, b, name());
  // Each output must match a's dtype and size, and each is allocated before the loop.
  for (auto& o : outputs) {
    if (o.dtype() != a.dtype() || o.size() != a.size()) {
      throw std::invalid_argument("[DivMod] Outputs do not match the operands.");
    }
    allocate(o);
  }
  dispatch_real(a.dtype(), name(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const T* x = a.data<T>();
    const T* y = b.data<T>();
    T* q = outputs[0].data<T>();
    T* r = outputs[1].data<T>();
    for (size_t i = 0; i < a.size(); ++i) {
      if constexpr (is_float_v<T>) {
        using C = compute_t<T>;
        // The quotient truncates and the remainder is floored: -7 and 2 give q = trunc(-3.5) = -3
        // and r = fmod(-7, 2) + 2 = 1.
        q[i] = static_cast<T>(std::trunc(C(x[i]) / C(y[i])));
        r[i] = static_cast<T>(float_remainder(C(x[i]), C(y[i])));
      } else if constexpr (std::is_same_v<T, bool>) {
        // For bool, x / y is taken to be x and the remainder to be false.
        q[i] = x[i];
        r[i] = false;
      } else {
        // The integer path gives the same values, -3 and 1, for -7 and 2.
        q[i] = int_divide(x[i], y[i]);
        r[i] = int_remainder(x[i], y[i]);
      }
    }
  });
}

std::vector<Shape> DivMod::output_shapes(const std::vector<array>& inputs) const {
  return {inputs[0].shape(), inputs[0].shape()};
}

// The same dtype shares the buffer without copying; any other pair goes through convert_elements.
void AsType::eval(const std::vector<array>& inputs, std::vector<array>& outputs) {
  const array& in = inputs.at(0);
  array& out = outputs[0];
  check_same_size(inputs, out, name());
  if (in.dtype() == out.dtype()) {
    share_buffer(in, out);
    return;
  }
  convert_elements(in, out, name());
}

std::vector<Shape> AsType::output_shapes(const std::vector<array>& inputs) const { return {inputs[0].shape()}; }

}  // namespace mlx::core
