// The engine evaluates models on its inference thread while other threads
// build and evaluate small arrays: evaluation must be safe across threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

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

// The product kernels share one pool of workers and per-thread scratch:
// products evaluated on several threads at once each get their own result.
TEST(Threads, ProductsOnSeveralThreadsGetTheirOwnResults) {
  auto normal = [](const mx::Shape& shape, float scale, int seed) {
    return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed)), mx::bfloat16);
  };
  mx::array w = normal({96, 256}, 1.0f, 1);
  mx::array packed = mx::random::bits({96, 32}, mx::random::key(2));
  mx::array scales = normal({96, 4}, 0.01f, 3), biases = normal({96, 4}, 1.0f, 4);
  auto products = [&](const mx::array& x) {
    return std::vector<mx::array>{mx::matmul(x, mx::transpose(w)),
                                  mx::quantized_matmul(x, packed, scales, biases, true, 64, 4)};
  };
  std::vector<mx::array> inputs, expected;
  for (int t = 0; t < 3; ++t) {
    inputs.push_back(normal({2, 256}, 1.0f, 10 + t));
    for (auto& y : products(inputs.back())) {
      y.eval();
      expected.push_back(y);
    }
  }
  auto worker = [&](int t) {
    for (int i = 0; i < 30; ++i) {
      auto got = products(inputs[t]);
      mx::eval(got);
      for (int j = 0; j < 2; ++j) {
        EXPECT_TRUE(mx::array_equal(got[j], expected[2 * t + j]).item<bool>()) << "thread " << t << " product " << j;
      }
    }
  };
  std::thread a(worker, 0), b(worker, 1), c(worker, 2);
  a.join();
  b.join();
  c.join();
}

// Convolutions, float products through BLAS and large copies split their
// output across the pool too, with OpenBLAS on the pool's threads: on
// several threads at once each call still gets its own result.
TEST(Threads, BlasProductsAndCopiesOnSeveralThreadsGetTheirOwnResults) {
  auto normal = [](const mx::Shape& shape, int seed) {
    return mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed));
  };
  const mx::array weight = normal({512, 3, 128}, 1), w = normal({512, 1024}, 2);
  auto work = [&](const mx::array& x, const mx::array& rows, const mx::array& cache) {
    return std::vector<mx::array>{mx::conv1d(x, weight, 1, 1), mx::matmul(rows, w),
                                  mx::slice_update(cache, mx::zeros({1, 8}), {0, 0}, {1, 8})};
  };
  std::vector<std::vector<mx::array>> inputs, expected;
  for (int t = 0; t < 2; ++t) {
    inputs.push_back({normal({1, 256, 128}, 10 + t), normal({64, 512}, 20 + t), normal({512, 512}, 30 + t)});
    expected.push_back(work(inputs[t][0], inputs[t][1], inputs[t][2]));
    mx::eval(expected.back());
  }
  auto worker = [&](int t) {
    for (int i = 0; i < 10; ++i) {
      auto got = work(inputs[t][0], inputs[t][1], inputs[t][2]);
      mx::eval(got);
      for (size_t j = 0; j < got.size(); ++j) {
        EXPECT_TRUE(mx::array_equal(got[j], expected[t][j]).item<bool>()) << "thread " << t << " result " << j;
      }
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
}

// A product's columns are split across the pool, each thread taking a run
// of blocks and the others taking from its end once done with theirs:
// every column gets the product of its own weight row, whichever thread
// took it. 71 blocks and more of every kernel set, a count no thread count
// divides; repeated, so that the threads finish in many orders.
TEST(Threads, ColumnsSplitAcrossThePoolEachGetTheirOwnRowsProduct) {
  constexpr int kOutputs = 64 * 71 + 40, kDepth = 128, kSlice = 250;
  auto normal = [](const mx::Shape& shape, int seed) {
    return mx::astype(mx::random::normal(shape, mx::random::key(seed)), mx::bfloat16);
  };
  mx::array x = normal({1, kDepth}, 5), w = normal({kOutputs, kDepth}, 6);
  mx::array packed = mx::random::bits({kOutputs, kDepth * 4 / 32}, mx::random::key(7));
  mx::array scales = normal({kOutputs, kDepth / 64}, 8), biases = normal({kOutputs, kDepth / 64}, 9);
  auto rows = [](const mx::array& a, int begin, int end) { return mx::slice(a, {begin, 0}, {end, a.shape(1)}); };
  std::vector<mx::array> dense_slices, quantized_slices;
  for (int n0 = 0; n0 < kOutputs; n0 += kSlice) {
    int n1 = std::min(n0 + kSlice, kOutputs);
    dense_slices.push_back(mx::matmul(x, mx::transpose(rows(w, n0, n1))));
    quantized_slices.push_back(
        mx::quantized_matmul(x, rows(packed, n0, n1), rows(scales, n0, n1), rows(biases, n0, n1), true, 64, 4));
  }
  mx::array dense_want = mx::concatenate(dense_slices, 1), quantized_want = mx::concatenate(quantized_slices, 1);
  mx::eval(dense_want, quantized_want);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    EXPECT_TRUE(mx::array_equal(mx::matmul(x, mx::transpose(w)), dense_want).item<bool>());
    EXPECT_TRUE(
        mx::array_equal(mx::quantized_matmul(x, packed, scales, biases, true, 64, 4), quantized_want).item<bool>());
  }
}
