// Malformed .mlxfn files fail the import with an error, never a crash.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "lib/mlx/src/core/array_limit.h"
#include "mlx/mlx.h"
#include "reference.h"

namespace mx = mlx::core;

namespace {

std::string sample_bytes(const std::string& name) {
  return mlx_test::read_file(mlx_test::reference_file("samples/" + name));
}

std::string write_temp(const std::string& bytes) {
  std::string path = mlx_test::temp_dir() + "/broken.mlxfn";
  mlx_test::write_file(path, bytes);
  return path;
}

std::string import_error(const std::string& bytes) {
  try {
    mx::import_function(write_temp(bytes));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

std::string replace_once(std::string bytes, const std::string& from, const std::string& to) {
  auto pos = bytes.find(from);
  EXPECT_NE(pos, std::string::npos);
  return bytes.replace(pos, from.size(), to);
}

}  // namespace

TEST(MlxfnImport, EveryTruncationFailsCleanly) {
  for (const char* name : {"passthrough.mlxfn", "indexing.mlxfn", "multi_trace.mlxfn"}) {
    std::string bytes = sample_bytes(name);
    ASSERT_FALSE(bytes.empty());
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_NE(import_error(bytes.substr(0, n)), "") << name << " cut at " << n;
    }
    EXPECT_NE(import_error(bytes + "x"), "") << name << " with a trailing byte";
  }
}

TEST(MlxfnImport, MalformedContentsGiveClearErrors) {
  std::string pass = sample_bytes("passthrough.mlxfn");
  // The Add entry's second operand (offset 0xb4 + 8) names an id defined nowhere.
  std::string undefined = pass;
  undefined[0xb4 + 8 + 3] ^= 0x55;
  EXPECT_NE(import_error(undefined).find("used before it is defined"), std::string::npos) << import_error(undefined);
  // A huge signature count (at 0x33).
  std::string count = pass;
  count[0x33 + 6] = 0x7f;
  EXPECT_NE(import_error(count).find("runs past the end of the file"), std::string::npos) << import_error(count);
  // An unknown dtype code in the first signature.
  std::string dtype = pass;
  dtype[0x33 + 8 + 12] = 0x63;
  EXPECT_NE(import_error(dtype).find("unknown dtype code"), std::string::npos) << import_error(dtype);
  EXPECT_EQ(import_error(replace_once(pass, "Add", "Abc")), "[import_function] Unable to deserialize primitive Abc");
  EXPECT_NE(import_error("").find("unexpected end of file"), std::string::npos);
  EXPECT_THROW(mx::import_function(mlx_test::temp_dir() + "/missing.mlxfn"), std::runtime_error);
}

TEST(MlxfnImport, PrimitiveThatCannotRunFailsTheCallNamingIt) {
  std::string pass = sample_bytes("passthrough.mlxfn");
  mx::ImportedFunction f = mx::import_function(write_temp(replace_once(pass, "Add", "QRF")));
  auto out = f({mx::ones({3}), mx::ones({3})});
  try {
    mx::eval(out[1]);
    FAIL() << "expected an error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("QRF"), std::string::npos) << e.what();
  }
}

TEST(MlxfnImport, OperandsThatDoNotFitTheStoredShapesFailAtEvaluation) {
  // The Add node's stored output shape says 4 elements for operands of 3.
  std::string pass = sample_bytes("passthrough.mlxfn");
  std::string bytes = pass;
  size_t add = bytes.find("Add");
  ASSERT_NE(add, std::string::npos);
  bytes[add + 3 + 8 + 8] = 4;  // after the name and the zero sibling count: ndim, then the dimension
  mx::ImportedFunction f = mx::import_function(write_temp(bytes));
  auto out = f({mx::ones({3}), mx::ones({3})});
  EXPECT_EQ(out[1].shape(), (mx::Shape{4}));
  EXPECT_THROW(mx::eval(out[1]), std::invalid_argument);
}

TEST(MlxfnImport, ConstantLargerThanTheFileFailsBeforeAllocating) {
  // 413 bytes whose one constant declares 2 GiB of data.
  std::string bytes = mlx_test::fixture_bytes("constant-larger-than-the-file.mlxfn");
  ASSERT_EQ(bytes.size(), 413u);
  EXPECT_NE(import_error(bytes).find("truncated constant"), std::string::npos) << import_error(bytes);
}

TEST(MlxfnImport, NodeOutputBeyondTheArrayLimitIsRefused) {
  // transformer_step.mlxfn with a Broadcast node declaring 2 GiB of output.
  std::string bytes = mlx_test::fixture_bytes("broadcast-to-two-gibibytes.mlxfn");
  ASSERT_FALSE(bytes.empty());
  size_t limit = mx::detail::max_array_bytes();
  mx::detail::set_max_array_bytes(size_t{256} << 20);
  std::string error = import_error(bytes);
  mx::detail::set_max_array_bytes(limit);
  EXPECT_NE(error.find("is too large"), std::string::npos) << error;
}

TEST(MlxfnImport, AnArangeItsLengthOrTypeCannotHoldFailsTheCall) {
  // Offsets into creation.mlxfn: the shapeless flag after the version and the
  // trace count, and the start/stop/step doubles after two Arange names
  // (a float32 one of length 10 and an int32 one of length 3).
  constexpr size_t kShapelessFlag = 18;
  constexpr size_t kFloatArange = 293 + 6;
  constexpr size_t kIntArange = 2902 + 6;
  struct Case {
    const char* what;
    bool shapeless;
    size_t field;
    double value;
    const char* error;
  };
  const Case cases[] = {
      {"shapeless length beyond int", true, kFloatArange + 8, 1e10, "Maximum size exceeded."},
      {"shapeless NaN step", true, kFloatArange + 16, std::nan(""), "Cannot compute length."},
      {"int32 start beyond int32", false, kIntArange, 3e9, "do not fit the output type"},
      {"int32 start NaN", false, kIntArange, std::nan(""), "do not fit the output type"},
  };
  const std::string original = sample_bytes("creation.mlxfn");
  auto [inputs, unused] = mx::load_safetensors(mlx_test::reference_file("samples/creation.inputs.safetensors"));
  mx::Args args;
  for (size_t i = 0; inputs.count("input_" + std::to_string(i)); ++i) {
    args.push_back(inputs.at("input_" + std::to_string(i)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = original;
    ASSERT_EQ(bytes.compare(kFloatArange - 6, 6, "Arange"), 0);
    ASSERT_EQ(bytes.compare(kIntArange - 6, 6, "Arange"), 0);
    bytes[kShapelessFlag] = c.shapeless ? 1 : 0;
    std::memcpy(&bytes[c.field], &c.value, sizeof(double));
    std::string error;
    try {
      mx::ImportedFunction f = mx::import_function(write_temp(bytes));
      mx::eval(f(args));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Found by fuzzing: a shapeless call computed a convolution's output of
// 1.5 GB from its parameters; the file's own shapes were all in bounds.
TEST(MlxfnImport, ShapesAShapelessCallComputesAreBoundedToo) {
  mx::ImportedFunction f = mx::import_function(mlx_test::reference_file("samples/shapeless.mlxfn"));
  auto [inputs, unused] = mx::load_safetensors(mlx_test::reference_file("samples/shapeless.a.inputs.safetensors"));
  mx::Args args;
  for (size_t i = 0; inputs.count("input_" + std::to_string(i)); ++i) {
    args.push_back(inputs.at("input_" + std::to_string(i)));
  }
  ASSERT_NO_THROW(mx::eval(f(args)));
  const size_t limit = mx::detail::max_array_bytes();
  mx::detail::set_max_array_bytes(1);
  std::string error;
  try {
    f(args);
  } catch (const std::invalid_argument& e) {
    error = e.what();
  }
  mx::detail::set_max_array_bytes(limit);
  EXPECT_NE(error.find("beyond the array limit"), std::string::npos) << error;
}
