// Array storage is reused: a decoding step run over and over takes no
// memory from the system after its first runs, gives the same bits every
// time, and the kept blocks go back on request.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "lib/mlx/src/buffer_cache.h"
#include "mlx/mlx.h"
#include "tests/support/mlx_transformer_step.h"

namespace mx = mlx::core;
using corvane::testing::TransformerStepConfig;

namespace {

TransformerStepConfig SmallStep(mx::Dtype dtype, int bits) {
  TransformerStepConfig c;
  c.width = 64;
  c.layers = 2;
  c.query_heads = 4;
  c.kv_heads = 2;
  c.head_dim = 16;
  c.mlp_width = 96;
  c.vocabulary = 128;
  c.cache_length = 32;
  c.dtype = dtype;
  c.bits = bits;
  c.group_size = 32;
  c.position = 20;
  return c;
}

std::vector<char> Bytes(const mx::array& a) {
  const char* p = a.data<char>();
  return std::vector<char>(p, p + a.nbytes());
}

}  // namespace

TEST(BufferCache, RepeatedStepTakesNoNewMemoryAndKeepsItsBits) {
  for (auto [dtype, bits] : {std::pair{mx::float32, 0}, std::pair{mx::bfloat16, 0}, std::pair{mx::bfloat16, 4}}) {
    SCOPED_TRACE(mx::dtype_to_string(dtype) + " bits " + std::to_string(bits));
    const TransformerStepConfig config = SmallStep(dtype, bits);
    auto step = corvane::testing::MakeTransformerStep(config);
    mx::Args inputs = corvane::testing::TransformerStepInputs(config);
    mx::eval(inputs);
    std::vector<std::vector<char>> first;
    for (int warm_up = 0; warm_up < 2; ++warm_up) {
      auto out = step(inputs);
      mx::eval(out);
      first.clear();
      for (auto& o : out) first.push_back(Bytes(o));
    }
    const size_t misses = mx::detail::buffer_cache_misses();
    for (int call = 0; call < 5; ++call) {
      auto out = step(inputs);
      mx::eval(out);
      ASSERT_EQ(out.size(), first.size());
      for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(Bytes(out[i]), first[i]) << "output " << i;
    }
    EXPECT_EQ(mx::detail::buffer_cache_misses(), misses);
  }
}

TEST(BufferCache, DroppedArraysAreKeptUntilCleared) {
  mx::detail::clear_buffer_cache();
  EXPECT_EQ(mx::detail::buffer_cache_bytes(), 0u);
  {
    mx::array a = mx::add(mx::ones({1000}), mx::ones({1000}));
    mx::eval(a);
    EXPECT_EQ(a.data<float>()[999], 2.0f);
  }
  EXPECT_GE(mx::detail::buffer_cache_bytes(), 4000u);
  // A block of the same size comes back from the cache, not the system.
  const size_t misses = mx::detail::buffer_cache_misses();
  {
    mx::array b = mx::multiply(mx::full({1000}, 3.0f), mx::full({1000}, 2.0f));
    mx::eval(b);
    EXPECT_EQ(b.data<float>()[0], 6.0f);
  }
  EXPECT_EQ(mx::detail::buffer_cache_misses(), misses);
  mx::detail::clear_buffer_cache();
  EXPECT_EQ(mx::detail::buffer_cache_bytes(), 0u);
}
