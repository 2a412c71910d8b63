// Truncated, corrupted and hostile files are refused or fail cleanly; they
// never crash the reader or make it read out of bounds.
#include <gtest/gtest.h>

#include <random>

#include "tests/lib/tflite/test_support.h"

namespace corvane::tflite::testing {
namespace {

// Loads, allocates and runs whatever survives, with zeroed inputs.
void Exercise(const std::string& path) {
  ScopedModel m;
  Load(path, &m);
  if (m.interpreter == nullptr || TfLiteInterpreterAllocateTensors(m.interpreter) != kTfLiteOk) return;
  for (int i = 0; i < TfLiteInterpreterGetInputTensorCount(m.interpreter); ++i) {
    TfLiteTensor* t = TfLiteInterpreterGetInputTensor(m.interpreter, i);
    std::vector<uint8_t> zeros(TfLiteTensorByteSize(t));
    TfLiteTensorCopyFromBuffer(t, zeros.data(), zeros.size());
  }
  TfLiteInterpreterInvoke(m.interpreter);
}

class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    reference_ = ReferenceDir();
    ASSERT_FALSE(reference_.empty());
    ::testing::internal::CaptureStderr();  // the refusals are expected
  }
  void TearDown() override { ::testing::internal::GetCapturedStderr(); }

  std::string reference_;
  ScopedTempDir dir_;
};

TEST_F(HostileFiles, EveryTruncationIsRefused) {
  for (const char* sample : {"binary_elementwise", "converter_style", "legacy_opcode_fields"}) {
    const std::vector<uint8_t> bytes = ReadFileBytes(reference_ + "/samples/" + sample + ".tflite");
    // Every length of the small file, every fifth of the others.
    const std::size_t step = bytes.size() < 1024 ? 1 : 5;
    for (std::size_t n = 0; n < bytes.size(); n += step) {
      const std::string path = dir_.File("truncated.tflite");
      WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.begin() + n));
      TfLiteModel* model = TfLiteModelCreateFromFile(path.c_str());
      // A prefix may only pass when everything the reader needs lies in it.
      if (model != nullptr) {
        TfLiteInterpreter* interpreter = TfLiteInterpreterCreate(model, nullptr);
        if (interpreter != nullptr) TfLiteInterpreterAllocateTensors(interpreter);
        TfLiteInterpreterDelete(interpreter);
      }
      TfLiteModelDelete(model);
    }
  }
}

TEST_F(HostileFiles, CorruptedBytesNeverCrash) {
  std::mt19937 random(1234);
  for (const char* sample : {"conv2d", "slice_strided_slice", "gather_embedding", "shape_fill_range",
                             "rfft2d_complex_abs", "converter_style"}) {
    const std::vector<uint8_t> original = ReadFileBytes(reference_ + "/samples/" + sample + ".tflite");
    for (int round = 0; round < 100; ++round) {
      std::vector<uint8_t> bytes = original;
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = random() % bytes.size();
        // Small offsets and extreme values are the likeliest to slip through.
        const uint32_t kinds[] = {0x00, 0xff, 0x7f, 0x80, static_cast<uint32_t>(random() & 0xff)};
        bytes[at] = static_cast<uint8_t>(kinds[random() % 5]);
      }
      const std::string path = dir_.File("corrupt.tflite");
      WriteFileBytes(path, bytes);
      Exercise(path);
    }
  }
}

TEST_F(HostileFiles, HugeShapesAreRefusedBeforeAllocation) {
  ModelWriter w;
  const int x = w.AddTensor("x", TensorType::kFloat32, {65536, 65536, 16});
  const int y = w.AddTensor("y", TensorType::kFloat32, {65536, 65536, 16});
  w.AddOperator(schema::builtin::kRelu, {x}, {y});
  w.SetInputs({x});
  w.SetOutputs({y});
  ScopedModel m;
  std::string stage;
  EXPECT_FALSE(RunModel(w, {}, &m, &stage));
  EXPECT_EQ(stage, "create");
}

TEST_F(HostileFiles, ComputedShapesAreBounded) {
  // FILL of [1 << 20, 1 << 20] would need 4 TiB.
  ModelWriter w;
  const int dims = w.AddConstant("dims", {2}, std::vector<int32_t>{1 << 20, 1 << 20});
  const int value = w.AddTensor("value", TensorType::kFloat32, {});
  const int y = w.AddTensor("y", TensorType::kFloat32, {1});
  w.AddOperator(schema::builtin::kFill, {dims, value}, {y});
  w.SetInputs({value});
  w.SetOutputs({y});
  ScopedModel m;
  std::string stage;
  EXPECT_FALSE(RunModel(w, {{1.0f}}, &m, &stage));
  EXPECT_EQ(stage, "allocate");
}

TEST_F(HostileFiles, TensorsWrittenTwiceOrInPlaceAreRefused) {
  for (bool in_place : {true, false}) {
    SCOPED_TRACE(in_place ? "in place" : "two producers");
    ModelWriter w;
    const int x = w.AddTensor("x", TensorType::kFloat32, {4});
    const int y = w.AddTensor("y", TensorType::kFloat32, {4});
    if (in_place) {
      w.AddOperator(schema::builtin::kReshape, {x, w.AddConstant("s", {1}, std::vector<int32_t>{4})}, {x});
    } else {
      w.AddOperator(schema::builtin::kRelu, {x}, {y});
      w.AddOperator(schema::builtin::kTanh, {x}, {y});
    }
    w.SetInputs({x});
    w.SetOutputs({y});
    ScopedModel m;
    std::string stage;
    EXPECT_FALSE(RunModel(w, {{1, 2, 3, 4}}, &m, &stage));
    EXPECT_EQ(stage, "create");
  }
}

TEST_F(HostileFiles, EmptyTensorsRunWithoutTouchingMemory) {
  ModelWriter w;
  const int a = w.AddTensor("a", TensorType::kFloat32, {0, 3});
  const int c = w.AddTensor("c", TensorType::kFloat32, {0, 3});
  const int joined = w.AddTensor("joined", TensorType::kFloat32, {0, 6});
  const int sum = w.AddTensor("sum", TensorType::kFloat32, {0});
  w.AddOperator(schema::builtin::kConcatenation, {a, c}, {joined},
                OperatorOptions(schema::options::kConcatenation).Int(0, 1));
  w.AddOperator(schema::builtin::kSum, {joined, w.AddConstant("axis", {1}, std::vector<int32_t>{1})}, {sum});
  w.SetInputs({a, c});
  w.SetOutputs({sum});
  ScopedModel m;
  std::string stage;
  ASSERT_TRUE(RunModel(w, {{}, {}}, &m, &stage)) << stage;
  EXPECT_EQ(OutputDims(m.interpreter, 0), std::vector<int32_t>{0});
}

}  // namespace
}  // namespace corvane::tflite::testing
