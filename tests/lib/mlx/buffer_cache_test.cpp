// Array storage is reused: a decoding step run over and over takes no
// memory from the system after its first runs, gives the same bits every
// time, and the kept blocks go back on request.

#include <gtest/gtest.h>

#include <vector>

#include "lib/mlx/src/core/buffer_cache.h"
#include "mlx/mlx.h"
#include "tests/lib/mlx/transformer_step_cases.h"

namespace mx = mlx::core;

namespace {

std::vector<char> Bytes(const mx::array& a) {
  const char* p = a.data<char>();
  return std::vector<char>(p, p + a.nbytes());
}

}  // namespace

TEST(BufferCache, RepeatedStepTakesNoNewMemoryAndKeepsItsBits) {
  std::vector<mlx_test::TransformerStepCase> cases = mlx_test::oracle_transformer_steps();
  cases.push_back({"float32", cases[0].config});
  cases.back().config.dtype = mx::float32;
  for (const auto& [name, config] : cases) {
    SCOPED_TRACE(name);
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
