/*
 * Builds a ScaledDotProductAttention node by hand, with its mask broadcast over every query head,
 * and checks that it gives the same bits as the fast::scaled_dot_product_attention call on the
 * same operands. It also checks that the node stays within a tolerance of softmax attention
 * computed in double from the rounded operands. One parameterised test covers float32 and the half
 * types, grouped key/value heads, and no mask, a boolean mask, an additive mask and a causal mask.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/mlx/src/core/primitives.h"
#include "mlx/mlx.h"
#include "oracle_fixture.h"

namespace mx = mlx::core;

namespace {

// Files exported on a GPU machine hold attention as one node, its mask
// broadcast to (B, query heads, queries, keys); the same call made here
// records the graph MLX falls back to on a CPU.
enum class Mask { none, keep, add, causal };

// query_heads is a multiple of kv_heads; each kv head serves query_heads / kv_heads query heads.
struct AttentionCase {
  const char* name;
  mx::Dtype dtype;
  int query_heads, kv_heads, queries;
  Mask mask;
};

// Value depth differs from query depth, so the output's last dimension comes from v alone.
constexpr int kKeys = 37, kDepth = 16, kValueDepth = 24;

// Standard normal values drawn in float32, then rounded to t; the test uses seeds 1, 2 and 3 for
// q, k and v.
mx::array values(const mx::Shape& shape, mx::Dtype t, uint64_t seed) {
  return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)), t);
}

// The mask as a call passes it, one row of keys per query for every head.
std::optional<mx::array> call_mask(const AttentionCase& c) {
  // A causal mask is passed as the "causal" string, not as an array.
  if (c.mask == Mask::none || c.mask == Mask::causal) return std::nullopt;
  mx::array keys = mx::arange(kKeys), queries = mx::reshape(mx::arange(c.queries), {c.queries, 1});
  // A key is kept unless (key + query) % 3 == 0. Query 0 drops keys 0, 3, 6 and so on, and query 1
  // drops keys 2, 5 and so on, so every row keeps some keys.
  mx::array keep = mx::reshape(mx::not_equal(mx::remainder(mx::add(keys, queries), mx::array(3)), mx::array(0)),
                               {1, 1, c.queries, kKeys});
  if (c.mask == Mask::keep) return keep;
  // The additive form adds 0 to kept keys and -2.5 to the others, in the case's own dtype.
  return mx::where(keep, mx::array(0.0f, c.dtype), mx::array(-2.5f, c.dtype));
}

mx::array attention_node(const AttentionCase& c, const mx::array& q, const mx::array& k, const mx::array& v,
                         float scale) {
  std::vector<mx::array> inputs = {q, k, v};
  if (std::optional<mx::array> m = call_mask(c)) {
    // The mask is broadcast from one head to all query heads, the shape the node holds.
    inputs.push_back(mx::broadcast_to(*m, {1, c.query_heads, c.queries, kKeys}));
  }
  auto node = std::make_shared<mx::ScaledDotProductAttention>(scale, c.mask == Mask::causal, false, false);
  return mx::array({1, c.query_heads, c.queries, kValueDepth}, c.dtype, node, inputs);
}

// softmax(scale * q . k + mask) . v in double, from the rounded operands.
std::vector<double> reference_attention(const AttentionCase& c, mx::array q, mx::array k, mx::array v, float scale) {
  auto doubles = [](mx::array a) {
    a = mx::astype(a, mx::float32);
    a.eval();
    return std::vector<double>(a.data<float>(), a.data<float>() + a.size());
  };
  std::vector<double> qd = doubles(q), kd = doubles(k), vd = doubles(v);
  std::vector<double> maskd;
  std::optional<mx::array> m = call_mask(c);
  if (m) maskd = doubles(mx::reshape(*m, {c.queries, kKeys}));
  // Query head h reads kv head h / group. With 8 query heads over 2 kv heads, group is 4, and
  // heads 4 to 7 read kv head 1.
  const int group = c.query_heads / c.kv_heads;
  std::vector<double> out(static_cast<size_t>(c.query_heads) * c.queries * kValueDepth);
  for (int h = 0; h < c.query_heads; ++h) {
    const int hk = h / group;
    for (int i = 0; i < c.queries; ++i) {
      std::vector<double> p(kKeys);
      double most = -std::numeric_limits<double>::infinity();
      for (int j = 0; j < kKeys; ++j) {
        double s = 0;
        for (int e = 0; e < kDepth; ++e) {
          s += qd[(h * c.queries + i) * kDepth + e] * kd[(hk * kKeys + j) * kDepth + e];
        }
        s *= scale;
        bool masked = (c.mask == Mask::keep && maskd[i * kKeys + j] == 0) ||
                      (c.mask == Mask::causal && j > i + kKeys - c.queries);
        if (c.mask == Mask::add) s += maskd[i * kKeys + j];
        p[j] = masked ? -std::numeric_limits<double>::infinity() : s;
        most = std::max(most, p[j]);
      }
      double sum = 0;
      // Subtracting the row's largest score makes the largest term exp(0) = 1, and masked keys
      // become exp(-inf) = 0.
      for (double& x : p) sum += x = std::exp(x - most);
      for (int e = 0; e < kValueDepth; ++e) {
        double y = 0;
        for (int j = 0; j < kKeys; ++j) y += p[j] / sum * vd[(hk * kKeys + j) * kValueDepth + e];
        out[(h * c.queries + i) * kValueDepth + e] = y;
      }
    }
  }
  return out;
}

class AttentionNode : public ::testing::TestWithParam<AttentionCase> {};

TEST_P(AttentionNode, GivesWhatTheSameCallGivesAndTheExactMaths) {
  const AttentionCase& c = GetParam();
  // 1 / sqrt(16) = 0.25.
  const float scale = 1.0f / std::sqrt(static_cast<float>(kDepth));
  mx::array q = values({1, c.query_heads, c.queries, kDepth}, c.dtype, 1);
  mx::array k = values({1, c.kv_heads, kKeys, kDepth}, c.dtype, 2);
  mx::array v = values({1, c.kv_heads, kKeys, kValueDepth}, c.dtype, 3);
  mx::array node = attention_node(c, q, k, v, scale);
  mx::array call =
      mx::fast::scaled_dot_product_attention(q, k, v, scale, c.mask == Mask::causal ? "causal" : "", call_mask(c));
  EXPECT_TRUE(mlx_test::same_bits(node, call));

  std::vector<double> expected = reference_attention(c, q, k, v, scale);
  mx::array got = mx::astype(node, mx::float32);
  got.eval();
  // The tolerance is relative, scaled by 1 + |expected|: 1e-5 for float32 and 0.05 for the half
  // types.
  const double tolerance = c.dtype == mx::float32 ? 1e-5 : 0.05;
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(got.data<float>()[i], expected[i], tolerance * (1 + std::abs(expected[i]))) << "element " << i;
  }
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Mlx, AttentionNode,
                         ::testing::Values(AttentionCase{"float32_plain", mx::float32, 4, 4, 1, Mask::none},
                                           AttentionCase{"float32_grouped_keep", mx::float32, 8, 2, 3, Mask::keep},
                                           AttentionCase{"float32_grouped_causal", mx::float32, 6, 3, 5, Mask::causal},
                                           AttentionCase{"bfloat16_grouped_keep", mx::bfloat16, 16, 4, 1, Mask::keep},
                                           AttentionCase{"bfloat16_grouped_add", mx::bfloat16, 4, 1, 3, Mask::add},
                                           AttentionCase{"float16_causal", mx::float16, 2, 2, 4, Mask::causal}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
