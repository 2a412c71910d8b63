// Functions exported by this library import back with the same results,
// and imported MLX files survive a re-export.

#include <gtest/gtest.h>

#include <cstring>

#include "mlx/mlx.h"
#include "reference.h"

namespace mx = mlx::core;
using mlx_test::values;

namespace {

std::string temp_path(const std::string& name) { return mlx_test::temp_dir() + "/" + name; }

bool same_bytes(mx::array a, mx::array b) {
  mx::eval(a, b);
  return a.dtype() == b.dtype() && a.shape() == b.shape() &&
         std::memcmp(a.data<char>(), b.data<char>(), a.nbytes()) == 0;
}

std::vector<mx::array> model(const mx::Args& args) {
  const mx::array& x = args[0];
  const mx::array& tokens = args[1];
  mx::array w = mx::reshape(mx::arange(0.0, 12.0, 1.0, mx::float32), {4, 3}) * 0.1f;
  mx::array h = mx::matmul(x, w);
  mx::array n = mx::fast::rms_norm(h, std::nullopt, 1e-5f);
  mx::array e = mx::take(w, tokens, 0);
  mx::array r = mx::fast::rope(mx::reshape(e, {1, 1, 2, 3 - 1 + 1}), 2, false, 10000.0f, 1.0f, 1);
  mx::array s = mx::softmax(n, -1, true);
  mx::array top = mx::argmax(s, -1);
  auto parts = mx::split(h, mx::Shape{1}, 1);
  mx::array k = mx::random::bits({3}, 4, mx::random::key(7));
  // made from constants alone, but too large to be kept as one after import
  mx::array wide = mx::broadcast_to(mx::reshape(mx::arange(0.0, 512.0, 1.0, mx::float32), {512, 1}), {512, 256}) * 0.5f;
  return {s,
          top,
          r,
          parts[1],
          mx::cumsum(h, 0),
          mx::where(h > 0.5f, h, mx::zeros_like(h)),
          k,
          mx::astype(tokens, mx::float16),
          x,
          mx::sum(wide * mx::sum(x), 0)};
}

}  // namespace

// Parts made from constants alone are computed once at import: each call
// still gives the results of calling the function directly, whether it
// computes at once (its inputs are computed) or gives the graph (they are
// not yet).
TEST(Export, RoundTripGivesTheSameResultsAsCallingDirectly) {
  mx::array x = mx::reshape(mx::arange(0.0, 8.0, 1.0, mx::float32), {2, 4}) - 3.0f;
  mx::array tokens({2, 0}, mx::int32);
  std::string path = temp_path("model.mlxfn");
  mx::export_function(path, model, {x, tokens});
  mx::ImportedFunction f = mx::import_function(path);
  for (auto [shift, computed] : {std::pair{0.0f, true}, std::pair{2.5f, true}, std::pair{2.5f, false}}) {
    SCOPED_TRACE("x shifted by " + std::to_string(shift) + (computed ? ", computed" : ", a graph"));
    mx::array xs = x + shift;
    if (computed) {
      mx::eval(xs);
    }
    mx::array other_tokens({1, 3}, mx::int32);
    auto direct = model({xs, shift == 0.0f ? tokens : other_tokens});
    auto imported = f({xs, shift == 0.0f ? tokens : other_tokens});
    ASSERT_EQ(imported.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
      EXPECT_TRUE(same_bytes(imported[i], direct[i])) << "output " << i;
    }
    EXPECT_EQ(imported[8].id(), xs.id());  // an input returned as it is
  }
}

// An imported function runs the products of computed operands together
// (a layer's query, key and value products); each must still give what it
// gives alone: from its own rows of x, after the products it reads, with
// fewer blocks of columns than threads, a bias, or too many rows to wait.
TEST(Export, ProductsRunTogetherGiveWhatEachGivesAlone) {
  auto constant = [](mx::Shape shape, float scale, mx::Dtype t) {
    int size = 1;
    for (int d : shape) size *= d;
    return mx::astype(mx::reshape(mx::sin(mx::arange(0.0, size, 1.0, mx::float32) * scale), shape), t);
  };
  const mx::array w1 = constant({96, 64}, 0.37f, mx::bfloat16), w3 = constant({48, 96}, 0.71f, mx::bfloat16);
  const mx::array w4 = constant({40, 64}, 1.3f, mx::bfloat16), bias = constant({40}, 2.1f, mx::bfloat16);
  const mx::array packed = mx::astype(mx::arange(0.0, 256.0 * 8, 1.0, mx::float32) * 2654435761.0f, mx::uint32);
  const mx::array words = mx::reshape(packed, {256, 8});
  const mx::array scales = constant({256, 1}, 0.05f, mx::bfloat16), offsets = constant({256, 1}, 0.9f, mx::bfloat16);
  auto f = [&](const mx::Args& in) {
    const mx::array a = mx::matmul(in[0], mx::transpose(w1));
    return std::vector<mx::array>{
        a,
        mx::quantized_matmul(in[1], words, scales, offsets, true, 64, 4),
        mx::matmul(a, mx::transpose(w3)),
        mx::addmm(bias, in[1], mx::transpose(w4)),
        mx::matmul(in[2], mx::transpose(w1)),
    };
  };
  const mx::array x = constant({1, 64}, 0.13f, mx::bfloat16), x2 = constant({1, 64}, 0.29f, mx::bfloat16);
  const mx::array rows = constant({12, 64}, 0.53f, mx::bfloat16);
  mx::eval({x, x2, rows});
  std::string path = temp_path("products.mlxfn");
  mx::export_function(path, f, {x, x2, rows});
  auto imported = mx::import_function(path)({x, x2, rows});
  auto direct = f({x, x2, rows});
  ASSERT_EQ(imported.size(), direct.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    EXPECT_TRUE(same_bytes(imported[i], direct[i])) << "output " << i;
  }
}

// An imported function computes equal parts once (a layer's rotary
// cosines from the same position, copies of one small constant): only
// parts that are truly the same merge, whatever looks alike, and outputs
// that compute the same values stay arrays of their own.
TEST(Export, PartsComputedMoreThanOnceGiveTheSameResults) {
  auto f = [](const mx::Args& a) {
    const mx::array& x = a[0];
    auto scaled = [&](float by, mx::Dtype t) { return mx::multiply(mx::astype(x, t), mx::array(by, t)); };
    return std::vector<mx::array>{
        mx::cos(x) + mx::cos(x),                                 // the same, twice
        mx::sin(mx::cos(x)),                                     // reads a merged part
        mx::slice(x, {0}, {2}) + mx::slice(x, {1}, {3}),         // alike, other parameters
        scaled(2.0f, mx::float32) - scaled(2.0f, mx::float32),   // equal constants
        scaled(2.0f, mx::float16),                               // the same bytes' values, other type
        mx::divide(mx::array(1.0f), scaled(0.0f, mx::float32)),  // zeros of either sign
        mx::divide(mx::array(1.0f), scaled(-0.0f, mx::float32)),
        mx::exp(x),
        mx::exp(x),  // outputs alike
    };
  };
  mx::array x({0.5f, -1.25f, 3.0f, 0.0f});
  std::string path = temp_path("common.mlxfn");
  mx::export_function(path, f, {x});
  auto imported = mx::import_function(path)({x});
  auto direct = f({x});
  ASSERT_EQ(imported.size(), direct.size());
  for (size_t i = 0; i < direct.size(); ++i) {
    EXPECT_TRUE(same_bytes(imported[i], direct[i])) << "output " << i;
  }
  EXPECT_NE(imported[7].id(), imported[8].id());
}

// A cache update writes over its operand only where nothing else can see
// it: the caller's input, a captured constant, a value another step reads
// later and a value that is also an output each keep their elements.
TEST(Export, CacheUpdatesInPlaceLeaveEveryOtherReaderItsValues) {
  const mx::array cache = mx::reshape(mx::arange(0.0, 8.0, 1.0, mx::float32), {2, 4});
  auto f = [cache](const mx::Args& a) {
    const mx::array &x = a[0], &u = a[1], &at = a[2];
    auto put = [&](const mx::array& into, const mx::array& what, int axis) {
      return mx::slice_update(into, what, mx::reshape(at, {1}), {axis});
    };
    const mx::array later = x + 1.0f, kept = x * 5.0f;
    const mx::array grown = put(put(x * 3.0f, u, 1), u * 2.0f, 0);  // through two values nothing else reads
    // Of the caller's input, a captured constant, a value read again
    // after the update, a value that is an output too, and a reshape.
    return std::vector<mx::array>{put(x, u, 1),
                                  put(cache, u, 1),
                                  put(later, u, 1),
                                  later * 2.0f,
                                  put(kept, u, 1),
                                  kept,
                                  grown,
                                  put(mx::reshape(x - 1.0f, {2, 4}), u, 1)};
  };
  const mx::array x = mx::reshape(mx::arange(10.0, 18.0, 1.0, mx::float32), {2, 4});
  const mx::array u({-1.0f, -2.0f}, {2, 1}), at({1}, {1});
  const std::vector<float> x_before = values<float>(x), cache_before = values<float>(cache);
  const std::string path = temp_path("cache_updates.mlxfn");
  mx::export_function(path, f, {x, u, at});
  mx::ImportedFunction imported = mx::import_function(path);
  for (int call = 0; call < 2; ++call) {
    const mx::array u_now = u * static_cast<float>(call + 1);
    auto got = imported({x, u_now, at});
    auto direct = f({x, u_now, at});
    ASSERT_EQ(got.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) {
      EXPECT_TRUE(same_bytes(got[i], direct[i])) << "call " << call << ", output " << i;
    }
    EXPECT_EQ(values<float>(got[3]), values<float>((x + 1.0f) * 2.0f));
    EXPECT_EQ(values<float>(got[5]), values<float>(x * 5.0f));
    EXPECT_EQ(values<float>(x), x_before);
    EXPECT_EQ(values<float>(cache), cache_before);
  }
  // Evaluated as a graph, an update of an array the caller holds copies it.
  const mx::array updated = mx::slice_update(x, u, {0, 2}, {2, 3});
  EXPECT_EQ(values<float>(updated), (std::vector<float>{10, 11, -1, 13, 14, 15, -2, 17}));
  EXPECT_EQ(values<float>(x), x_before);
}

TEST(Export, KeywordInputsAndSeveralTraces) {
  auto fun = [](const mx::Args& args, const mx::Kwargs& kw) {
    return std::vector<mx::array>{args[0] * kw.at("scale") + kw.at("bias"), mx::sum(args[0])};
  };
  std::string path = temp_path("kwargs.mlxfn");
  auto ex = mx::exporter(path, fun);
  ex({mx::ones({2, 3})}, {{"scale", mx::array(2.0f)}, {"bias", mx::zeros({3})}});
  ex({mx::ones({4})}, {{"scale", mx::array(2.0f)}, {"bias", mx::zeros({4})}});
  EXPECT_THROW(ex({mx::zeros({4})}, {{"scale", mx::array(3.0f)}, {"bias", mx::ones({4})}}), std::invalid_argument);
  ex.close();
  mx::ImportedFunction f = mx::import_function(path);
  auto out = f({mx::full({4}, 3.0f)}, {{"bias", mx::ones({4})}, {"scale", mx::array(0.5f)}});
  EXPECT_EQ(values<float>(out[0]), (std::vector<float>{2.5f, 2.5f, 2.5f, 2.5f}));
  EXPECT_EQ(out[1].item<float>(), 12.0f);
  auto out2 = f({mx::ones({2, 3})}, {{"bias", mx::ones({3})}, {"scale", mx::array(1.0f)}});
  EXPECT_EQ(values<float>(out2[0])[5], 2.0f);
}

TEST(Export, CapturedConstantsAreStoredOncePerFile) {
  mx::array big = mx::ones({256, 64});
  mx::eval(big);
  auto fun = [&](const mx::Args& a) { return std::vector<mx::array>{mx::matmul(a[0], big)}; };
  std::string one = temp_path("one.mlxfn"), two = temp_path("two.mlxfn");
  mx::export_function(one, fun, {mx::ones({1, 256})});
  auto ex = mx::exporter(two, fun);
  ex({mx::ones({1, 256})});
  ex({mx::ones({2, 256})});
  size_t payload = big.nbytes();
  EXPECT_LT(mlx_test::read_file(two).size(), mlx_test::read_file(one).size() + payload / 2);
  auto out = mx::import_function(two)({mx::ones({2, 256})});
  EXPECT_EQ(values<float>(out[0])[0], 256.0f);
}

// Ids follow the graph, never the addresses that the arrays of an earlier
// trace leave free: an export whose traces are all still alive (so no address
// is reused) writes the same bytes.
TEST(Export, FileIdsDoNotDependOnReusedAddresses) {
  std::vector<mx::array> held;
  auto traced = [&](bool hold) {
    return [&held, hold](const mx::Args& a) {
      std::vector<mx::array> out = model(a);
      if (hold) held.insert(held.end(), out.begin(), out.end());
      return out;
    };
  };
  auto write = [&](const std::string& name, bool hold) {
    std::string path = temp_path(name);
    auto ex = mx::exporter(path, std::function<std::vector<mx::array>(const mx::Args&)>(traced(hold)));
    ex({mx::ones({2, 4}), mx::array({2, 0}, mx::int32)});
    ex({mx::ones({3, 4}), mx::array({1, 3}, mx::int32)});
    ex.close();
    return mlx_test::read_file(path);
  };
  const std::string freed = write("freed.mlxfn", false);
  const std::string kept = write("kept.mlxfn", true);
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(freed == kept);
}

TEST(Export, UnexportablePrimitivesAndEvaluationDuringTracingFail) {
  auto invert = [](const mx::Args& a) { return std::vector<mx::array>{mx::bitwise_invert(a[0])}; };
  try {
    mx::export_function(temp_path("bad.mlxfn"), invert, {mx::array({1, 2})});
    FAIL() << "expected an error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "[export_function] Unable to serialize primitive BitwiseInvert");
  }
  auto evaluates = [](const mx::Args& a) {
    mx::array y = a[0] + 1.0f;
    mx::eval(y);
    return std::vector<mx::array>{y};
  };
  EXPECT_THROW(mx::export_function(temp_path("eval.mlxfn"), evaluates, {mx::ones({2})}), std::invalid_argument);
}

TEST(Export, ImportedMlxFilesReexportWithTheSameResults) {
  for (const char* name : {"transformer_step", "indexing", "random_bits", "conv", "multi_trace"}) {
    const std::string sample = name;
    mx::ImportedFunction original = mx::import_function(mlx_test::reference_file("samples/" + sample + ".mlxfn"));
    std::string in_file = sample == "multi_trace" ? "multi_trace.a" : sample;
    auto [inputs, unused] =
        mx::load_safetensors(mlx_test::reference_file("samples/" + in_file + ".inputs.safetensors"));
    mx::Args args;
    for (size_t i = 0; inputs.count("input_" + std::to_string(i)); ++i) {
      args.push_back(inputs.at("input_" + std::to_string(i)));
    }
    std::string path = temp_path(std::string(name) + ".mlxfn");
    mx::export_function(
        path, [&](const mx::Args& a) { return original(a); }, args);
    auto again = mx::import_function(path)(args);
    auto want = original(args);
    ASSERT_EQ(again.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(same_bytes(again[i], want[i])) << name << " output " << i;
    }
  }
}

TEST(Compile, GivesTheSameResultsAndSeesNewInputValues) {
  int traces = 0;
  auto fun = [&](const std::vector<mx::array>& a) {
    ++traces;
    return std::vector<mx::array>{mx::exp(a[0]) * a[1], mx::sum(a[0])};
  };
  auto compiled = mx::compile(fun);
  mx::array x({0.0f, 1.0f, 2.0f});
  mx::array y({1.0f, 2.0f, 3.0f});
  auto direct = fun({x, y});
  auto first = compiled({x, y});
  EXPECT_TRUE(same_bytes(first[0], direct[0]));
  x.data<float>()[0] = 5.0f;  // written in place, as the engine does between calls
  auto second = compiled({x, y});
  EXPECT_EQ(values<float>(second[0])[0], std::exp(5.0f));
  EXPECT_EQ(traces, 2);  // once directly, once for the compiled trace
  compiled({mx::ones({5}), mx::ones({5})});
  EXPECT_EQ(traces, 3);  // a new signature traces again
}
