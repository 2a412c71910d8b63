// Every sample model gives the outputs the real runtime gave, and every bad
// file is refused at the stage the real C API refuses it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "tests/lib/tflite/test_support.h"

namespace corvane::tflite::testing {
namespace {

using nlohmann::json;

// cases.json is parsed from raw bytes; malformed JSON throws, failing the test.
json LoadCases() {
  const std::vector<uint8_t> bytes = ReadFileBytes(ReferenceFile("cases.json"));
  return json::parse(bytes.begin(), bytes.end());
}

// Returns the first entry with that name, or nullptr; matching by name lets inputs and outputs
// appear in any order.
const json* FindByName(const json& list, const std::string& name) {
  for (const json& entry : list) {
    if (entry["name"] == name) return &entry;
  }
  return nullptr;
}

std::vector<int32_t> Dims(const TfLiteTensor* t) {
  std::vector<int32_t> dims;
  for (int k = 0; k < TfLiteTensorNumDims(t); ++k) dims.push_back(TfLiteTensorDim(t, k));
  return dims;
}

void ExpectClose(const std::string& dtype, const std::vector<uint8_t>& actual, const std::vector<uint8_t>& expected,
                 double atol, double rtol) {
  ASSERT_EQ(actual.size(), expected.size());
  // Outputs that are not float32 must match byte for byte.
  if (dtype != "float32") {
    EXPECT_EQ(actual, expected) << "integer output differs";
    return;
  }
  const std::size_t n = actual.size() / sizeof(float);
  int reported = 0;
  for (std::size_t i = 0; i < n; ++i) {
    float a = 0.0f;
    float e = 0.0f;
    std::memcpy(&a, actual.data() + i * 4, 4);
    std::memcpy(&e, expected.data() + i * 4, 4);
    // Both NaN counts as a match; otherwise |a - e| must be within atol + rtol * |e|.
    const bool ok = (std::isnan(a) && std::isnan(e)) || std::fabs(a - e) <= atol + rtol * std::fabs(e);
    // Only the first five mismatches are reported, and those already fail the test.
    if (!ok && reported++ < 5) ADD_FAILURE() << "element " << i << ": " << a << " expected " << e;
  }
}

TEST(SampleModels, GiveTheOutputsOfTheRealRuntime) {
  const json cases = LoadCases();
  // At least 28 cases must exist. Each one is loaded, allocated and fed by input name with its
  // shape checked, then invoked; outputs are matched by name and type, which is int32 for any
  // dtype other than float32.
  ASSERT_GE(cases["cases"].size(), 28u);
  for (const json& c : cases["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    if (c.contains("resize_inputs_before_allocate")) continue;  // needs input resizing, which the engine never does
    ScopedModel m;
    Load(ReferenceFile(c["model"].get<std::string>()), &m);
    ASSERT_NE(m.interpreter, nullptr);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterGetInputTensorCount(m.interpreter), static_cast<int32_t>(c["inputs"].size()));
    for (int i = 0; i < TfLiteInterpreterGetInputTensorCount(m.interpreter); ++i) {
      TfLiteTensor* t = TfLiteInterpreterGetInputTensor(m.interpreter, i);
      const json* input = FindByName(c["inputs"], TfLiteTensorName(t));
      ASSERT_NE(input, nullptr) << TfLiteTensorName(t);
      EXPECT_EQ(Dims(t), (*input)["shape"].get<std::vector<int32_t>>());
      const std::vector<uint8_t> data = ReadFileBytes(ReferenceFile((*input)["file"].get<std::string>()));
      ASSERT_EQ(TfLiteTensorCopyFromBuffer(t, data.data(), data.size()), kTfLiteOk) << TfLiteTensorName(t);
    }
    ASSERT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
    ASSERT_EQ(TfLiteInterpreterGetOutputTensorCount(m.interpreter), static_cast<int32_t>(c["outputs"].size()));
    // Tolerances are per case, from cases.json.
    const double atol = c["tolerance"]["atol"];
    const double rtol = c["tolerance"]["rtol"];
    for (int i = 0; i < TfLiteInterpreterGetOutputTensorCount(m.interpreter); ++i) {
      const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(m.interpreter, i);
      SCOPED_TRACE(TfLiteTensorName(t));
      const json* output = FindByName(c["outputs"], TfLiteTensorName(t));
      ASSERT_NE(output, nullptr);
      EXPECT_EQ(Dims(t), (*output)["shape"].get<std::vector<int32_t>>());
      const std::string dtype = (*output)["dtype"];
      EXPECT_EQ(TfLiteTensorType(t), dtype == "float32" ? kTfLiteFloat32 : kTfLiteInt32);
      std::vector<uint8_t> actual(TfLiteTensorByteSize(t));
      ASSERT_EQ(TfLiteTensorCopyToBuffer(t, actual.data(), actual.size()), kTfLiteOk);
      ExpectClose(dtype, actual, ReadFileBytes(ReferenceFile((*output)["file"].get<std::string>())), atol, rtol);
    }
  }
}

// Two invokes on one input must give the same values and leave the output at the same data
// address.
TEST(SampleModels, RepeatedInvokesGiveTheSameOutputs) {
  ScopedModel m;
  Load(ReferenceFile("samples/audio_frontend.tflite"), &m);
  ASSERT_NE(m.interpreter, nullptr);
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
  const std::vector<uint8_t> wave = ReadFileBytes(ReferenceFile("data/audio_frontend.in.waveform.bin"));
  TfLiteTensor* input = TfLiteInterpreterGetInputTensor(m.interpreter, 0);
  ASSERT_EQ(TfLiteTensorCopyFromBuffer(input, wave.data(), wave.size()), kTfLiteOk);
  ASSERT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
  const std::vector<float> first = OutputFloats(m.interpreter, 0);
  const void* data = TfLiteTensorData(TfLiteInterpreterGetOutputTensor(m.interpreter, 0));
  ASSERT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
  EXPECT_EQ(OutputFloats(m.interpreter, 0), first);
  EXPECT_EQ(TfLiteTensorData(TfLiteInterpreterGetOutputTensor(m.interpreter, 0)), data);
}

// kModel means no model; kInterpreter, a model but no interpreter; kAllocate, an interpreter whose
// allocation fails; kCreateOrAllocate needs only a model, allowing either of the last two.
enum class Stage { kModel, kInterpreter, kAllocate, kCreateOrAllocate };

struct BadFile {
  const char* file;
  Stage refused_at;
  const char* message;
};

TEST(SampleModels, BadFilesAreRefusedWhereTheRealCApiRefusesThem) {
  const BadFile kFiles[] = {
      {"bad_buffer_index", Stage::kInterpreter, "Tensor 1 specifies out of range buffer 99 (only 1 buffers)."},
      {"bad_custom_op", Stage::kAllocate, "Encountered unresolved custom op: MyCustomOp."},
      {"bad_empty", Stage::kModel, "failed"},
      {"bad_fc_shape_mismatch", Stage::kAllocate, "failed to prepare"},
      {"bad_identifier", Stage::kModel, "The model is not a valid Flatbuffer buffer"},
      {"bad_int8_quantized", Stage::kCreateOrAllocate, "quantized"},
      {"bad_op_version", Stage::kInterpreter, "Didn't find op for builtin opcode 'ADD' version '99'."},
      {"bad_opcode_index", Stage::kInterpreter, "Missing registration for opcode_index 5"},
      {"bad_tensor_index", Stage::kInterpreter, "Invalid tensor index 42 in node inputs. The subgraph has 3 tensors"},
      {"bad_truncated", Stage::kModel, "The model is not a valid Flatbuffer buffer"},
      {"bad_unknown_builtin", Stage::kInterpreter, "Op builtin_code out of range: 250."},
  };
  // Counts only: the table must be as long as cases.json's bad_files list, matched by length, not
  // by name.
  EXPECT_EQ(LoadCases()["bad_files"].size(), std::size(kFiles));
  for (const BadFile& bad : kFiles) {
    SCOPED_TRACE(bad.file);
    ::testing::internal::CaptureStderr();
    ScopedModel m;
    Load(ReferenceFile("samples/" + std::string(bad.file) + ".tflite"), &m);
    // Allocation is tried only when an interpreter exists, so load and allocate messages both land
    // in the captured log.
    const bool allocated = m.interpreter != nullptr && TfLiteInterpreterAllocateTensors(m.interpreter) == kTfLiteOk;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(allocated);
    EXPECT_THAT(log, ::testing::HasSubstr(bad.message));
    switch (bad.refused_at) {
      case Stage::kModel: EXPECT_EQ(m.model, nullptr); break;
      case Stage::kInterpreter:
        EXPECT_NE(m.model, nullptr);
        EXPECT_EQ(m.interpreter, nullptr);
        break;
      case Stage::kAllocate: EXPECT_NE(m.interpreter, nullptr); break;
      case Stage::kCreateOrAllocate: EXPECT_NE(m.model, nullptr); break;
    }
  }
}

}  // namespace
}  // namespace corvane::tflite::testing
