// The engine evaluates models on its inference thread while other threads
// build and evaluate small arrays: evaluation must be safe across threads.

#include <gtest/gtest.h>

#include <thread>

#include "mlx/mlx.h"
#include "reference.h"

namespace mx = mlx::core;

TEST(Threads, ImportedFunctionsEvaluateConcurrently) {
  mx::ImportedFunction f = mx::import_function(mlx_test::reference_file("samples/const_output.mlxfn"));
  auto [inputs, unused] = mx::load_safetensors(mlx_test::reference_file("samples/const_output.inputs.safetensors"));
  mx::array x = inputs.at("input_0");
  auto expected = f({x});
  mx::eval(expected);
  float want = expected[2].data<float>()[1];

  auto worker = [&](int seed) {
    for (int i = 0; i < 200; ++i) {
      auto out = f({x});
      mx::eval(out);
      EXPECT_EQ(out[2].data<float>()[1], want);
      mx::array k = mx::random::split(mx::random::key(seed + i), 2);
      mx::eval(k);
      EXPECT_EQ(mx::sum(mx::ones({4})).item<float>(), 4.0f);
    }
  };
  std::thread a(worker, 1), b(worker, 2);
  a.join();
  b.join();
}
