#include <gtest/gtest.h>

#include "mlx/mlx.h"

namespace mx = mlx::core;

TEST(Array, ScalarAndDataConstructorsGiveShapeDtypeAndValues) {
  mx::array s(3.5f);
  EXPECT_EQ(s.ndim(), 0u);
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.dtype(), mx::float32);
  EXPECT_EQ(s.item<float>(), 3.5f);

  mx::array i(7);
  EXPECT_EQ(i.dtype(), mx::int32);

  mx::array v({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(v.shape(), (mx::Shape{2, 3}));
  EXPECT_EQ(v.strides(), (mx::Strides{3, 1}));
  EXPECT_EQ(v.itemsize(), 4u);
  EXPECT_EQ(v.nbytes(), 24u);
  EXPECT_EQ(v.shape(-1), 3);
  EXPECT_EQ(v.data<int32_t>()[5], 6);

  std::vector<float> src{1.5f, -2.0f};
  mx::array h(src.begin(), {2}, mx::float16);
  EXPECT_EQ(h.dtype(), mx::float16);
  EXPECT_EQ(static_cast<float>(h.data<mx::float16_t>()[0]), 1.5f);

  mx::array c({mx::complex64_t(1.0f, 2.0f)});
  EXPECT_EQ(c.dtype(), mx::complex64);
  EXPECT_EQ(c.itemsize(), 8u);

  EXPECT_THROW(mx::array({1, 2, 3}, {2, 2}), std::invalid_argument);
}

TEST(Array, HalfTypesRoundToNearestEven) {
  EXPECT_EQ(mx::float16_t(1.0f + 1.0f / 2048.0f).bits_, 0x3C00);  // tie goes to even
  EXPECT_EQ(mx::float16_t(1.0f + 3.0f / 2048.0f).bits_, 0x3C02);
  EXPECT_EQ(mx::float16_t(65520.0f).bits_, 0x7C00);       // overflow to infinity
  EXPECT_EQ(mx::float16_t(5.9604645e-8f).bits_, 0x0001);  // smallest subnormal
  EXPECT_EQ(static_cast<float>(mx::float16_t::from_bits(0x0001)), 5.9604645e-8f);
  EXPECT_EQ(mx::bfloat16_t(1.0f + 1.0f / 256.0f).bits_, 0x3F80);
  EXPECT_EQ(mx::bfloat16_t(1.0f + 3.0f / 256.0f).bits_, 0x3F82);
  EXPECT_TRUE(std::isnan(static_cast<float>(mx::bfloat16_t(NAN))));
}

TEST(Array, CopiesShareStorage) {
  mx::array a({1.0f, 2.0f});
  mx::array b = a;
  EXPECT_EQ(a.id(), b.id());
  b.data<float>()[0] = 9.0f;
  EXPECT_EQ(a.data<float>()[0], 9.0f);
}

TEST(Array, LazyArrayIsComputedOnceAndSeesLaterWritesToItsInputs) {
  mx::array x({1.0f, 2.0f, 3.0f});
  mx::array y = mx::add(x, mx::array(1.0f));
  EXPECT_FALSE(y.is_available());
  mx::eval(y);
  EXPECT_TRUE(y.is_available());
  const float* first = y.data<float>();
  mx::eval(y);
  EXPECT_EQ(first, y.data<float>());  // not computed again

  // A graph built after writing into an evaluated input reads the new values.
  x.data<float>()[0] = 10.0f;
  mx::array z = mx::multiply(x, mx::array(2.0f));
  EXPECT_EQ(z.data<float>(), nullptr);
  mx::eval(z);
  EXPECT_EQ(z.data<float>()[0], 20.0f);
  EXPECT_EQ(y.data<float>()[0], 2.0f);
}

TEST(Array, LongUnevaluatedChainsAreEvaluatedAndReleasedWithoutDeepRecursion) {
  mx::array x(0.0f);
  for (int i = 0; i < 200000; ++i) {
    x = mx::add(x, mx::array(1.0f));
  }
  EXPECT_EQ(x.item<float>(), 200000.0f);
  mx::array y(0.0f);
  for (int i = 0; i < 200000; ++i) {
    y = mx::add(y, mx::array(1.0f));
  }
  // y is dropped unevaluated at the end of the scope.
}

TEST(Array, MultiOutputNodesComputeEveryOutputOnce) {
  mx::array a = mx::arange(6.0f);
  auto parts = mx::split(a, 3);
  ASSERT_EQ(parts.size(), 3u);
  mx::eval(parts[2]);
  EXPECT_TRUE(parts[0].is_available());
  EXPECT_EQ(parts[2].data<float>()[1], 5.0f);
  // An output nobody holds any more is still computed into its own memory.
  mx::array kept = mx::split(a, 2)[1];
  mx::eval(kept);
  EXPECT_EQ(std::vector<float>(kept.data<float>(), kept.data<float>() + 3), (std::vector<float>{3, 4, 5}));
  EXPECT_THROW(kept.item<float>(), std::invalid_argument);
}

// Found by fuzzing: an empty shape's other dimensions made the strides overflow.
TEST(Array, ShapesWhoseStridesOverflowAreRefused) {
  const int big = 1 << 30;
  EXPECT_EQ(mx::zeros({0, big, big}).size(), 0u);
  for (const mx::Shape& shape : {mx::Shape{0, big, big, big}, mx::Shape{big, big, big}}) {
    try {
      mx::zeros(shape);
      ADD_FAILURE() << "shape accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("Shape is too large"), std::string::npos) << e.what();
    }
  }
}

// The descriptions of dropped arrays are kept for new ones: a new array
// starts as a fresh one, whatever the dropped one was (a strided view, an
// output of several, a graph node, computed).
TEST(Array, NewArraysKeepNothingOfDroppedOnes) {
  constexpr int kMany = 64;
  const mx::array base = mx::reshape(mx::arange(24.0f), {2, 3, 4});
  {
    std::vector<mx::array> dropped;
    for (int i = 0; i < kMany; ++i) {
      auto parts = mx::split(mx::transpose(base, {2, 0, 1}), 2);  // the transposed view is dropped strided
      dropped.insert(dropped.end(), parts.begin(), parts.end());
      dropped.push_back(mx::add(parts[0], parts[1]));
    }
    mx::eval(dropped);
  }
  std::vector<mx::array> fresh;
  for (int i = 0; i < 4 * kMany; ++i) {
    fresh.push_back(i % 2 ? mx::multiply(base, mx::array(2.0f)) : mx::array(mx::Shape{3, 2}, mx::int32, nullptr, {}));
  }
  for (size_t i = 0; i < fresh.size(); ++i) {
    const mx::array& x = fresh[i];
    SCOPED_TRACE(i);
    EXPECT_FALSE(x.is_available());
    EXPECT_TRUE(x.is_row_contiguous());
    EXPECT_EQ(x.strides(), i % 2 ? (mx::Strides{12, 4, 1}) : (mx::Strides{2, 1}));
    EXPECT_EQ(x.outputs().size(), 1u);
    EXPECT_TRUE(x.siblings().empty());
    EXPECT_EQ(x.position(), 0);
    EXPECT_EQ(x.inputs().size(), i % 2 ? 2u : 0u);
  }
}
