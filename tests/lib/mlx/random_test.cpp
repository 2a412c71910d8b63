/*
 * Checks the random-number functions against values recorded from MLX in random_vectors.json: key
 * derivation and splitting, raw bits at each element width and shape, the uniform, normal and
 * categorical samplers for seed 42, and an empty shape. Each test reparses the file through
 * vectors().
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mlx/mlx.h"
#include "reference.h"

namespace mx = mlx::core;
using mlx_test::values;

namespace {

nlohmann::json vectors() {
  return nlohmann::json::parse(mlx_test::read_file(mlx_test::reference_file("random_vectors.json")));
}

// Widens each element, read as T, to uint64 so results of any width compare directly with the
// file's integer arrays.
template <typename T>
std::vector<uint64_t> as_u64(mx::array a) {
  std::vector<uint64_t> out;
  for (auto v : values<T>(a)) {
    out.push_back(v);
  }
  return out;
}

}  // namespace

TEST(Random, KeysAndSplitsMatchMlx) {
  auto j = vectors();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(j["keys"].empty());
  for (const auto& k : j["keys"]) {
    uint64_t seed = k["seed"].get<uint64_t>();
    mx::array key = mx::random::key(seed);
    EXPECT_EQ(as_u64<uint32_t>(key), k["key"].get<std::vector<uint64_t>>()) << seed;
    auto [a, b] = mx::random::split(key);
    EXPECT_EQ(as_u64<uint32_t>(a), k["split2"][0].get<std::vector<uint64_t>>()) << seed;
    EXPECT_EQ(as_u64<uint32_t>(b), k["split2"][1].get<std::vector<uint64_t>>()) << seed;
    // The three-way split is compared as one array against split3.
    EXPECT_EQ(as_u64<uint32_t>(mx::random::split(key, 3)), k["split3"].get<std::vector<uint64_t>>()) << seed;
  }
}

TEST(Random, BitsOfEveryWidthAndShapeMatchMlx) {
  auto j = vectors();
  ASSERT_FALSE(j["bits"].empty());
  for (const auto& v : j["bits"]) {
    mx::array key = mx::random::key(v["seed"].get<uint64_t>());
    mx::Shape shape = v["shape"].get<mx::Shape>();
    int width = v["width"].get<int>();
    mx::array b = mx::random::bits(shape, width, key);
    EXPECT_EQ(b.shape(), shape);
    // width is a byte count: 4 reads uint32, 2 reads uint16 and any other width reads uint8.
    std::vector<uint64_t> got = width == 4   ? as_u64<uint32_t>(b)
                                : width == 2 ? as_u64<uint16_t>(b)
                                             : as_u64<uint8_t>(b);
    EXPECT_EQ(got, v["values"].get<std::vector<uint64_t>>()) << v.dump();
  }
}

TEST(Random, SamplersMatchMlx) {
  auto j = vectors();
  mx::array key = mx::random::key(42);
  auto expected_uniform = j["uniform_f32_seed42_shape_8"].get<std::vector<float>>();
  // Uniform samples must match exactly.
  EXPECT_EQ(values<float>(mx::random::uniform({8}, key)), expected_uniform);
  auto expected_normal = j["normal_f32_seed42_shape_8"].get<std::vector<float>>();
  auto normal = values<float>(mx::random::normal({8}, key));
  ASSERT_EQ(normal.size(), expected_normal.size());
  for (size_t i = 0; i < normal.size(); ++i) {
    // Normal samples may differ slightly: the tolerance is 2e-7 for values up to 1 in magnitude
    // and grows with larger ones, e.g. 6e-7 around 3.0.
    EXPECT_NEAR(normal[i], expected_normal[i], 2e-7 * std::max(1.0f, std::abs(expected_normal[i])));
  }
  // The logits are the logs of probabilities 0.1 to 0.4, sampled 12 times along the last axis with
  // the same key.
  mx::array logits = mx::log(mx::array({0.1f, 0.2f, 0.3f, 0.4f}));
  auto cat = as_u64<uint32_t>(mx::random::categorical(logits, -1, mx::Shape{12}, key));
  EXPECT_EQ(cat, j["categorical_seed42_logits_log_0.1_0.2_0.3_0.4_shape_12"].get<std::vector<uint64_t>>());
}

TEST(Random, BitsOfAnEmptyShapeAreAnEmptyArray) {
  mx::array bits = mx::random::bits({0}, 4, mx::random::key(7));
  // Evaluating an empty result must succeed and still give uint32 for width 4.
  mx::eval(bits);
  EXPECT_EQ(bits.size(), 0u);
  EXPECT_EQ(bits.dtype(), mx::uint32);
}
