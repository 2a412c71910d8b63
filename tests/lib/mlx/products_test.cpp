// Matrix products against the results of the real MLX (fixtures written by
// tools/mlx_oracle_fixtures): dense half precision with weights stored
// [k, n] bit for bit, float32 within 1e-5 of the sum's size, half precision
// with weights stored [n, k] and quantised products no farther from a
// float64 reference than MLX's; each on every kernel set this processor
// runs (AVX-512, AVX2, portable), which must all give the same bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mlx/mlx.h"
#include "dense_reference.h"
#include "kernel_levels.h"
#include "oracle_fixture.h"
#include "quantized_reference.h"
#include "reference.h"

namespace mx = mlx::core;

namespace {

using mlx_test::kernel_levels;
using mlx_test::ScopedKernelLevel;

std::string level_name(mx::VectorLevel level) { return std::string(" (") + mlx_test::kernel_level_name(level) + ")"; }

const mlx_test::OracleFixture& matmul_oracle() {
  static const mlx_test::OracleFixture file = mlx_test::load_oracle_fixture("matmul.safetensors");
  return file;
}

const mlx_test::OracleFixture& quantized_oracle() {
  static const mlx_test::OracleFixture file = mlx_test::load_oracle_fixture("quantized_matmul.safetensors");
  return file;
}

using mlx_test::same_bits;

// The kernel sets agree on every bit of a half-precision result but a
// NaN's sign, which follows the order the processor's
// arithmetic took its operands in; a bfloat16 NaN is MLX's one NaN either
// way, a float16 one MLX's NaN of its sign.
::testing::AssertionResult same_results(const mx::array& fast, const mx::array& portable) {
  mx::eval(fast, portable);
  if (fast.dtype() == mx::float16) {
    mx::array bits = mx::view(fast, mx::uint16);
    mx::array foreign_nan = mx::logical_and(
        mx::isnan(fast),
        mx::not_equal(mx::bitwise_and(bits, mx::array(0x7FFF, mx::uint16)), mx::array(0x7D00, mx::uint16)));
    if (mx::any(foreign_nan).item<bool>()) {
      return ::testing::AssertionFailure() << "a float16 NaN that is not MLX's";
    }
  }
  return same_bits(fast, portable, nullptr,
                   fast.dtype() == mx::bfloat16 ? mlx_test::NanBits::Exact : mlx_test::NanBits::AnyNan);
}

// float32 results within 1e-5 of the sum of the products' magnitudes.
::testing::AssertionResult close_to(mx::array got, mx::array want, mx::array scale) {
  mx::eval({got, want, scale});
  if (got.shape() != want.shape()) {
    return ::testing::AssertionFailure() << "shape differs";
  }
  for (size_t i = 0; i < got.size(); ++i) {
    float g = got.data<float>()[i], w = want.data<float>()[i], s = scale.data<float>()[i];
    if (!(std::fabs(g - w) <= 1e-5f * s)) {
      return ::testing::AssertionFailure() << "element " << i << ": " << g << " instead of " << w;
    }
  }
  return ::testing::AssertionSuccess();
}

// Raw bit patterns of a half type: values spread from far below one to
// far above, so that products fall to float's subnormals and sums round
// at every size, with zeros, subnormals, infinities and NaNs mixed in.
mx::array half_bits(const mx::Shape& shape, mx::Dtype t, uint64_t seed) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  auto* bits = new uint16_t[std::max<size_t>(n, 1)];
  bool bf = t == mx::bfloat16;
  int mantissa_bits = bf ? 7 : 10, bias = bf ? 127 : 15, spread = bf ? 70 : 12;
  uint16_t inf = bf ? 0x7F80 : 0x7C00, nan = bf ? 0x7FC0 : 0x7E00;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    uint32_t r = static_cast<uint32_t>(seed >> 32);
    uint16_t sign = (r & 1) ? 0x8000 : 0;
    uint16_t mantissa = static_cast<uint16_t>((r >> 1) & ((1u << mantissa_bits) - 1));
    uint32_t pick = (r >> 16) % 1024;
    uint16_t b;
    if (pick == 0) {
      b = nan;
    } else if (pick == 1) {
      b = sign | inf;
    } else if (pick < 40) {
      b = sign | mantissa;  // zero or subnormal
    } else {
      int exponent = bias + static_cast<int>((r >> 8) % (2 * spread + 1)) - spread;
      b = static_cast<uint16_t>(sign | (exponent << mantissa_bits) | mantissa);
    }
    bits[i] = b;
  }
  return mx::array(bits, shape, t, [](void* p) { delete[] static_cast<uint16_t*>(p); });
}

mx::array random_words(const mx::Shape& shape, uint64_t seed) { return mx::random::bits(shape, mx::random::key(seed)); }

struct MatmulCase {
  std::string name;  // "<type>.<case>"
  bool transposed;   // the fixture's w is [n, k], used as x @ w.T
};

}  // namespace

TEST(Products, MatmulMatchesMlxOrIsNoLessAccurateInEveryFloatingType) {
  const mlx_test::OracleFixture& f = matmul_oracle();
  std::vector<MatmulCase> cases;
  for (std::string type : {"bfloat16", "float16", "float32"}) {
    for (std::string rows : {"m1", "m5"}) {
      cases.push_back({type + ".nk_" + rows, true});
      cases.push_back({type + ".kn_" + rows, false});
    }
  }
  cases.push_back({"bfloat16.many_rows", true});
  cases.push_back({"bfloat16.wide", false});
  cases.push_back({"bfloat16.batched", true});
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedKernelLevel scoped(level);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + level_name(level));
      std::string type = c.name.substr(0, c.name.find('.'));
      // "<type>.nk_m1" reads "<type>.nk.w" and "<type>.m1.x"; other cases hold their own.
      size_t rows = c.name.find("_m");
      std::string weights = rows == std::string::npos ? c.name : c.name.substr(0, rows);
      std::string x_key = rows == std::string::npos ? c.name : type + "." + c.name.substr(rows + 1);
      mx::array x = f.at(x_key + ".x"), w = f.at(weights + ".w"), want = f.at(c.name + ".out");
      mx::array wt = c.transposed ? mx::swapaxes(w, -1, -2) : w;
      mx::array got = mx::matmul(x, wt);
      if (type == "float32") {
        EXPECT_TRUE(close_to(got, want, mx::matmul(mx::abs(x), mx::abs(wt))));
      } else if (c.transposed) {
        EXPECT_TRUE(mlx_test::no_less_accurate(got, want, mlx_test::dense_reference(x, w)));
      } else {
        EXPECT_TRUE(same_bits(got, want));
      }
    }
  }
}

TEST(Products, AddMMRoundsAlphaTimesTheSumPlusBetaTimesTheAddendOnce) {
  const mlx_test::OracleFixture& f = matmul_oracle();
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedKernelLevel scoped(level);
    for (std::string type : {"bfloat16", "float16", "float32"}) {
      SCOPED_TRACE(type + level_name(level));
      std::string p = type + ".addmm.";
      mx::array x = f.at(p + "x"), w = f.at(type + ".nk.w"), wt = mx::transpose(w), c = f.at(p + "c");
      mx::array got = mx::addmm(c, x, wt, 0.75f, 1.25f);
      if (type == "float32") {
        mx::array scale = mx::add(mx::multiply(mx::array(0.75f), mx::matmul(mx::abs(x), mx::abs(wt))),
                                  mx::multiply(mx::array(1.25f), mx::abs(c)));
        EXPECT_TRUE(close_to(got, f.at(p + "out"), scale));
      } else {
        EXPECT_TRUE(
            mlx_test::no_less_accurate(got, f.at(p + "out"), mlx_test::dense_reference(x, w, 0.75f, 1.25f, &c)));
      }
      // A bias row broadcast to every output row, as a biased layer gives it.
      mx::array bias = mx::copy(mx::slice(c, {0, 0}, {1, c.shape(1)}));
      mx::array written_out = mx::concatenate(std::vector<mx::array>(c.shape(0), bias), 0);
      EXPECT_TRUE(same_bits(mx::addmm(mx::reshape(bias, {c.shape(1)}), x, wt, 0.75f, 1.25f),
                            mx::addmm(written_out, x, wt, 0.75f, 1.25f)));
    }
    // With beta 0 the addend is not read: its NaN and infinity vanish.
    std::string p = "bfloat16.addmm_beta0.";
    mx::array got = mx::addmm(f.at(p + "c"), f.at(p + "x"), mx::transpose(f.at(p + "w")), 2.0f, 0.0f);
    EXPECT_TRUE(mlx_test::no_less_accurate(got, f.at(p + "out"),
                                           mlx_test::dense_reference(f.at(p + "x"), f.at(p + "w"), 2.0f)));
    EXPECT_FALSE(mx::any(mx::isnan(got)).item<bool>());
  }
}

TEST(Products, QuantizedMatmulIsNoLessAccurateThanMlxForEveryBitsAndGroupSize) {
  struct QuantizedCase {
    std::string name;
    int bits, group_size;
    bool transposed;
  };
  std::vector<QuantizedCase> cases;
  for (int bits : {2, 3, 4, 5, 6, 8}) {
    for (int group : {32, 64, 128}) {
      cases.push_back({"bfloat16_b" + std::to_string(bits) + "_g" + std::to_string(group), bits, group, true});
    }
  }
  cases.insert(cases.end(), {{"float16_b4_g64", 4, 64, true},
                             {"float16_b8_g32", 8, 32, true},
                             {"float32_b4_g64", 4, 64, true},
                             {"float32_b8_g128", 8, 128, true},
                             {"bfloat16_rows5_b4_g64", 4, 64, true},
                             {"bfloat16_batched_b8_g64", 8, 64, true},
                             {"bfloat16_plain_b4_g64", 4, 64, false},
                             {"bfloat16_plain_b8_g32", 8, 32, false},
                             {"bfloat16_plain_b3_g128", 3, 128, false},
                             {"float16_plain_b4_g32", 4, 32, false},
                             {"float32_plain_b6_g64", 6, 64, false}});
  const mlx_test::OracleFixture& f = quantized_oracle();
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedKernelLevel scoped(level);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + level_name(level));
      const std::string p = c.name + ".";
      mx::array got = mx::quantized_matmul(f.at(p + "x"), f.at(p + "w"), f.at(p + "scales"), f.at(p + "biases"),
                                           c.transposed, c.group_size, c.bits);
      EXPECT_TRUE(mlx_test::no_less_accurate(
          got, f.at(p + "out"),
          mlx_test::quantized_reference(f.at(p + "x"), f.at(p + "w"), f.at(p + "scales"), f.at(p + "biases"),
                                        c.transposed, c.group_size, c.bits)));
    }
  }
}

namespace {

// `product` gives the portable set's bits at every other level.
::testing::AssertionResult same_on_all(const std::function<mx::array()>& product) {
  mx::array portable = [&] {
    ScopedKernelLevel scoped(mx::VectorLevel::portable);
    return product();
  }();
  portable.eval();
  for (mx::VectorLevel level : kernel_levels()) {
    if (level == mx::VectorLevel::portable) continue;
    ScopedKernelLevel scoped(level);
    if (auto same = same_results(product(), portable); !same) return same << level_name(level);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Products, EveryKernelSetGivesThePortableBitsOnAnyValues) {
  if (mx::cpu_vector_level() == mx::VectorLevel::portable) {
    GTEST_SKIP() << "this processor has no AVX2: only the portable kernels run";
  }
  // 77 outputs: past a block of every set's lanes, and a partial vector
  // of each; depth 200 ends in a partial tile.
  uint64_t seed = 1;
  for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
    for (int rows : {1, 3, 37}) {
      SCOPED_TRACE(std::string(t == mx::bfloat16 ? "bfloat16" : "float16") + " rows " + std::to_string(rows));
      mx::array x = half_bits({rows, 200}, t, ++seed), w_nk = half_bits({77, 200}, t, ++seed);
      mx::array w_kn = half_bits({200, 77}, t, ++seed), c = half_bits({rows, 77}, t, ++seed);
      EXPECT_TRUE(same_on_all([&] { return mx::matmul(x, mx::transpose(w_nk)); }));
      EXPECT_TRUE(same_on_all([&] { return mx::matmul(x, w_kn); }));
      // One column alone gives its bits in the wide product.
      mx::array column = mx::slice(w_kn, {0, 5}, {200, 6});
      EXPECT_TRUE(same_on_all([&] { return mx::matmul(x, column); }));
      EXPECT_TRUE(same_bits(mx::matmul(x, column), mx::slice(mx::matmul(x, w_kn), {0, 5}, {rows, 6})));
      EXPECT_TRUE(same_on_all([&] { return mx::addmm(c, x, w_kn, -0.5f, 3.0f); }));
      mx::array x32 = mx::astype(x, mx::float32), w32 = mx::astype(w_nk, mx::float32);
      EXPECT_TRUE(same_on_all([&] { return mx::matmul(x32, mx::transpose(w32)); }));
    }
  }
}

// Grouped-query attention: keys broadcast over the query heads of a group
// give the products of a copy repeated per head (stored the same way, so
// that both sum in one order), whether the queries of a group are the rows
// of one matrix in memory or not, and whether the keys are stored
// transposed; with one key head too (multi-query attention over a batch of
// two), where the key head's axis takes no step.
TEST(Products, KeysBroadcastOverQueryGroupsGiveTheProductsOfTheirCopies) {
  uint64_t seed = 40;
  for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
    for (int rows : {1, 3}) {
      for (bool adjacent_queries : {true, false}) {
        for (bool transposed_keys : {false, true}) {
          SCOPED_TRACE(std::string(t == mx::bfloat16 ? "bfloat16" : "float32") + " rows " + std::to_string(rows) +
                       (adjacent_queries ? "" : ", queries apart") + (transposed_keys ? ", keys transposed" : ""));
          for (int key_heads : {2, 1}) {
            SCOPED_TRACE("key heads " + std::to_string(key_heads));
            // [batch 2, key heads, group 3, rows, 40] @ [2, key heads, 1 -> 3, 40, 24]
            const int h = key_heads;
            mx::array q = adjacent_queries
                              ? half_bits({2, h, 3, rows, 40}, mx::bfloat16, ++seed)
                              : mx::transpose(half_bits({2, h, rows, 3, 40}, mx::bfloat16, ++seed), {0, 1, 3, 2, 4});
            mx::array stored = mx::astype(transposed_keys ? half_bits({2, h, 1, 24, 40}, mx::bfloat16, ++seed)
                                                          : half_bits({2, h, 1, 40, 24}, mx::bfloat16, ++seed),
                                          t);
            q = mx::astype(q, t);
            auto as_keys = [&](const mx::array& a) { return transposed_keys ? mx::swapaxes(a, -1, -2) : a; };
            mx::array keys = as_keys(stored);
            mx::array repeated = as_keys(mx::multiply(
                mx::broadcast_to(stored, {2, h, 3, stored.shape(3), stored.shape(4)}), mx::array(1.0f, t)));
            EXPECT_TRUE(same_bits(mx::matmul(q, keys), mx::matmul(q, repeated), nullptr, mlx_test::NanBits::AnyNan));
          }
        }
      }
    }
  }
}

// Values of a normal distribution, as `t`.
mx::array normal_values(const mx::Shape& shape, mx::Dtype t, uint64_t seed) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)), t);
}

// Half-precision products with weights stored [n, k] sum in partial sums:
// on every kernel set, for every count of rows a block sums at once and
// more than a pass (33), 77 outputs (a part of a block of columns and of a
// set of weight rows), depths shorter than a partial sum and long ones
// ending in part of one, batched too, they come within float rounding of
// the float64 reference.
TEST(Products, HalfProductsOfWeightsStoredByOutputComeWithinFloatRoundingOfTheReference) {
  uint64_t seed = 500;
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedKernelLevel scoped(level);
    for (mx::Dtype t : {mx::bfloat16, mx::float16}) {
      for (int k : {7, 1037}) {
        for (int rows : {1, 2, 3, 4, 5, 9, 33}) {
          for (int batch : {1, 2}) {
            if (batch == 2 && rows > 3) continue;
            SCOPED_TRACE(std::string(mx::dtype_to_string(t)) + " depth " + std::to_string(k) + " rows " +
                         std::to_string(rows) + " batch " + std::to_string(batch) + level_name(level));
            mx::array x = normal_values({batch, rows, k}, t, ++seed), w = normal_values({batch, 77, k}, t, ++seed);
            std::vector<double> want = mlx_test::dense_reference(x, w);
            std::vector<double> size = mlx_test::dense_reference(mx::abs(x), mx::abs(w));
            std::vector<float> got =
                mlx_test::values<float>(mx::astype(mx::matmul(x, mx::swapaxes(w, -1, -2)), mx::float32));
            std::vector<float> want_rounded = mlx_test::values<float>(
                mx::astype(mx::astype(mx::array(want.data(), {batch, rows, 77}, mx::float64), t), mx::float32));
            for (size_t i = 0; i < want.size(); ++i) {
              // past the output's rounding, within 2^-14 of the sum of the terms' magnitudes
              ASSERT_LE(std::fabs(got[i] - want[i]),
                        std::fabs(want_rounded[i] - want[i]) * 2 + std::ldexp(size[i], -14))
                  << "element " << i;
            }
          }
        }
      }
    }
  }
}

// Random operands of a quantised product of `rows` rows of depth k giving n
// outputs: normal x and biases, scales a tenth of that.
struct QuantizedOperands {
  mx::array x, w, scales, biases;
};
QuantizedOperands quantized_operands(mx::Dtype t, int bits, int group, bool transposed, int rows, int k, int n,
                                     uint64_t& seed) {
  const int packed_rows = transposed ? n : k, values = transposed ? k : n;
  return {normal_values({rows, k}, t, ++seed), random_words({packed_rows, values * bits / 32}, ++seed),
          mx::multiply(normal_values({packed_rows, values / group}, t, ++seed), mx::array(0.1f, t)),
          normal_values({packed_rows, values / group}, t, ++seed)};
}

std::string quantized_case(mx::Dtype t, int bits, int group, bool transposed, int rows) {
  return std::string(mx::dtype_to_string(t)) + " bits " + std::to_string(bits) + " group " + std::to_string(group) +
         (transposed ? "" : " untransposed") + ", rows " + std::to_string(rows);
}

// Every kernel set, at every bits value and group size, for one to many
// rows (every count of rows a pass sums at once, and more than a pass) and
// 77 outputs (a part of a block and of a set of rows), comes within float
// rounding of the float64 reference; a NaN in x or in a bias makes the
// outputs it reaches NaN.
TEST(Products, QuantizedProductsComeWithinFloatRoundingOfTheReference) {
  uint64_t seed = 70;
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedKernelLevel scoped(level);
    for (mx::Dtype t : {mx::bfloat16, mx::float16, mx::float32}) {
      for (int bits : {2, 3, 4, 5, 6, 8}) {
        for (int group : {32, 64, 128}) {
          for (bool transposed : {true, false}) {
            const int rows = static_cast<int>(seed % 11) + 1, k = transposed ? 256 : 48, n = transposed ? 77 : 256;
            SCOPED_TRACE(quantized_case(t, bits, group, transposed, rows) + level_name(level));
            auto [x, w, scales, biases] = quantized_operands(t, bits, group, transposed, rows, k, n, seed);
            std::vector<double> want = mlx_test::quantized_reference(x, w, scales, biases, transposed, group, bits);
            // within 2^-14 of the sum of the terms' magnitudes, past the output's rounding
            std::vector<double> size =
                mlx_test::quantized_reference(mx::abs(x), w, mx::abs(scales), mx::abs(biases), transposed, group, bits);
            mx::array got =
                mx::astype(mx::quantized_matmul(x, w, scales, biases, transposed, group, bits), mx::float64);
            mx::array want_rounded =
                mx::astype(mx::astype(mx::array(want.data(), {rows, n}, mx::float64), t), mx::float64);
            got.eval();
            want_rounded.eval();
            for (size_t i = 0; i < want.size(); ++i) {
              const double g = got.data<double>()[i], r = want_rounded.data<double>()[i];
              ASSERT_LE(std::fabs(g - want[i]), std::fabs(r - want[i]) * 2 + std::ldexp(size[i], -14) + 1e-30)
                  << "element " << i;
            }
          }
        }
      }
    }
    SCOPED_TRACE(level_name(level));
    for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
      mx::array x = normal_values({3, 128}, t, ++seed), w = random_words({40, 16}, ++seed);
      mx::array scales = normal_values({40, 2}, t, ++seed), biases = normal_values({40, 2}, t, ++seed);
      mx::array nan_x = mx::where(mx::equal(mx::arange(128), mx::array(5)), mx::array(NAN, t), x);
      mx::array nan_biases =
          mx::where(mx::reshape(mx::equal(mx::arange(80), mx::array(41)), {40, 2}), mx::array(NAN, t), biases);
      for (auto [xs, bs] : {std::pair{nan_x, biases}, std::pair{x, nan_biases}}) {
        mx::array got = mx::quantized_matmul(xs, w, scales, bs, true, 64, 4);
        std::vector<double> want = mlx_test::quantized_reference(xs, w, scales, bs, true, 64, 4);
        std::vector<float> ours = mlx_test::values<float>(mx::astype(got, mx::float32));
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_EQ(std::isnan(ours[i]), std::isnan(want[i])) << "element " << i;
        }
        EXPECT_TRUE(std::any_of(want.begin(), want.end(), [](double v) { return std::isnan(v); }));
      }
    }
  }
}

// Quantised products give the portable set's bits on every set, at every
// bits value and group size, for every count of rows up to more than two
// passes, weights stored [n, k] (depth 384: three groups of 128) and [k,
// n] (an odd depth, so the last partial sums take fewer steps; 384
// outputs: a full pass and a part).
TEST(Products, QuantizedProductsGiveThePortableBitsOnEveryKernelSet) {
  if (mx::cpu_vector_level() == mx::VectorLevel::portable) {
    GTEST_SKIP() << "this processor has no AVX2: only the portable kernels run";
  }
  uint64_t seed = 900;
  for (mx::Dtype t : {mx::bfloat16, mx::float16, mx::float32}) {
    for (int bits : {2, 3, 4, 5, 6, 8}) {
      for (int group : {32, 64, 128}) {
        for (bool transposed : {true, false}) {
          for (int rows = 1; rows <= 11; ++rows) {
            SCOPED_TRACE(quantized_case(t, bits, group, transposed, rows));
            const int k = transposed ? 384 : 37, n = transposed ? 77 : 384;
            const QuantizedOperands q = quantized_operands(t, bits, group, transposed, rows, k, n, seed);
            EXPECT_TRUE(same_on_all(
                [&] { return mx::quantized_matmul(q.x, q.w, q.scales, q.biases, transposed, group, bits); }));
          }
        }
      }
    }
  }
}

// A function the real MLX exported with quantised products of 4, 8, 3 and 5
// bits (transposed) and 6 and 2 bits (not) runs here no less accurately.
TEST(Products, ImportedQuantizedGraphOfTheRealMlxRunsNoLessAccurately) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  mx::ImportedFunction f =
      mx::import_function(std::string(src ? src : ".") + "/tests/fixtures/mlx-oracle/quantized_matmul.mlxfn");
  const mlx_test::OracleFixture io = mlx_test::load_oracle_fixture("quantized_matmul.io.safetensors");
  // the inputs and weights of each output: bits, group size, transposed
  struct Output {
    const char* input;
    int bits, group_size;
    bool transposed;
  };
  const Output outputs[] = {{"input_0", 4, 64, true},  {"input_0", 8, 32, true},  {"input_0", 3, 128, true},
                            {"input_1", 6, 32, false}, {"input_2", 2, 32, false}, {"input_0", 5, 64, true}};
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedKernelLevel scoped(level);
    std::vector<mx::array> got = f({io.at("input_0"), io.at("input_1"), io.at("input_2")});
    ASSERT_EQ(got.size(), std::size(outputs));
    for (size_t i = 0; i < got.size(); ++i) {
      const Output& o = outputs[i];
      const std::string w = "weights_" + std::to_string(i) + ".";
      EXPECT_TRUE(mlx_test::no_less_accurate(
          got[i], io.at("output_" + std::to_string(i)),
          mlx_test::quantized_reference(io.at(o.input), io.at(w + "w"), io.at(w + "scales"), io.at(w + "biases"),
                                        o.transposed, o.group_size, o.bits)))
          << "output " << i << level_name(level);
    }
  }
}

namespace {

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

// Packed weights whose scales, biases or sizes do not fit their bits and
// group size fail the call with MLX's message (where MLX would read past
// its buffers or stop the process, with one of its messages too).
TEST(Products, QuantizedMatmulRefusesOperandsThatDoNotFitWithMlxsMessages) {
  mx::array x = mx::ones({2, 256}), w = mx::zeros({8, 32}, mx::uint32);
  mx::array s = mx::ones({8, 4}), b = mx::zeros({8, 4});
  const std::string qm = "[quantized_matmul] ";
  const std::string incompatible =
      qm +
      "The shapes of the weight and scales are incompatible based on bits and group_size. w.shape() == (8,32) and ";
  struct Refusal {
    std::function<mx::array()> call;
    std::string message;
  } refusals[] = {
      {[&] {
         return mx::quantized_matmul(x, mx::zeros({8, 32}), s, b);
       },
       qm + "The weight matrix should be uint32 but received float32"},
      {[&] { return mx::quantized_matmul(x, w, s, std::nullopt); },
       qm + "Biases must be provided for affine quantization."},
      {[&] {
         return mx::quantized_matmul(x, w, s, mx::zeros({8, 3}));
       },
       qm + "Scales and biases should have the same shape. Received scales with shape (8,4) and biases with (8,3)"},
      {[&] { return mx::quantized_matmul(x, mx::zeros({256}, mx::uint32), s, b); },
       qm + "Weight and scales should have the same batch shape. Received weight with shape (256), scales with (8,4)."},
      {[&] {
         return mx::quantized_matmul(x, w, mx::ones({8, 3}), mx::zeros({8, 3}));
       },
       incompatible + "scales.shape() == (8,3) with group_size=64 and bits=4"},
      {[&] {
         return mx::quantized_matmul(x, w, mx::ones({5, 4}), mx::zeros({5, 4}));
       },
       incompatible + "scales.shape() == (5,4) with group_size=64 and bits=4"},
      {[&] { return mx::quantized_matmul(x, w, s, b, true, 64, 8); },
       incompatible + "scales.shape() == (8,4) with group_size=64 and bits=8"},
      {[&] { return mx::quantized_matmul(x, w, s, b, true, 64, 0); },
       incompatible + "scales.shape() == (8,4) with group_size=64 and bits=0"},
      {[&] {
         return mx::quantized_matmul(x, w, mx::ones({8, 16}), mx::zeros({8, 16}), true, 16, 4);
       },
       "Quantization group size must be 32, 64 or 128."},
      {[&] {
         return mx::quantized_matmul(mx::ones({2, 32}), mx::zeros({8, 7}, mx::uint32), mx::ones({8, 1}),
                                     mx::zeros({8, 1}), true, 32, 7);
       },
       "Quantization bits must be 2, 3, 4, 6 or 8."},
      {[&] {
         return mx::quantized_matmul(mx::ones({2, 320}), w, s, b);
       },
       qm + "Last dimension of first input with shape (..., 320) does not match the expanded quantized matrix "
            "(256, 8) computed from shape (8,32) with group_size=64, bits=4 and transpose=true"},
      {[&] {
         return mx::quantized_matmul(mx::ones({2, 8}, mx::complex64), w, s, b, false);
       },
       qm + "Only real floating types are supported but x.dtype() == complex64."},
      {[&] {
         return mx::quantized_matmul(x, w, mx::ones({8, 4}, mx::int32), mx::zeros({8, 4}, mx::int32));
       },
       qm + "Only real floating types are supported but scales.dtype() == int32 and biases.dtype() == int32."},
      {[&] {
         return mx::quantized_matmul(mx::ones({2, 256}, mx::float64), w, s, b);
       },
       qm + "only floating types are supported"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(error_of([&] { mx::eval(r.call()); }), r.message);
  }
}

// A file's own QuantizedMatmul is checked when it runs: a group size or a
// transpose that does not fit the weights it is given fails the call.
TEST(Products, ImportedQuantizedMatmulChecksItsParametersAgainstItsOperands) {
  mx::array w = mx::random::bits({8, 32}, mx::random::key(2));
  mx::array s = mx::ones({8, 4}), b = mx::zeros({8, 4});
  std::string path = mlx_test::temp_dir() + "/quantized.mlxfn";
  mx::export_function(
      path, [&](const mx::Args& a) { return std::vector<mx::array>{mx::quantized_matmul(a[0], w, s, b, true, 64, 4)}; },
      {mx::ones({1, 256})});
  const std::string bytes = mlx_test::read_file(path);
  // The primitive's name, then its group size, bits, mode and transpose.
  const std::string stored("QuantizedMatmul\x40\0\0\0\x04\0\0\0\0\0\0\0\x01", 28);
  ASSERT_NE(bytes.find(stored), std::string::npos);
  auto run_with = [&](const std::string& state) {
    std::string patched = bytes;
    patched.replace(patched.find(stored), stored.size(), state);
    mlx_test::write_file(path, patched);
    mx::ImportedFunction f = mx::import_function(path);
    return error_of([&] { mx::eval(f({mx::ones({1, 256})})); });
  };
  EXPECT_EQ(run_with(stored), "");
  EXPECT_EQ(run_with(std::string("QuantizedMatmul\x20\0\0\0\x04\0\0\0\0\0\0\0\x01", 28)),
            "[quantized_matmul] The shapes of the weight and scales are incompatible based on bits and group_size. "
            "w.shape() == (8,32) and scales.shape() == (8,4) with group_size=32 and bits=4");
  EXPECT_EQ(run_with(std::string("QuantizedMatmul\x40\0\0\0\x04\0\0\0\0\0\0\0\x00", 28)),
            "[quantized_matmul] Last dimension of first input with shape (..., 256) does not match the expanded "
            "quantized matrix (8, 256) computed from shape (8,32) with group_size=64, bits=4 and transpose=false");
}

// Empty operands (where MLX stops the process) give empty results, and a
// depth of zero sums nothing.
TEST(Products, EmptyOperandsGiveEmptyOrZeroResults) {
  for (mx::Dtype t : {mx::bfloat16, mx::float32}) {
    mx::array no_depth = mx::quantized_matmul(mx::ones({2, 0}, t), mx::zeros({8, 0}, mx::uint32), mx::ones({8, 0}, t),
                                              mx::zeros({8, 0}, t), true, 64, 4);
    EXPECT_EQ(no_depth.shape(), (mx::Shape{2, 8}));
    EXPECT_TRUE(mx::array_equal(no_depth, mx::zeros({2, 8}, t)).item<bool>());
    mx::array w = mx::zeros({8, 32}, mx::uint32), s = mx::ones({8, 4}, t), b = mx::zeros({8, 4}, t);
    EXPECT_EQ(mx::quantized_matmul(mx::ones({0, 256}, t), w, s, b).shape(), (mx::Shape{0, 8}));
    mx::array no_outputs = mx::quantized_matmul(mx::ones({2, 256}, t), mx::zeros({0, 32}, mx::uint32),
                                                mx::ones({0, 4}, t), mx::zeros({0, 4}, t));
    no_outputs.eval();
    EXPECT_EQ(no_outputs.shape(), (mx::Shape{2, 0}));
    EXPECT_TRUE(
        mx::array_equal(mx::matmul(mx::ones({2, 0}, t), mx::ones({0, 3}, t)), mx::zeros({2, 3}, t)).item<bool>());
    EXPECT_EQ(mx::matmul(mx::ones({3, 0, 4}, t), mx::ones({3, 4, 5}, t)).shape(), (mx::Shape{3, 0, 5}));
    EXPECT_TRUE(mx::array_equal(mx::addmm(mx::ones({2, 3}, t), mx::ones({2, 0}, t), mx::ones({0, 3}, t), 2.0f, 0.5f),
                                mx::full({2, 3}, 0.5f, t))
                    .item<bool>());
  }
}
