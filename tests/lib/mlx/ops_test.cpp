#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>

#include "lib/mlx/src/cpu/cpu_features.h"
#include "lib/mlx/src/cpu/math_dispatch.h"
#include "mlx/mlx.h"
#include "kernel_levels.h"
#include "reference.h"

namespace mx = mlx::core;
using mlx_test::in_every_kernel_level;
using mlx_test::values;

// The sanitizers' allocation hooks, when the test runs under one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace {

std::atomic<size_t> largest_allocation{0};

void record_allocation(const volatile void*, size_t size) {
  size_t largest = largest_allocation.load();
  while (size > largest && !largest_allocation.compare_exchange_weak(largest, size)) {
  }
}

void ignore_free(const volatile void*) {}

// The bits of an array's elements, 2 or 4 bytes each.
std::vector<uint32_t> element_bits(mx::array d) {
  d.eval();
  std::vector<uint32_t> bits(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    std::memcpy(&bits[i], d.data<char>() + i * d.itemsize(), d.itemsize());
  }
  return bits;
}

}  // namespace

TEST(Ops, TypePromotionFollowsMlx) {
  struct Case {
    mx::Dtype a, b, expected;
  };
  const Case cases[] = {
      {mx::int32, mx::float32, mx::float32},       {mx::float16, mx::bfloat16, mx::float32},
      {mx::int32, mx::uint32, mx::int64},          {mx::bool_, mx::bool_, mx::bool_},
      {mx::bool_, mx::int32, mx::int32},           {mx::uint8, mx::int8, mx::int16},
      {mx::int64, mx::float16, mx::float16},       {mx::uint64, mx::int8, mx::float32},
      {mx::float32, mx::complex64, mx::complex64}, {mx::float16, mx::float64, mx::float64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mx::promote_types(c.a, c.b), c.expected) << c.a << " + " << c.b;
    EXPECT_EQ(mx::add(mx::zeros({1}, c.a), mx::zeros({1}, c.b)).dtype(), c.expected);
  }
  EXPECT_EQ(mx::divide(mx::array(1), mx::array(3)).dtype(), mx::float32);
}

TEST(Ops, ArithmeticBroadcastsAndFollowsMlxIntegerRules) {
  mx::array a({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3});
  mx::array b({10.0f, 20.0f, 30.0f});
  EXPECT_EQ(values<float>(a + b), (std::vector<float>{11, 22, 33, 14, 25, 36}));
  EXPECT_EQ(values<float>(a * 2.0f), (std::vector<float>{2, 4, 6, 8, 10, 12}));
  mx::array n({-1, 5, -7});
  EXPECT_EQ(values<int32_t>(mx::floor_divide(n, mx::array(3))), (std::vector<int32_t>{0, 1, -2}));
  EXPECT_EQ(values<int32_t>(mx::remainder(n, mx::array(3))), (std::vector<int32_t>{2, 2, 2}));
  // Integer division by zero gives 0 rather than trapping.
  EXPECT_EQ(values<int32_t>(mx::floor_divide(n, mx::array(0))), (std::vector<int32_t>{0, 0, 0}));
  EXPECT_THROW(mx::add(mx::zeros({2, 3}), mx::zeros({4})), std::invalid_argument);
}

TEST(Ops, ComparisonsWhereAndNan) {
  mx::array x({1.0f, NAN, 3.0f});
  mx::array y({2.0f, 2.0f, 2.0f});
  EXPECT_EQ(values<bool>(x < y), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(values<bool>(mx::isnan(x)), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(values<float>(mx::where(x > y, x, mx::array(0.0f))), (std::vector<float>{0, 0, 3}));
  EXPECT_TRUE(mx::array_equal(x, x, true).item<bool>());
  EXPECT_FALSE(mx::array_equal(x, x).item<bool>());
  EXPECT_TRUE(mx::allclose(y, y + 1e-7f).item<bool>());
}

TEST(Ops, CreationOps) {
  EXPECT_EQ(values<float>(mx::arange(0.0, 1.0, 0.25)), (std::vector<float>{0, 0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(values<int32_t>(mx::arange(3)), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(values<float>(mx::full({2}, 7.0f)), (std::vector<float>{7, 7}));
  EXPECT_EQ(values<int32_t>(mx::ones({3}, mx::int32)), (std::vector<int32_t>{1, 1, 1}));
  EXPECT_EQ(values<float>(mx::eye(2)), (std::vector<float>{1, 0, 0, 1}));
  mx::array cast = mx::astype(mx::array({1.7f, -1.7f}), mx::int32);
  EXPECT_EQ(values<int32_t>(cast), (std::vector<int32_t>{1, -1}));
}

TEST(Ops, ShapeOps) {
  mx::array a = mx::reshape(mx::arange(24.0f), {2, 3, 4});
  EXPECT_EQ(mx::reshape(a, {-1, 4}).shape(), (mx::Shape{6, 4}));
  EXPECT_EQ(mx::expand_dims(a, 1).shape(), (mx::Shape{2, 1, 3, 4}));
  EXPECT_EQ(mx::squeeze(mx::expand_dims(a, 1), 1).shape(), (mx::Shape{2, 3, 4}));
  EXPECT_EQ(mx::broadcast_to(mx::array({1.0f, 2.0f}), {3, 2}).shape(), (mx::Shape{3, 2}));
  EXPECT_EQ(values<float>(mx::transpose(mx::reshape(mx::arange(6.0f), {2, 3}))),
            (std::vector<float>{0, 3, 1, 4, 2, 5}));
  // Strided and negative-stride slices.
  EXPECT_EQ(values<float>(mx::slice(mx::arange(10.0f), {1}, {8}, {3})), (std::vector<float>{1, 4, 7}));
  EXPECT_EQ(values<float>(mx::slice(mx::arange(5.0f), {-1}, {-6}, {-2})), (std::vector<float>{4, 2, 0}));
  mx::array st = mx::stack({mx::array({1.0f, 2.0f}), mx::array({3.0f, 4.0f})}, 1);
  EXPECT_EQ(values<float>(st), (std::vector<float>{1, 3, 2, 4}));
  mx::array cat = mx::concatenate({mx::array({1, 2}), mx::array({3})});
  EXPECT_EQ(values<int32_t>(cat), (std::vector<int32_t>{1, 2, 3}));
  mx::array upd = mx::slice_update(mx::zeros({4}), mx::array({1.0f, 2.0f}), {1}, {3});
  EXPECT_EQ(values<float>(upd), (std::vector<float>{0, 1, 2, 0}));
  EXPECT_EQ(values<float>(mx::pad(mx::array({1.0f}), 1)), (std::vector<float>{0, 1, 0}));
  EXPECT_THROW(mx::reshape(a, {5, 5}), std::invalid_argument);
}

// A transposed view copied dense moves every element to its place, with
// few axes and with more than a copy collapses on the stack.
TEST(Ops, DenseCopiesOfTransposedViewsOfManyAxes) {
  for (int axes : {3, 20}) {
    SCOPED_TRACE(std::to_string(axes) + " axes");
    mx::Shape shape(axes, 1);
    shape[0] = 3;
    shape[1] = 2;
    shape[axes - 1] = 5;
    shape[axes / 2] = 2;
    std::vector<int> order(axes);
    for (int i = 0; i < axes; ++i) {
      order[i] = axes - 1 - i;
    }
    const int c_count = axes > 3 ? 2 : 1;
    const mx::array x = mx::reshape(mx::arange(30.0f * c_count), shape);
    const std::vector<float> got = values<float>(mx::add(mx::reshape(mx::transpose(x, order), {-1}), mx::array(0.0f)));
    // Reversed axes of a [3, 2, (2,) 5] block: element (a, b, c, d) goes
    // to (d, c, b, a).
    std::vector<float> want;
    for (int d = 0; d < 5; ++d) {
      for (int c = 0; c < c_count; ++c) {
        for (int b = 0; b < 2; ++b) {
          for (int a = 0; a < 3; ++a) {
            want.push_back(static_cast<float>(((a * 2 + b) * c_count + c) * 5 + d));
          }
        }
      }
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Ops, TakeAndGather) {
  mx::array a = mx::reshape(mx::arange(12.0f), {3, 4});
  mx::array idx({2, 0});
  EXPECT_EQ(values<float>(mx::take(a, idx, 0)), (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3}));
  EXPECT_EQ(values<float>(mx::take(a, idx, 1)), (std::vector<float>{2, 0, 6, 4, 10, 8}));
  EXPECT_EQ(values<float>(mx::take(a, mx::array({-1}))), (std::vector<float>{11}));
  mx::array along = mx::take_along_axis(a, mx::array({3, 2, 1}, {3, 1}), 1);
  EXPECT_EQ(values<float>(along), (std::vector<float>{3, 6, 9}));
  // An index past the end fails instead of reading outside the array.
  EXPECT_THROW(mx::eval(mx::take(a, mx::array({3}), 0)), std::invalid_argument);
}

TEST(Ops, ReductionsAndArgmax) {
  mx::array a({1.0f, 5.0f, 3.0f, 4.0f, 2.0f, 6.0f}, {2, 3});
  EXPECT_EQ(values<float>(mx::sum(a, 1)), (std::vector<float>{9, 12}));
  EXPECT_EQ(mx::sum(a, 0, true).shape(), (mx::Shape{1, 3}));
  EXPECT_EQ(mx::sum(a).item<float>(), 21.0f);
  EXPECT_EQ(values<float>(mx::max(a, 0)), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(values<float>(mx::mean(a, 1)), (std::vector<float>{3, 4}));
  EXPECT_EQ(values<uint32_t>(mx::argmax(a, 1)), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(mx::argmax(a).item<uint32_t>(), 5u);
  EXPECT_EQ(values<float>(mx::cumsum(mx::array({1.0f, 2.0f, 3.0f}), 0)), (std::vector<float>{1, 3, 6}));
  auto sorted = values<float>(mx::sort(mx::array({3.0f, NAN, 1.0f})));
  EXPECT_EQ(sorted[0], 1.0f);
  EXPECT_TRUE(std::isnan(sorted[2]));
  EXPECT_TRUE(mx::all(mx::array({true, true})).item<bool>());
  EXPECT_EQ(mx::sum(mx::array({true, true, false})).dtype(), mx::int32);
}

// Sorting keeps equal values in their order (-0 and +0, NaNs of any sign
// and payload) and puts NaNs last, as a stable sort with that comparison
// does: along the last axis and along a strided one, values and indices.
TEST(Ops, SortsOrderAsAStableSortWithNaNsLast) {
  struct Case {
    mx::Dtype dtype;
    std::vector<uint32_t> specials;  // bit patterns of the element type
    std::function<float(uint32_t)> to_float;
  };
  auto from_float32 = [](uint32_t b) { return std::bit_cast<float>(b); };
  auto from_bfloat16 = [](uint32_t b) {
    return static_cast<float>(mx::bfloat16_t::from_bits(static_cast<uint16_t>(b)));
  };
  auto from_float16 = [](uint32_t b) { return static_cast<float>(mx::float16_t::from_bits(static_cast<uint16_t>(b))); };
  const Case cases[] = {
      {mx::float32,
       {0x00000000, 0x80000000, 0x7FC00000, 0xFFC00000, 0x7F800001, 0x7F800000, 0xFF800000, 0x00000001, 0x80000001,
        0x3F800000, 0xBF800000, 0x7F7FFFFF, 0xFF7FFFFF},
       from_float32},
      {mx::bfloat16,
       {0x0000, 0x8000, 0x7FC0, 0xFFC0, 0x7F81, 0x7F80, 0xFF80, 0x0001, 0x8001, 0x3F80, 0xBF80},
       from_bfloat16},
      {mx::float16,
       {0x0000, 0x8000, 0x7E00, 0xFE00, 0x7C01, 0x7C00, 0xFC00, 0x0001, 0x8001, 0x3C00, 0xBC00},
       from_float16},
  };
  constexpr int kRows = 3, kLength = 700;
  for (const Case& c : cases) {
    // Specials often, so that every one of them ties many times; values
    // from a small range between them.
    std::vector<uint32_t> bits(kRows * kLength);
    uint32_t seed = 12345;
    for (auto& b : bits) {
      seed = seed * 1664525u + 1013904223u;
      b = (seed >> 28) < 8
              ? c.specials[(seed >> 8) % c.specials.size()]
              : (c.dtype == mx::float32 ? 0x3F800000u + ((seed >> 4) & 0xFFFF) : 0x3F80u + ((seed >> 4) & 0x3F));
    }
    const std::vector<uint16_t> narrow(bits.begin(), bits.end());
    const mx::array x = c.dtype == mx::float32
                            ? mx::view(mx::array(bits.data(), {kRows, kLength}, mx::uint32), c.dtype)
                            : mx::view(mx::array(narrow.data(), {kRows, kLength}, mx::uint16), c.dtype);
    for (int axis : {1, 0}) {
      const mx::array along = axis == 1 ? x : mx::transpose(x);
      const std::vector<uint32_t> sorted = element_bits(mx::sort(along, -1));
      const std::vector<uint32_t> order = values<uint32_t>(mx::argsort(along, -1));
      const int rows = along.shape(0), length = along.shape(1);
      for (int r = 0; r < rows; ++r) {
        std::vector<uint32_t> index(length);
        std::iota(index.begin(), index.end(), 0u);
        auto bits_at = [&](uint32_t k) { return axis == 1 ? bits[r * kLength + k] : bits[k * kLength + r]; };
        std::stable_sort(index.begin(), index.end(), [&](uint32_t a, uint32_t b) {
          const float u = c.to_float(bits_at(a)), v = c.to_float(bits_at(b));
          return !std::isnan(u) && (std::isnan(v) || u < v);
        });
        for (int k = 0; k < length; ++k) {
          ASSERT_EQ(order[r * length + k], index[k]) << c.dtype << " axis " << axis << " row " << r << " at " << k;
          ASSERT_EQ(sorted[r * length + k], bits_at(index[k]))
              << c.dtype << " axis " << axis << " row " << r << " at " << k;
        }
      }
    }
  }
}

// An update of an array the caller still holds copies it first, split
// across the threads when large: every byte of an odd length arrives once.
TEST(Ops, LargeCopiesSplitAcrossThreadsKeepEveryByte) {
  const int n = (3 << 20) + 5;
  const mx::array x = mx::astype(mx::remainder(mx::arange(n), mx::array(251)), mx::uint8);
  const mx::array updated = mx::slice_update(x, mx::full({2}, 255, mx::uint8), {n - 2}, {n});
  const std::vector<uint8_t> before = values<uint8_t>(x), after = values<uint8_t>(updated);
  ASSERT_EQ(after.size(), before.size());
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(after[i], i >= n - 2 ? 255 : i % 251) << i;
    ASSERT_EQ(before[i], i % 251) << i;
  }
}

// A sequence grown a position at a time, as a decoder grows its cache:
// every version still held, and a second branch grown from one, keeps its
// own elements, whether the steps run compiled or one by one.
TEST(Ops, SequencesGrownAPositionAtATimeKeepEveryVersion) {
  constexpr int kSteps = 40, kKept = 7;
  for (int axis : {0, 1, 2}) {
    for (bool compiled : {false, true}) {
      SCOPED_TRACE(std::to_string(axis) + (compiled ? " compiled" : " eager"));
      mx::Shape shape = {2, 3, 4};
      shape[axis] = 1;
      const float n = static_cast<float>(shape[0] * shape[1] * shape[2]);
      const mx::array first = mx::reshape(mx::arange(n), shape);
      const mx::array step = mx::reshape(mx::arange(100.0f, 100.0f + n), shape);
      auto grow = [axis](const std::vector<mx::array>& in) {
        mx::array seq = in[0];
        std::vector<mx::array> out;
        for (int i = 1; i <= kSteps; ++i) {
          seq = mx::concatenate({seq, mx::multiply(in[1], mx::array(static_cast<float>(i)))}, axis);
          if (i == kKept) {
            out.push_back(seq);
            out.push_back(mx::concatenate({seq, mx::negative(in[1])}, axis));
          }
        }
        out.push_back(seq);
        return out;
      };
      const std::vector<mx::array> got = compiled ? mx::compile(grow)({first, step}) : grow({first, step});
      std::vector<mx::array> pieces = {first};
      for (int i = 1; i <= kSteps; ++i) {
        pieces.push_back(mx::multiply(step, mx::array(static_cast<float>(i))));
      }
      const std::vector<mx::array> kept(pieces.begin(), pieces.begin() + kKept + 1);
      std::vector<mx::array> branch = kept;
      branch.push_back(mx::negative(step));
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(values<float>(got[0]), values<float>(mx::concatenate(kept, axis)));
      EXPECT_EQ(values<float>(got[1]), values<float>(mx::concatenate(branch, axis)));
      EXPECT_EQ(values<float>(got[2]), values<float>(mx::concatenate(pieces, axis)));
    }
  }
}

// A sum over axes before the last reads the operand in place; each element
// must still add its values in the order of its row, so the bits match
// those of the same sum with the axes moved last.
TEST(Ops, SumsOverMiddleAxesGiveTheBitsOfTheSameSumOverLastAxes) {
  const mx::Shape shape = {3, 37, 5, 50};
  mx::array x =
      mx::multiply(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(3)), mx::array(1000.0f));
  // A few infinities of either sign and NaNs among them.
  const mx::array index = mx::reshape(mx::arange(3 * 37 * 5 * 50), shape);
  const float inf = std::numeric_limits<float>::infinity();
  for (auto [every, value] : {std::pair{1009, inf}, {1511, -inf}, {2003, std::numeric_limits<float>::quiet_NaN()}}) {
    x = mx::where(mx::equal(mx::remainder(index, mx::array(every)), mx::array(7)), mx::array(value), x);
  }
  struct Case {
    std::vector<int> axes, moved_last;
  };
  const Case cases[] = {{{1}, {0, 2, 3, 1}}, {{1, 2}, {0, 3, 1, 2}}, {{0}, {1, 2, 3, 0}}, {{0, 1, 2}, {3, 0, 1, 2}}};
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16, mx::int32}) {
    const mx::array typed = mx::astype(x, t);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << mx::dtype_to_string(t) << " axes " << c.axes.size() << " from " << c.axes[0]);
      const int kept = 4 - static_cast<int>(c.axes.size());
      std::vector<int> last;
      for (int i = kept; i < 4; ++i) last.push_back(i);
      const mx::array middle = mx::sum(typed, c.axes);
      const mx::array moved = mx::sum(mx::transpose(typed, c.moved_last), last);
      EXPECT_EQ(element_bits(middle), element_bits(moved));
    }
  }
}

// Conversions between float32 and the half types go through vector blocks
// where the processor has them. Every half pattern widened, every pattern
// converted to the other half type, and floats at each rounding case
// narrowed (exact ties between neighbours, a float either side of them,
// the subnormal and overflow edges, NaNs of either sign and any payload)
// give the element types' own bits, at a length that ends in a partial
// block too.
TEST(Ops, HalfConversionsGiveTheElementTypesOwnBits) {
  auto check = [](mx::Dtype t, auto tag) {
    using T = decltype(tag);
    using Other = std::conditional_t<std::is_same_v<T, mx::float16_t>, mx::bfloat16_t, mx::float16_t>;
    const mx::Dtype other = std::is_same_v<Other, mx::float16_t> ? mx::float16 : mx::bfloat16;
    auto half = [](uint32_t b) { return static_cast<float>(T::from_bits(static_cast<uint16_t>(b))); };
    std::vector<float> floats = {std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(),
                                 65520.0f,
                                 0x1p-25f,
                                 0x1.8p-25f,
                                 -0.0f};
    for (uint32_t nan : {0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFBFFFFFu, 0x7FA00123u}) {
      float f;
      std::memcpy(&f, &nan, sizeof f);
      floats.push_back(f);
    }
    for (uint32_t b = 0; b + 1 < 0x10000; ++b) {
      const float v = half(b), next = half(b + 1);
      floats.push_back(v);
      if (std::isfinite(v) && std::isfinite(next) && std::signbit(v) == std::signbit(next)) {
        const float tie = static_cast<float>((static_cast<double>(v) + next) / 2);
        floats.insert(floats.end(), {tie, std::nextafter(tie, -INFINITY), std::nextafter(tie, INFINITY)});
      }
    }
    std::vector<uint32_t> narrowed, widened, crossed;
    for (float f : floats) {
      narrowed.push_back(static_cast<T>(f).bits_);
    }
    for (uint32_t b = 0; b < 0x10000; ++b) {
      const float v = half(b);
      uint32_t u;
      std::memcpy(&u, &v, sizeof u);
      widened.push_back(u);
      crossed.push_back(static_cast<Other>(v).bits_);
    }
    const mx::array x(floats.begin(), {static_cast<int>(floats.size())}, mx::float32);
    in_every_kernel_level([&] {
      EXPECT_EQ(element_bits(mx::astype(x, t)), narrowed);
      EXPECT_EQ(element_bits(mx::astype(mx::slice(x, {0}, {13}), t)),
                std::vector<uint32_t>(narrowed.begin(), narrowed.begin() + 13));
      const mx::array h = mx::view(mx::astype(mx::arange(0, 0x10000, mx::uint32), mx::uint16), t);
      EXPECT_EQ(element_bits(mx::astype(h, mx::float32)), widened);
      EXPECT_EQ(element_bits(mx::astype(h, other)), crossed);
    });
  };
  check(mx::float16, mx::float16_t{});
  check(mx::bfloat16, mx::bfloat16_t{});
}

// Sigmoid runs a vector at a time, the last one partial, and long arrays
// split across the pool: an element gets the same bits at any length of
// array and place in it, edges included.
TEST(Ops, SigmoidGivesEachElementItsBitsAtAnyLength) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> v = {nan, -inf, inf, 88.5f, -88.5f, 88.0f, -0.0f, 0.0f, 1e-30f};
  for (int i = 0; v.size() < 53; ++i) {
    v.push_back(std::sin(static_cast<float>(i) * 0.7f) * 12.0f);
  }
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array x = mx::astype(mx::array(v.begin(), {static_cast<int>(v.size())}, mx::float32), t);
    in_every_kernel_level([&] {
      const std::vector<uint32_t> whole = element_bits(mx::sigmoid(x));
      for (int start : {0, 3}) {
        for (int n : {1, 13, 16, 17, 33}) {
          SCOPED_TRACE(mx::dtype_to_string(t) + " from " + std::to_string(start) + ", " + std::to_string(n));
          const mx::array part = mx::slice(x, {start}, {start + n});
          EXPECT_EQ(element_bits(mx::sigmoid(part)),
                    std::vector<uint32_t>(whole.begin() + start, whole.begin() + start + n));
        }
      }
      constexpr int kCopies = 97;
      std::vector<uint32_t> repeated;
      for (int i = 0; i < kCopies; ++i) {
        repeated.insert(repeated.end(), whole.begin(), whole.end());
      }
      EXPECT_EQ(element_bits(mx::sigmoid(mx::tile(x, {kCopies}))), repeated);
    });
  }
}

// Softmax in float takes the row's max as a vector and sums a group of
// rows' exponentials side by side (eight, or sixteen in lanes of their own
// in the vector forms): each row still gives MLX's steps one by one
// (the max, exp of the difference, the sum in order, each exponential times
// the sum's inverse; here through other primitives), with rows whose
// length ends in a partial vector and groups of rows that are not whole,
// and rows holding a NaN, infinities or both zeros among ordinary ones,
// and enough rows to split across the pool.
TEST(Ops, PreciseSoftmaxGivesMlxsStepsOnEveryRow) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  auto steps = [](const mx::array& x) {
    mx::array xf = mx::astype(x, mx::float32);
    mx::array e = mx::exp(mx::subtract(xf, mx::max(xf, -1, true)));
    return mx::astype(mx::multiply(e, mx::divide(mx::array(1.0f), mx::sum(e, -1, true))), x.dtype());
  };
  for (auto [rows, cols] :
       {std::pair{1, 13}, std::pair{9, 257}, std::pair{3, 8}, std::pair{17, 64}, std::pair{97, 250}}) {
    std::vector<float> v;
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        v.push_back(std::sin(static_cast<float>(r * 131 + c * 7)) * 6.0f);
      }
      v[r * cols + cols - 1] = 9.0f;  // the max in the last, partial vector
    }
    auto put = [&](int r, std::initializer_list<float> values) {
      if (r < rows) {
        std::copy(values.begin(), values.end(), v.begin() + r * cols);
      }
    };
    put(1, {nan});
    put(2, {inf, 1.0f, inf});
    put(4, {-inf, -inf});
    put(5, {0.0f, -0.0f});
    for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
      SCOPED_TRACE(std::to_string(rows) + "x" + std::to_string(cols) + " " + mx::dtype_to_string(t));
      const mx::array x = mx::astype(mx::array(v.begin(), {rows, cols}, mx::float32), t);
      in_every_kernel_level([&] { EXPECT_EQ(element_bits(mx::softmax(x, -1, true)), element_bits(steps(x))); });
    }
  }
}

// argmax and argmin over floats run as vectors of running bests: each row
// still gives the index of its first best element, or of its first NaN,
// where the best lies in any lane or in the partial vector at the end,
// ties (of +0 and -0 too) go to the first, and infinities count.
TEST(Ops, ArgmaxAndArgminGiveTheFirstBestOrTheFirstNan) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int length;
    std::vector<std::pair<int, float>> placed;  // index, value over a ramp of negative values
  };
  const std::vector<Case> cases = {
      {1, {}},
      {7, {{3, 9.0f}}},
      {8, {{7, 9.0f}}},
      {37, {{36, 9.0f}}},
      {37, {{5, 9.0f}, {18, 9.0f}}},
      {64, {{10, 0.0f}, {3, -0.0f}}},
      {64, {{40, inf}, {41, -inf}}},
      {64, {{33, nan}, {50, nan}, {2, 9.0f}}},
      {4096, {{4001, 9.0f}, {17, -9.0f}}},
  };
  auto reference = [](const std::vector<float>& v, bool is_max) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i) {
      bool better = is_max ? v[i] > v[best] : v[i] < v[best];
      if (better || (std::isnan(v[i]) && !std::isnan(v[best]))) {
        best = i;
      }
    }
    return static_cast<uint32_t>(best);
  };
  for (const Case& c : cases) {
    std::vector<float> v(c.length);
    for (int i = 0; i < c.length; ++i) {
      v[i] = static_cast<float>((i * 7) % 13) / 16.0f - 1.5f;  // all below zero
    }
    for (auto [at, value] : c.placed) {
      v[at] = value;
    }
    for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
      SCOPED_TRACE(std::to_string(c.length) + " " + mx::dtype_to_string(t));
      const mx::array x = mx::astype(mx::array(v.begin(), {1, c.length}, mx::float32), t);
      const std::vector<float> rounded = values<float>(mx::astype(x, mx::float32));
      in_every_kernel_level([&] {
        EXPECT_EQ(mx::argmax(x, -1).item<uint32_t>(), reference(rounded, true));
        EXPECT_EQ(mx::argmin(x, -1).item<uint32_t>(), reference(rounded, false));
      });
    }
  }
}

TEST(Ops, MatmulThroughBlasAndBatched) {
  mx::array a({1.0f, 2.0f, 3.0f, 4.0f}, {2, 2});
  mx::array b({5.0f, 6.0f, 7.0f, 8.0f}, {2, 2});
  EXPECT_EQ(values<float>(mx::matmul(a, b)), (std::vector<float>{19, 22, 43, 50}));
  mx::array batch = mx::broadcast_to(a, {3, 2, 2});
  EXPECT_EQ(mx::matmul(batch, b).shape(), (mx::Shape{3, 2, 2}));
  EXPECT_EQ(values<float>(mx::matmul(batch, b))[11], 50.0f);
  mx::array v({1.0f, 1.0f});
  EXPECT_EQ(values<float>(mx::matmul(a, v)), (std::vector<float>{3, 7}));
  mx::array h = mx::matmul(mx::astype(a, mx::float16), mx::astype(b, mx::float16));
  EXPECT_EQ(h.dtype(), mx::float16);
  EXPECT_EQ(static_cast<float>(values<mx::float16_t>(h)[3]), 50.0f);
  EXPECT_THROW(mx::matmul(a, mx::zeros({3, 2})), std::invalid_argument);
}

// Small integers: every sum below is exact in float32, whatever the order.
mx::array small_integers(const mx::Shape& shape, int seed) {
  std::vector<float> v;
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  for (size_t i = 0; i < n; ++i) v.push_back(static_cast<float>(static_cast<int>((i * 7 + seed * 13) % 5) - 2));
  return mx::array(v.begin(), shape, mx::float32);
}

// Products large enough to be split across the pool's threads, by rows
// across batch boundaries or by columns, against the plain sums.
TEST(Ops, BlasProductsSplitAcrossThreadsGiveEveryBlockItsSums) {
  struct Case {
    int batch, m, n, k;
    bool transpose_a, transpose_b;
  };
  const Case cases[] = {{3, 67, 1024, 512, false, false},
                        {3, 67, 1024, 512, true, true},
                        {1, 20, 4099, 1024, false, true},
                        {1, 20, 4099, 1024, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.batch << "x" << c.m << "x" << c.n << "x" << c.k);
    mx::array a = c.transpose_a ? mx::swapaxes(small_integers({c.batch, c.k, c.m}, 1), 1, 2)
                                : small_integers({c.batch, c.m, c.k}, 1);
    mx::array b = c.transpose_b ? mx::swapaxes(small_integers({c.batch, c.n, c.k}, 2), 1, 2)
                                : small_integers({c.batch, c.k, c.n}, 2);
    const std::vector<float> got = values<float>(mx::matmul(a, b));
    const std::vector<float> av = values<float>(a), bv = values<float>(b);
    ASSERT_EQ(got.size(), static_cast<size_t>(c.batch) * c.m * c.n);
    for (int i = 0; i < c.batch; ++i) {
      for (int r = 0; r < c.m; ++r) {
        for (int col = 0; col < c.n; ++col) {
          double sum = 0;
          for (int j = 0; j < c.k; ++j) {
            sum +=
                av[(static_cast<size_t>(i) * c.m + r) * c.k + j] * bv[(static_cast<size_t>(i) * c.k + j) * c.n + col];
          }
          ASSERT_EQ(got[(static_cast<size_t>(i) * c.m + r) * c.n + col], sum) << i << "," << r << "," << col;
        }
      }
    }
  }
}

// A convolution split across the threads: by output rows where there are
// many, by output channels where there are fewer rows than channels (an
// odd count of them a group here), over batches, groups, a stride and
// padding, against the plain sums rounded once to the element type.
TEST(Ops, ConvolutionSplitAcrossThreadsGivesEveryRowItsSums) {
  struct Case {
    int batch, length, channels, groups, outputs, kernel, stride, padding;
    mx::Dtype dtype;
  };
  for (const Case& c : {Case{3, 401, 256, 2, 256, 5, 2, 2, mx::float32}, Case{1, 15, 256, 2, 250, 3, 1, 1, mx::float32},
                        Case{1, 15, 256, 1, 256, 3, 1, 1, mx::bfloat16}}) {
    SCOPED_TRACE(std::to_string(c.length) + " steps of " + std::to_string(c.outputs) + " " +
                 mx::dtype_to_string(c.dtype));
    const mx::array input = mx::astype(small_integers({c.batch, c.length, c.channels}, 3), c.dtype);
    const mx::array weight = mx::astype(small_integers({c.outputs, c.kernel, c.channels / c.groups}, 4), c.dtype);
    const mx::array out = mx::conv1d(input, weight, c.stride, c.padding, 1, c.groups);
    const int out_length = (c.length + 2 * c.padding - c.kernel) / c.stride + 1;
    ASSERT_EQ(out.shape(), (mx::Shape{c.batch, out_length, c.outputs}));
    const std::vector<float> got = values<float>(mx::astype(out, mx::float32));
    const std::vector<float> x = values<float>(mx::astype(input, mx::float32));
    const std::vector<float> w = values<float>(mx::astype(weight, mx::float32));
    const int cg = c.channels / c.groups, og = c.outputs / c.groups;
    for (int n = 0; n < c.batch; ++n) {
      for (int t = 0; t < out_length; ++t) {
        for (int o = 0; o < c.outputs; ++o) {
          double sum = 0;
          for (int kp = 0; kp < c.kernel; ++kp) {
            const int at = t * c.stride - c.padding + kp;
            if (at < 0 || at >= c.length) continue;
            for (int ch = 0; ch < cg; ++ch) {
              sum += x[(static_cast<size_t>(n) * c.length + at) * c.channels + (o / og) * cg + ch] *
                     w[(static_cast<size_t>(o) * c.kernel + kp) * cg + ch];
            }
          }
          const float expected = c.dtype == mx::bfloat16 ? static_cast<float>(mx::bfloat16_t(static_cast<float>(sum)))
                                                         : static_cast<float>(sum);
          ASSERT_EQ(got[(static_cast<size_t>(n) * out_length + t) * c.outputs + o], expected)
              << n << "," << t << "," << o;
        }
      }
    }
  }
}

// A broadcast of a view (transposed, stepped, reversed) keeps the view's
// layout; every reader must still see the broadcast values: an element-wise
// op, a product reading the layout as it is, a reshape and the caller.
TEST(Ops, BroadcastOfStridedViewsReadsTheSameAsOfDenseCopies) {
  using View = mx::array (*)(const mx::array&);
  const std::vector<std::pair<const char*, View>> views = {
      {"dense",
       [](const mx::array& a) {
         return mx::slice(a, {0, 0, 0, 0}, {2, 1, 4, 4});
       }},
      {"transposed",
       [](const mx::array& a) {
         return mx::swapaxes(mx::slice(a, {0, 0, 0, 0}, {2, 1, 4, 4}), -1, -2);
       }},
      {"stepped",
       [](const mx::array& a) {
         return mx::slice(a, {0, 0, 0, 0}, {2, 1, 4, 6}, {1, 1, 1, 2});
       }},
      {"reversed",
       [](const mx::array& a) {
         return mx::slice(a, {1, 0, 3, 5}, {-3, 1, -5, -7}, {-1, 1, -1, -2});
       }},
  };
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array base = mx::astype(mx::reshape(mx::arange(48.0f), {2, 1, 4, 6}), t);
    mx::eval(base);
    for (const auto& [name, make] : views) {
      SCOPED_TRACE(std::string(name) + " " + mx::dtype_to_string(t));
      const mx::array view = make(base);
      const mx::Shape to = {2, 3, view.shape(2), view.shape(3)};
      const std::vector<float> elements = values<float>(mx::astype(view, mx::float32));
      const mx::array dense = mx::astype(mx::array(elements.begin(), view.shape(), mx::float32), t);
      const mx::array b = mx::broadcast_to(view, to), expected = mx::broadcast_to(dense, to);
      const mx::array q = mx::astype(mx::reshape(mx::arange(6.0f * view.shape(2)), {2, 3, 1, view.shape(2)}), t);
      auto floats = [](const mx::array& a) { return values<float>(mx::astype(a, mx::float32)); };
      EXPECT_EQ(floats(b), floats(expected));
      EXPECT_EQ(floats(mx::add(b, mx::array(1.0f, t))), floats(mx::add(expected, mx::array(1.0f, t))));
      EXPECT_EQ(floats(mx::reshape(b, {-1})), floats(mx::reshape(expected, {-1})));
      EXPECT_EQ(floats(mx::matmul(q, b)), floats(mx::matmul(q, expected)));
    }
  }
}

// Slices and broadcasts are views, and element-wise operations, selects,
// reshapes, concatenations and pads read views in place where their
// elements lie in runs: every reader sees what it sees of a dense copy,
// for runs at one or two steps, repeated runs, repeated elements, negative
// steps, gaps too short to read in place and views of views.
TEST(Ops, ReadersOfViewsSeeWhatTheySeeOfDenseCopies) {
  using View = mx::array (*)(const mx::array&);
  // base is [4, 6, 8]
  const std::vector<std::pair<const char*, View>> views = {
      {"rows of a slice",
       [](const mx::array& a) {
         return mx::slice(a, {1, 0, 0}, {3, 6, 8});
       }},
      {"runs at one step",
       [](const mx::array& a) {
         return mx::slice(a, {0, 1, 0}, {4, 5, 8});
       }},
      {"runs at two steps",
       [](const mx::array& a) {
         return mx::slice(a, {0, 1, 0}, {4, 5, 8}, {1, 2, 1});
       }},
      {"short runs",
       [](const mx::array& a) {
         return mx::slice(a, {0, 1, 2}, {4, 5, 6});
       }},
      {"every other element",
       [](const mx::array& a) {
         return mx::slice(a, {0, 0, 0}, {4, 6, 8}, {1, 1, 2});
       }},
      {"reversed",
       [](const mx::array& a) {
         return mx::slice(a, {3, 5, 7}, {-5, -7, -9}, {-1, -1, -1});
       }},
      {"slice of reversed",
       [](const mx::array& a) {
         return mx::slice(mx::slice(a, {3, 5, 7}, {-5, -7, -9}, {-1, -1, -1}), {1, 1, 0}, {3, 4, 8});
       }},
      {"transposed",
       [](const mx::array& a) {
         return mx::transpose(a, {1, 0, 2});
       }},
      {"repeated row",
       [](const mx::array& a) {
         return mx::broadcast_to(mx::slice(a, {2, 3, 0}, {3, 4, 8}), {4, 6, 8});
       }},
      {"repeated element",
       [](const mx::array& a) {
         return mx::broadcast_to(mx::slice(a, {1, 2, 3}, {2, 3, 4}), {4, 6, 8});
       }},
      {"each element repeated along its row",
       [](const mx::array& a) {
         return mx::broadcast_to(mx::slice(a, {0, 0, 3}, {4, 6, 4}), {4, 6, 8});
       }},
      {"repeated elements at two steps",
       [](const mx::array& a) {
         return mx::broadcast_to(mx::slice(a, {0, 1, 3}, {4, 5, 4}), {4, 4, 8});
       }},
      {"runs at two steps, the outer one repeating",
       [](const mx::array& a) {
         return mx::broadcast_to(mx::slice(a, {1, 0, 0}, {2, 6, 8}, {1, 2, 1}), {4, 3, 8});
       }},
      {"repeated rows of groups",
       [](const mx::array& a) {
         return mx::reshape(mx::broadcast_to(mx::slice(a, {0, 0, 0}, {1, 1, 8}), {1, 24, 8}), {4, 6, 8});
       }},
  };
  for (mx::Dtype t : {mx::float32, mx::bfloat16, mx::float16}) {
    const mx::array base = mx::astype(mx::subtract(mx::reshape(mx::arange(192.0f), {4, 6, 8}), mx::array(90.0f)), t);
    mx::eval(base);
    for (const auto& [name, make] : views) {
      SCOPED_TRACE(std::string(name) + " " + mx::dtype_to_string(t));
      const mx::array view = make(base);
      const std::vector<float> elements = values<float>(mx::astype(view, mx::float32));
      const mx::array dense = mx::astype(mx::array(elements.begin(), view.shape(), mx::float32), t);
      const mx::array other = mx::astype(mx::reshape(mx::arange(static_cast<float>(view.size())), view.shape()), t);
      const int n = static_cast<int>(view.size());
      auto readers = [&](const mx::array& v) {
        return std::vector<mx::array>{
            mx::add(v, other),
            mx::multiply(other, v),
            mx::multiply(v, v),
            mx::where(mx::greater(v, mx::array(0.0f, t)), v, mx::array(-1.0f, t)),
            mx::where(mx::greater(other, mx::array(40.0f, t)), mx::array(2.0f, t), v),
            mx::reshape(v, {-1}),
            mx::reshape(v, {v.shape(0) * v.shape(1), v.shape(2)}),
            mx::reshape(v, {v.shape(0), 1, v.shape(1), v.shape(2) / 2, 2}),
            mx::reshape(v, {n / 4, 4}),
            mx::concatenate({v, other}, 1),
            mx::pad(v, {{0, 0}, {1, 2}, {0, 1}}, mx::array(7.0f, t)),
        };
      };
      const std::vector<mx::array> got = readers(view), want = readers(dense);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(element_bits(got[i]), element_bits(want[i])) << "reader " << i;
      }
    }
  }
}

// Half-precision arithmetic runs in vector form where the processor has
// it: every bit pattern against operands that reach each rounding case
// (subnormals, overflow to infinity, ties, NaNs of either sign and any
// payload) gives the portable form's bits at every level, at lengths that
// end in a partial vector too.
TEST(Ops, HalfArithmeticGivesThePortableBitsForEveryPattern) {
  if (mx::cpu_vector_level() == mx::VectorLevel::portable) {
    GTEST_SKIP() << "no vector form here";
  }
  struct Case {
    mx::Dtype dtype;
    std::vector<uint16_t> others;
  };
  const Case cases[] = {
      {mx::float16, {0x0000, 0x8000, 0x0001, 0x8001, 0x03FF, 0x0400, 0x3C00, 0xBC00, 0x3C01, 0x3800, 0x4000, 0x7BFF,
                     0xFBFF, 0x1400, 0x5BFF, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x7C01, 0x7D00, 0x2E66, 0x0200, 0x6800}},
      {mx::bfloat16, {0x0000, 0x8000, 0x0001, 0x8001, 0x007F, 0x0080, 0x3F80, 0xBF80, 0x3F81, 0x3F00, 0x4000, 0x7F7F,
                      0xFF7F, 0x3C00, 0x5EFF, 0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x7F81, 0x3FC1, 0x3EAB, 0x0040, 0x7000}},
  };
  using Op = mx::array (*)(const mx::array&, const mx::array&, mx::StreamOrDevice);
  const std::vector<std::pair<const char*, Op>> ops = {
      {"add", mx::add}, {"subtract", mx::subtract}, {"multiply", mx::multiply}, {"divide", mx::divide}};
  for (const Case& c : cases) {
    std::vector<uint16_t> x, y;
    for (uint16_t b : c.others) {
      for (uint32_t a = 0; a < 0x10000; ++a) {
        x.push_back(static_cast<uint16_t>(a));
        y.push_back(b);
      }
    }
    auto half = [&](const std::vector<uint16_t>& bits, size_t n) {
      return mx::view(mx::array(bits.begin(), {static_cast<int>(n)}, mx::uint16), c.dtype);
    };
    for (size_t n : {x.size(), size_t{13}, size_t{29}}) {
      for (const auto& [name, op] : ops) {
        auto bits = [&](mx::VectorLevel level) {
          mlx_test::ScopedKernelLevel scoped(level);
          return values<uint16_t>(mx::view(op(half(x, n), half(y, n), {}), mx::uint16));
        };
        const std::vector<uint16_t> portable = bits(mx::VectorLevel::portable);
        for (mx::VectorLevel level : mlx_test::kernel_levels()) {
          SCOPED_TRACE(std::string(mx::dtype_to_string(c.dtype)) + " " + name + " of " + std::to_string(n) + " at " +
                       mlx_test::kernel_level_name(level));
          const std::vector<uint16_t> fast = bits(level);
          ASSERT_EQ(fast.size(), portable.size());
          size_t differing = 0;
          for (size_t i = 0; i < fast.size(); ++i) {
            if (fast[i] != portable[i] && differing++ < 5) {
              ADD_FAILURE() << std::hex << x[i] << " " << name << " " << y[i] << ": " << fast[i] << " vs "
                            << portable[i];
            }
          }
          EXPECT_EQ(differing, 0u);
        }
      }
    }
  }
}

// Found by fuzzing: the reach of huge strides overflowed while being checked.
TEST(Ops, AsStridedRefusesStridesThatReachOutsideTheOperand) {
  const mx::array a({1.0f, 2.0f, 3.0f, 4.0f});
  EXPECT_EQ(values<float>(mx::as_strided(a, {2, 2}, {1, 2}, 0)), (std::vector<float>{1, 3, 2, 4}));
  const int64_t huge = int64_t{1} << 62;
  const std::vector<std::pair<mx::Shape, mx::Strides>> cases = {
      {{2, 2}, {2, 1}},        // one past the end
      {{3}, {huge}},           // the span of one axis overflows
      {{2, 2}, {huge, huge}},  // each span fits, their sum does not
      {{2}, {-huge}},
  };
  for (const auto& [shape, strides] : cases) {
    try {
      mx::eval(mx::as_strided(a, shape, strides, 1));
      ADD_FAILURE() << "strides accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Strides reach outside the operand."), std::string::npos) << e.what();
    }
  }
}

// Found by fuzzing: a kernel of a million values made the convolution gather
// 1024 rows of patches at once, 4 GiB for 4 MiB of weights.
TEST(Ops, ConvolutionPatchesStayBoundedForLargeKernels) {
  if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "needs a sanitizer's allocation hooks";
  static bool installed = __sanitizer_install_malloc_and_free_hooks(record_allocation, ignore_free) != 0;
  ASSERT_TRUE(installed);
  const int kernel = 1024, channels = 1024;
  const mx::array input = mx::ones({1, kernel + 1023, channels});
  const mx::array weight = mx::ones({1, kernel, channels});
  mx::eval(input, weight);
  largest_allocation = 0;
  const mx::array out = mx::conv1d(input, weight);
  mx::eval(out);
  EXPECT_EQ(out.shape(), (mx::Shape{1, 1024, 1}));
  EXPECT_EQ(values<float>(out)[0], static_cast<float>(kernel * channels));
  EXPECT_LT(largest_allocation.load(), size_t{64} << 20);
}
