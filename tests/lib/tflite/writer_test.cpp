// Files from the writer read back with their tensors' names, shapes, types
// and constant data, in the layout real TensorFlow Lite expects.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>

#include <cstring>

#include "tests/lib/tflite/test_support.h"

namespace corvane::tflite::testing {
namespace {

namespace b = schema::builtin;

// Copies `size` raw bytes, so values are compared bit for bit, and -0.0f differs from 0.0f.
std::vector<uint8_t> Bytes(const void* data, std::size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}

TEST(Writer, RoundTripsTensorsThroughTheReader) {
  const std::vector<float> weights = {0.5f, -1.25f, 3.0f, 1e-7f, -0.0f, 65504.0f};
  const std::vector<int32_t> ids = {7, -3, 2147483647};
  const std::vector<uint8_t> halves = {0x00, 0x3c, 0x00, 0xc0};  // 1.0, -2.0
  ModelWriter w;
  // Tensors made without data are variable; AddConstant stores its vector as the tensor's buffer,
  // and every call returns the new tensor's index.
  const int x = w.AddTensor("serving_default_x:0", TensorType::kFloat32, {2, 3});
  const int c = w.AddConstant("weights", {2, 3}, weights);
  const int i = w.AddConstant("ids", {3}, ids);
  const int h = w.AddTensor("halves", TensorType::kFloat16, {2}, halves);
  // An unnamed tensor with no dimensions is an int64 scalar, which is 8 bytes once allocated.
  const int scalar = w.AddTensor("", TensorType::kInt64, {});
  const int y = w.AddTensor("sum", TensorType::kFloat32, {2, 3});
  w.AddOperator(b::kAdd, {x, c}, {y});
  w.SetInputs({x, scalar});
  // Listing the constants as outputs lets the test read them back through output indexes 1 to 3.
  w.SetOutputs({y, c, i, h});

  ScopedTempDir dir;
  std::string error;
  const std::string path = dir.file("round_trip.tflite");
  ASSERT_TRUE(w.WriteToFile(path, &error)) << error;
  const std::vector<uint8_t> file = ReadFileBytes(path);
  ASSERT_GE(file.size(), 8u);
  // The flatbuffer file identifier sits at bytes 4 to 8, right after the 4-byte root offset.
  EXPECT_EQ(std::string(file.begin() + 4, file.begin() + 8), "TFL3");

  ScopedModel m;
  Load(path, &m);
  ASSERT_NE(m.interpreter, nullptr);
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
  ASSERT_EQ(TfLiteInterpreterGetInputTensorCount(m.interpreter), 2);
  ASSERT_EQ(TfLiteInterpreterGetOutputTensorCount(m.interpreter), 4);

  const TfLiteTensor* in0 = TfLiteInterpreterGetInputTensor(m.interpreter, 0);
  EXPECT_STREQ(TfLiteTensorName(in0), "serving_default_x:0");
  // Output 0 is "sum", which the Add gives the same {2, 3} shape as x.
  EXPECT_EQ(OutputDims(m.interpreter, 0), (std::vector<int32_t>{2, 3}));
  const TfLiteTensor* in1 = TfLiteInterpreterGetInputTensor(m.interpreter, 1);
  EXPECT_STREQ(TfLiteTensorName(in1), "");
  EXPECT_EQ(TfLiteTensorType(in1), kTfLiteInt64);
  EXPECT_EQ(TfLiteTensorNumDims(in1), 0);
  EXPECT_EQ(TfLiteTensorByteSize(in1), 8u);

  struct Expected {
    const char* name;
    TfLiteType type;
    std::vector<int32_t> dims;
    std::vector<uint8_t> data;
  };
  // The sizes are element count times element size: 6 floats are 24 bytes, and 3 int32 values are
  // 12 bytes.
  const Expected constants[] = {
      {"weights", kTfLiteFloat32, {2, 3}, Bytes(weights.data(), 24)},
      {"ids", kTfLiteInt32, {3}, Bytes(ids.data(), 12)},
      {"halves", kTfLiteFloat16, {2}, halves},
  };
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(constants[k].name);
    // The index is k + 1 because output 0 is the sum, not a constant.
    const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(m.interpreter, k + 1);
    EXPECT_STREQ(TfLiteTensorName(t), constants[k].name);
    EXPECT_EQ(TfLiteTensorType(t), constants[k].type);
    EXPECT_EQ(OutputDims(m.interpreter, k + 1), constants[k].dims);
    ASSERT_EQ(TfLiteTensorByteSize(t), constants[k].data.size());
    EXPECT_EQ(Bytes(TfLiteTensorData(t), TfLiteTensorByteSize(t)), constants[k].data);
    // Constant data lies 16-byte aligned in the file (the reader maps it
    // in place from a buffer aligned at least as much).
    EXPECT_EQ(reinterpret_cast<uintptr_t>(TfLiteTensorData(t)) % 16, 0u);
  }
}

TEST(Writer, RefusesDataThatDoesNotFitItsShape) {
  ModelWriter w;
  // A {2, 2} tensor needs 4 floats but gets 3, so Serialize returns no bytes and the error names
  // the tensor.
  w.AddConstant("short", {2, 2}, std::vector<float>{1, 2, 3});
  std::string error;
  EXPECT_TRUE(w.Serialize(&error).empty());
  EXPECT_NE(error.find("short"), std::string::npos) << error;
}

TEST(Writer, RefusesIndexesOfMissingTensors) {
  ModelWriter w;
  const int x = w.AddTensor("x", TensorType::kFloat32, {1});
  // Output index 5 refers to no tensor, since only index 0 exists.
  w.AddOperator(b::kRelu, {x}, {5});
  std::string error;
  EXPECT_TRUE(w.Serialize(&error).empty());
  EXPECT_FALSE(error.empty());
}

TEST(Writer, StoresLargeOperatorCodesWithThePlaceholder) {
  // GELU (150) needs the placeholder 127 in the old 8-bit field; readers
  // take the larger of the two.
  ModelWriter w;
  const int x = w.AddTensor("x", TensorType::kFloat32, {1});
  const int y = w.AddTensor("y", TensorType::kFloat32, {1});
  w.AddOperator(b::kGelu, {x}, {y});
  w.SetInputs({x});
  w.SetOutputs({y});
  std::string error;
  const std::vector<uint8_t> bytes = w.Serialize(&error);
  ASSERT_FALSE(bytes.empty()) << error;
  // The model is read as an untyped flatbuffer table, with the field ids taken from the schema
  // constants.
  const auto* model = flatbuffers::GetRoot<flatbuffers::Table>(bytes.data());
  const auto* codes = model->GetPointer<const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::Table>>*>(
      schema::model::kOperatorCodes);
  // A single operator means a single operator code entry.
  ASSERT_EQ(codes->size(), 1u);
  EXPECT_EQ(codes->Get(0)->GetField<int8_t>(schema::operator_code::kDeprecatedBuiltinCode, 0), 127);
  EXPECT_EQ(codes->Get(0)->GetField<int32_t>(schema::operator_code::kBuiltinCode, 0), b::kGelu);
  ScopedModel m;
  std::string stage;
  // GELU of 0 is 0, so the run also proves that the runtime resolves the large code.
  ASSERT_TRUE(RunModel(w, {{0.0f}}, &m, &stage)) << stage;
  EXPECT_EQ(OutputFloats(m.interpreter, 0), std::vector<float>{0.0f});
}

}  // namespace
}  // namespace corvane::tflite::testing
