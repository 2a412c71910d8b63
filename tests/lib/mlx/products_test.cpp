// Matrix products against the results of the real MLX (fixtures written by
// tools/mlx_oracle_fixtures): half precision bit for bit, float32 within
// 1e-5 of the sum's size; each on every kernel set this processor runs
// (AVX-512, AVX2, portable), which must give the same bits.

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

#include "lib/mlx/src/cpu_features.h"
#include "mlx/mlx.h"
#include "oracle_fixture.h"
#include "reference.h"

namespace mx = mlx::core;

namespace {

class ScopedVectorLevel {
 public:
  explicit ScopedVectorLevel(mx::VectorLevel level) { mx::limit_vector_level(level); }
  ~ScopedVectorLevel() { mx::limit_vector_level(mx::VectorLevel::avx512); }
  ScopedVectorLevel(const ScopedVectorLevel&) = delete;
  ScopedVectorLevel& operator=(const ScopedVectorLevel&) = delete;
};

// Every kernel set this processor runs, the widest first.
std::vector<mx::VectorLevel> kernel_levels() {
  std::vector<mx::VectorLevel> levels;
  for (mx::VectorLevel l : {mx::VectorLevel::avx512, mx::VectorLevel::avx2, mx::VectorLevel::portable}) {
    if (l <= mx::cpu_vector_level()) levels.push_back(l);
  }
  return levels;
}

std::string level_name(mx::VectorLevel level) {
  switch (level) {
    case mx::VectorLevel::avx512: return " (AVX-512)";
    case mx::VectorLevel::avx2: return " (AVX2)";
    case mx::VectorLevel::portable: break;
  }
  return " (portable)";
}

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

TEST(Products, MatmulMatchesMlxInEveryFloatingType) {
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
    ScopedVectorLevel scoped(level);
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
      } else {
        EXPECT_TRUE(same_bits(got, want));
      }
    }
  }
}

TEST(Products, AddMMRoundsAlphaTimesTheSumPlusBetaTimesTheAddendOnce) {
  const mlx_test::OracleFixture& f = matmul_oracle();
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedVectorLevel scoped(level);
    for (std::string type : {"bfloat16", "float16", "float32"}) {
      SCOPED_TRACE(type + level_name(level));
      std::string p = type + ".addmm.";
      mx::array x = f.at(p + "x"), wt = mx::transpose(f.at(type + ".nk.w")), c = f.at(p + "c");
      mx::array got = mx::addmm(c, x, wt, 0.75f, 1.25f);
      if (type == "float32") {
        mx::array scale = mx::add(mx::multiply(mx::array(0.75f), mx::matmul(mx::abs(x), mx::abs(wt))),
                                  mx::multiply(mx::array(1.25f), mx::abs(c)));
        EXPECT_TRUE(close_to(got, f.at(p + "out"), scale));
      } else {
        EXPECT_TRUE(same_bits(got, f.at(p + "out")));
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
    EXPECT_TRUE(same_bits(got, f.at(p + "out")));
    EXPECT_FALSE(mx::any(mx::isnan(got)).item<bool>());
  }
}

TEST(Products, QuantizedMatmulMatchesMlxForEveryBitsAndGroupSize) {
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
    ScopedVectorLevel scoped(level);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + level_name(level));
      mx::array got = mx::quantized_matmul(f.at(c.name + ".x"), f.at(c.name + ".w"), f.at(c.name + ".scales"),
                                           f.at(c.name + ".biases"), c.transposed, c.group_size, c.bits);
      EXPECT_TRUE(same_bits(got, f.at(c.name + ".out")));
    }
  }
}

TEST(Products, EveryKernelSetGivesThePortableBitsOnAnyValues) {
  if (mx::cpu_vector_level() == mx::VectorLevel::portable) {
    GTEST_SKIP() << "this processor has no AVX2: only the portable kernels run";
  }
  auto same_on_all = [](const std::function<mx::array()>& product) {
    mx::array portable = [&] {
      ScopedVectorLevel scoped(mx::VectorLevel::portable);
      return product();
    }();
    portable.eval();
    for (mx::VectorLevel level : kernel_levels()) {
      if (level == mx::VectorLevel::portable) continue;
      ScopedVectorLevel scoped(level);
      if (auto same = same_results(product(), portable); !same) return same << level_name(level);
    }
    return ::testing::AssertionSuccess();
  };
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
      EXPECT_TRUE(same_on_all([&] { return mx::addmm(c, x, w_kn, -0.5f, 3.0f); }));
      mx::array x32 = mx::astype(x, mx::float32), w32 = mx::astype(w_nk, mx::float32);
      EXPECT_TRUE(same_on_all([&] { return mx::matmul(x32, mx::transpose(w32)); }));
      for (int bits : {2, 3, 4, 5, 6, 8}) {
        SCOPED_TRACE("bits " + std::to_string(bits));
        mx::array xq = half_bits({rows, 256}, t, ++seed);
        mx::array packed = random_words({77, 256 * bits / 32}, ++seed);
        mx::array scales = half_bits({77, 4}, t, ++seed), biases = half_bits({77, 4}, t, ++seed);
        EXPECT_TRUE(same_on_all([&] { return mx::quantized_matmul(xq, packed, scales, biases, true, 64, bits); }));
        mx::array xp = half_bits({rows, 40}, t, ++seed);
        mx::array packed_plain = random_words({40, 128 * bits / 32}, ++seed);
        mx::array plain_scales = half_bits({40, 4}, t, ++seed), plain_biases = half_bits({40, 4}, t, ++seed);
        EXPECT_TRUE(same_on_all(
            [&] { return mx::quantized_matmul(xp, packed_plain, plain_scales, plain_biases, false, 32, bits); }));
      }
    }
  }
}

// Grouped-query attention: keys broadcast over the query heads of a group
// give the products of a copy repeated per head, whether the queries of a
// group are the rows of one matrix in memory or not, and whether the keys
// are stored transposed; with one key head too (multi-query attention over
// a batch of two), where the key head's axis takes no step.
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
            mx::array keys = transposed_keys ? mx::swapaxes(half_bits({2, h, 1, 24, 40}, mx::bfloat16, ++seed), -1, -2)
                                             : half_bits({2, h, 1, 40, 24}, mx::bfloat16, ++seed);
            q = mx::astype(q, t);
            keys = mx::astype(keys, t);
            mx::array repeated = mx::multiply(mx::broadcast_to(keys, {2, h, 3, 40, 24}), mx::array(1.0f, t));
            EXPECT_TRUE(same_bits(mx::matmul(q, keys), mx::matmul(q, repeated), nullptr, mlx_test::NanBits::AnyNan));
          }
        }
      }
    }
  }
}

// bfloat16 values of random sign and mantissa whose exponents spread
// `spread` either side of 2^exponent.
std::vector<uint16_t> bfloat16_around(size_t count, int exponent, int spread, uint64_t seed) {
  std::vector<uint16_t> v(count);
  for (auto& b : v) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    uint32_t r = static_cast<uint32_t>(seed >> 32);
    int e = 127 + exponent + static_cast<int>((r >> 8) % (2 * spread + 1)) - spread;
    b = static_cast<uint16_t>(((r & 1) << 15) | (e << 7) | ((r >> 1) & 0x7F));
  }
  return v;
}

TEST(Products, BfloatQuantizedSumsRoundAsMlxNearTheEndsOfFloatsRange) {
  // MLX's order: w = T(T(scale * q) + bias), sum = T(sum + T(x * w)) in
  // ascending k. Products and sums outside float's normal range take the
  // kernels' careful rounding; those within it a quicker one, which must
  // give the same bits at the smallest and largest values it takes.
  struct RangeCase {
    const char* name;
    int x_exponent, scale_exponent, bias_exponent;
    uint16_t x_planted = 0, bias_planted = 0;  // bits put in the middle of x and of the biases, when not 0
  };
  const RangeCase cases[] = {
      {"ordinary", 0, -7, -3},
      {"small products", -49, -51, -50},
      {"products below float's normals", -66, -62, -60},
      {"large products", 36, 38, 40},
      {"sums past float's greatest", 60, 62, 60},
      {"an infinite x", 0, -7, -3, 0xFF80},
      {"an infinite bias", 0, -7, -3, 0, 0x7F80},
      {"a NaN bias", 0, -7, -3, 0, 0x7FC0},
  };
  constexpr int kDepth = 256, kGroup = 64;
  using mx::bfloat16_t;
  auto bf16_array = [](const std::vector<uint16_t>& v, mx::Shape shape) {
    return mx::view(mx::array(v.begin(), shape, mx::uint16), mx::bfloat16);
  };
  auto as_bfloat16 = [](uint16_t b) { return bfloat16_t::from_bits(b); };
  uint64_t seed = 7;
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedVectorLevel scoped(level);
    for (const RangeCase& c : cases) {
      for (bool transposed : {true, false}) {
        // weights [outputs, k] when transposed, else [k, outputs]; outputs past
        // a block of every kernel set when transposed, two groups when not
        const int outputs = transposed ? 72 : 128;
        const int packed_rows = transposed ? outputs : kDepth, values = transposed ? kDepth : outputs;
        for (int bits : {3, 4, 8}) {
          for (int rows : {1, 3}) {
            SCOPED_TRACE(std::string(c.name) + (transposed ? "" : ", untransposed") + ", bits " + std::to_string(bits) +
                         ", rows " + std::to_string(rows) + level_name(level));
            std::vector<uint16_t> x = bfloat16_around(static_cast<size_t>(rows) * kDepth, c.x_exponent, 3, ++seed);
            const size_t parameters = static_cast<size_t>(packed_rows) * values / kGroup;
            std::vector<uint16_t> scales = bfloat16_around(parameters, c.scale_exponent, 2, ++seed);
            std::vector<uint16_t> biases = bfloat16_around(parameters, c.bias_exponent, 2, ++seed);
            if (c.x_planted != 0) x[x.size() / 2] = c.x_planted;
            if (c.bias_planted != 0) biases[biases.size() / 2] = c.bias_planted;
            mx::array packed = random_words({packed_rows, values * bits / 32}, ++seed);
            packed.eval();
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(packed.data<uint32_t>());
            // the packed value and the group of w(n, k)
            auto at = [&](int n, int k) {
              int row = transposed ? n : k, column = transposed ? k : n;
              size_t bit = (static_cast<size_t>(row) * values + column) * bits;
              uint32_t word = 0;
              std::memcpy(&word, bytes + bit / 8, std::min<size_t>(4, packed.nbytes() - bit / 8));
              return std::pair<uint32_t, size_t>{(word >> (bit % 8)) & ((1u << bits) - 1u),
                                                 static_cast<size_t>(row) * (values / kGroup) + column / kGroup};
            };
            std::vector<uint16_t> want(static_cast<size_t>(rows) * outputs);
            for (int m = 0; m < rows; ++m) {
              for (int n = 0; n < outputs; ++n) {
                bfloat16_t sum = 0.0f;
                for (int k = 0; k < kDepth; ++k) {
                  auto [q, g] = at(n, k);
                  bfloat16_t scaled = float(as_bfloat16(scales[g])) * static_cast<float>(q);
                  bfloat16_t w = float(scaled) + float(as_bfloat16(biases[g]));
                  bfloat16_t product = float(as_bfloat16(x[m * kDepth + k])) * float(w);
                  sum = float(sum) + float(product);
                }
                want[m * outputs + n] = sum.bits_;
              }
            }
            mx::Shape parameter_shape{packed_rows, values / kGroup};
            mx::array got =
                mx::quantized_matmul(bf16_array(x, {rows, kDepth}), packed, bf16_array(scales, parameter_shape),
                                     bf16_array(biases, parameter_shape), transposed, kGroup, bits);
            EXPECT_TRUE(same_bits(got, bf16_array(want, {rows, outputs})));
          }
        }
      }
    }
  }
}

// A function the real MLX exported with quantised products of 4, 8 and 3
// bits (transposed) and 6 and 2 bits (not) runs here with its results.
TEST(Products, ImportedQuantizedGraphOfTheRealMlxGivesItsResults) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  mx::ImportedFunction f =
      mx::import_function(std::string(src ? src : ".") + "/tests/fixtures/mlx-oracle/quantized_matmul.mlxfn");
  const mlx_test::OracleFixture io = mlx_test::load_oracle_fixture("quantized_matmul.io.safetensors");
  for (mx::VectorLevel level : kernel_levels()) {
    ScopedVectorLevel scoped(level);
    std::vector<mx::array> got = f({io.at("input_0"), io.at("input_1"), io.at("input_2")});
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(same_bits(got[i], io.at("output_" + std::to_string(i)))) << "output " << i << level_name(level);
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
