// Every sample function exported by the real MLX imports and gives the
// outputs MLX computed for it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "mlx/mlx.h"
#include "reference.h"

namespace mx = mlx::core;

namespace {

// Missing files fail the test inside reference_file.
std::string sample(const std::string& name) { return mlx_test::reference_file("samples/" + name); }

// Samples called more than once have one input file per call instead of one in all.
bool has_sample(const std::string& name) {
  // Unlike sample(), a missing file here is not a failure: it only means this call suffix is
  // absent.
  return std::filesystem::exists(mlx_test::reference_dir() + "/samples/" + name);
}

struct Tolerance {
  double f32 = 1e-5;     // relative to max(1, |expected|)
  double half_ulps = 2;  // in units of the half type's precision
};

// Returns 0 for non-float dtypes. expect_matches only calls it after confirming a floating dtype.
double as_double(const mx::array& a, size_t i) {
  switch (a.dtype().val) {
    case mx::Dtype::Val::float32: return a.data<float>()[i];
    case mx::Dtype::Val::float16: return static_cast<float>(a.data<mx::float16_t>()[i]);
    case mx::Dtype::Val::bfloat16: return static_cast<float>(a.data<mx::bfloat16_t>()[i]);
    case mx::Dtype::Val::float64: return a.data<double>()[i];
    default: return 0;
  }
}

// want comes straight from a loaded file, while got is evaluated first. Integer and bool outputs
// must match byte for byte.
void expect_matches(mx::array got, mx::array want, const Tolerance& tol, const std::string& what) {
  mx::eval(got);
  ASSERT_EQ(got.dtype(), want.dtype()) << what;
  ASSERT_EQ(got.shape(), want.shape()) << what;
  if (!mx::is_floating_point(want.dtype())) {
    EXPECT_EQ(std::memcmp(got.data<char>(), want.data<char>(), want.nbytes()), 0) << what << " differs";
    return;
  }
  // The half types allow two steps of their precision. For float16 that is 2 times 2^-10, about
  // 0.00195; for bfloat16 it is 2 times 2^-7, about 0.0156.
  double eps = want.dtype() == mx::float16    ? std::ldexp(1.0, -10) * tol.half_ulps
               : want.dtype() == mx::bfloat16 ? std::ldexp(1.0, -7) * tol.half_ulps
                                              : tol.f32;
  // Only the first three out-of-tolerance elements add a failure, which keeps the log short; the
  // test still fails.
  int reported = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    double g = as_double(got, i), w = as_double(want, i);
    // A NaN must sit in the same place in both arrays, and an infinity must match exactly, sign
    // included.
    if (std::isnan(w) || std::isnan(g)) {
      EXPECT_EQ(std::isnan(w), std::isnan(g)) << what << "[" << i << "]";
      continue;
    }
    if (std::isinf(w)) {
      EXPECT_EQ(g, w) << what << "[" << i << "]";
      continue;
    }
    // The tolerance is absolute below magnitude 1 and relative above it. With the float32 default,
    // w = 0.5 allows 1e-5 and w = 100 allows 1e-3.
    if (std::abs(g - w) > eps * std::max(1.0, std::abs(w)) && reported++ < 3) {
      ADD_FAILURE() << what << "[" << i << "]: got " << g << ", want " << w;
    }
  }
}

// Calls the function with the inputs of one input file and checks every output.
void check_call(const mx::ImportedFunction& f, const std::string& inputs_file, const std::string& outputs_file,
                const Tolerance& tol) {
  auto [inputs, unused_meta] = mx::load_safetensors(sample(inputs_file));
  auto [outputs, unused] = mx::load_safetensors(sample(outputs_file));
  mx::Args args;
  mx::Kwargs kwargs;
  // Positional inputs are input_0, input_1 and so on; the loop stops at the first missing index.
  for (size_t i = 0; inputs.count("input_" + std::to_string(i)); ++i) {
    args.push_back(inputs.at("input_" + std::to_string(i)));
  }
  // Any name not starting with input_ is passed as a keyword argument under that name.
  for (auto& [name, a] : inputs) {
    if (name.rfind("input_", 0) != 0) {
      kwargs.insert({name, a});
    }
  }
  std::vector<mx::array> got = f(args, kwargs);
  // Outputs are matched by position to the file's output_0, output_1 and so on.
  ASSERT_EQ(got.size(), outputs.size()) << outputs_file;
  for (size_t i = 0; i < got.size(); ++i) {
    expect_matches(got[i], outputs.at("output_" + std::to_string(i)), tol,
                   outputs_file + " output_" + std::to_string(i));
  }
}

class Sample : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(Sample, ImportsAndMatchesMlxOutputs) {
  std::string name = GetParam();
  Tolerance tol;
  // Only transformer_step gets the looser float32 tolerance.
  if (name == "transformer_step") {
    tol.f32 = 1e-4;
  }
  mx::ImportedFunction f = mx::import_function(sample(name + ".mlxfn"));
  int calls = 0;
  // "" covers samples called once. .a, .b and .c cover samples with one input file per call.
  for (const std::string call : {"", ".a", ".b", ".c"}) {
    if (has_sample(name + call + ".inputs.safetensors")) {
      check_call(f, name + call + ".inputs.safetensors", name + call + ".outputs.safetensors", tol);
      ++calls;
    }
  }
  // A sample with none of the input files would otherwise pass without calling anything.
  EXPECT_GT(calls, 0) << "no inputs to call " << name << " with";
}

INSTANTIATE_TEST_SUITE_P(Mlx, Sample,
                         ::testing::Values("activations", "binary_promote", "compare_where", "const_output",
                                           "constants", "conv", "creation", "fast_ops", "fast_prims", "indexing",
                                           "kwargs", "matmul", "multi_trace", "passthrough", "quantized", "random_bits",
                                           "reductions", "reductions_int", "shape_ops", "shapeless", "shapeless_mean",
                                           "transformer_step", "unary_f16_bf16", "unary_f32", "unused_input"),
                         [](const auto& info) { return std::string(info.param); });

// Uses the inputs and outputs of the CPU-exported fast_prims sample, so both files must give the
// same results.
TEST(Samples, GpuFileRunsOnTheCpu) {
  mx::ImportedFunction f = mx::import_function(sample("fast_prims_gpu.mlxfn"));
  check_call(f, "fast_prims.inputs.safetensors", "fast_prims.outputs.safetensors", Tolerance{});
}

// The shape (7) matches neither traced signature, (2,3) float32 or (2,3) float16, so the error
// must list both and describe the call.
TEST(Samples, CallWithNoMatchingTraceListsTheSignatures) {
  mx::ImportedFunction f = mx::import_function(sample("multi_trace.mlxfn"));
  try {
    f({mx::zeros({7})});
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("No imported function found which matches"), std::string::npos);
    EXPECT_NE(msg.find("   1: (2,3) float32\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("   1: (2,3) float16\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("Called with 1 positional inputs and 0 keyword inputs:\n  1: (7) float32"), std::string::npos)
        << msg;
  }
}

// Passed-through inputs come back as the same arrays by id, not copies, and a repeated output is
// one array.
TEST(Samples, OutputsThatRepeatAreTheSameArray) {
  mx::ImportedFunction f = mx::import_function(sample("passthrough.mlxfn"));
  mx::array x({1.0f, 2.0f, 3.0f}), y({4.0f, 5.0f, 6.0f});
  auto out = f({x, y});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].id(), x.id());
  EXPECT_EQ(out[1].id(), out[2].id());
  EXPECT_EQ(out[3].id(), y.id());
}

// Shapes are recomputed from the new inputs: (3,7) times (7,2) gives (3,2), and the flattened 3 by
// 7 gives 21. A call with a different rank is rejected.
TEST(Samples, ShapelessFilesRecomputeShapesAndRejectSliceLikeNodes) {
  mx::ImportedFunction f = mx::import_function(sample("shapeless.mlxfn"));
  auto out = f({mx::ones({3, 7}), mx::ones({7, 2})});
  EXPECT_EQ(out[1].shape(), (mx::Shape{3, 2}));
  EXPECT_EQ(out[3].shape(), (mx::Shape{21}));
  EXPECT_THROW(f({mx::ones({3}), mx::ones({3, 2})}), std::invalid_argument);  // rank differs
}
