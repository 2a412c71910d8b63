// The C API's handles, null and out-of-range arguments, buffer copies and
// error statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lib/tflite/test_support.h"

namespace corvane::tflite::testing {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;
using ::testing::HasSubstr;

// x [2,3] float plus a constant; output y.
ModelWriter AddModel() {
  // AddModel computes y = x + c, with the constant c of shape [3] broadcast over both rows of x.
  // Byte 0 of the ADD options is the fused activation, set to none here so the sums pass through
  // unchanged.
  ModelWriter w;
  const int x = w.AddTensor("x", TensorType::kFloat32, {2, 3});
  const int c = w.AddConstant("c", {3}, std::vector<float>{1, 2, 3});
  const int y = w.AddTensor("y", TensorType::kFloat32, {2, 3});
  w.AddOperator(b::kAdd, {x, c}, {y}, OperatorOptions(opt::kAdd).Byte(0, schema::kActNone));
  w.SetInputs({x});
  w.SetOutputs({y});
  return w;
}

// Every call below takes a null handle and must neither crash nor touch memory. Getters give
// neutral results: 0 for counts, null for tensors and data, kTfLiteError for statuses,
// kTfLiteNoType for the type, -1 for the dimension count and 0 for the byte size.
TEST(CApi, NullHandlesAreHarmless) {
  TfLiteModelDelete(nullptr);
  TfLiteInterpreterOptionsDelete(nullptr);
  TfLiteInterpreterDelete(nullptr);
  TfLiteInterpreterOptionsSetNumThreads(nullptr, 2);
  EXPECT_EQ(TfLiteInterpreterCreate(nullptr, nullptr), nullptr);
  EXPECT_EQ(TfLiteModelCreateFromFile(nullptr), nullptr);
  EXPECT_EQ(TfLiteInterpreterGetInputTensorCount(nullptr), 0);
  EXPECT_EQ(TfLiteInterpreterGetInputTensor(nullptr, 0), nullptr);
  EXPECT_EQ(TfLiteInterpreterAllocateTensors(nullptr), kTfLiteError);
  EXPECT_EQ(TfLiteInterpreterInvoke(nullptr), kTfLiteError);
  EXPECT_EQ(TfLiteTensorType(nullptr), kTfLiteNoType);
  EXPECT_EQ(TfLiteTensorNumDims(nullptr), -1);
  EXPECT_EQ(TfLiteTensorByteSize(nullptr), 0u);
  EXPECT_EQ(TfLiteTensorData(nullptr), nullptr);
  float value = 0;
  // The buffer is real and its size matches one float, so the error here can only come from the
  // null tensor.
  EXPECT_EQ(TfLiteTensorCopyFromBuffer(nullptr, &value, sizeof value), kTfLiteError);
  EXPECT_EQ(TfLiteTensorCopyToBuffer(nullptr, &value, sizeof value), kTfLiteError);
}

TEST(CApi, MissingFileIsReportedAndGivesNoModel) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(TfLiteModelCreateFromFile("/nonexistent/model.tflite"), nullptr);
  // The whole stderr text is compared, trailing newline included, so any change to the wording of
  // this message fails the test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: Could not open '/nonexistent/model.tflite'.\n");
}

TEST(CApi, InterpreterOutlivesItsModelAndOptions) {
  ScopedTempDir dir;
  const std::string path = WriteModel(dir, AddModel());
  TfLiteModel* model = TfLiteModelCreateFromFile(path.c_str());
  ASSERT_NE(model, nullptr);
  TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
  TfLiteInterpreterOptionsSetNumThreads(options, 1);
  TfLiteInterpreter* interpreter = TfLiteInterpreterCreate(model, options);
  // The options and the model are deleted before the interpreter is first used, so the interpreter
  // must keep whatever it needs from them on its own.
  TfLiteInterpreterOptionsDelete(options);
  TfLiteModelDelete(model);
  ASSERT_NE(interpreter, nullptr);
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(interpreter), kTfLiteOk);
  TfLiteTensor* x = TfLiteInterpreterGetInputTensor(interpreter, 0);
  const float in[6] = {0, 1, 2, 3, 4, 5};
  ASSERT_EQ(TfLiteTensorCopyFromBuffer(x, in, sizeof in), kTfLiteOk);
  ASSERT_EQ(TfLiteInterpreterInvoke(interpreter), kTfLiteOk);
  // Traced: rows [0,1,2] and [3,4,5] each get [1,2,3] added, giving [1,3,5] and [4,6,8].
  EXPECT_EQ(OutputFloats(interpreter, 0), (std::vector<float>{1, 3, 5, 4, 6, 8}));
  TfLiteInterpreterDelete(interpreter);
}

TEST(CApi, TensorsDescribeThemselves) {
  ScopedTempDir dir;
  ScopedModel m;
  Load(WriteModel(dir, AddModel()), &m);
  ASSERT_NE(m.interpreter, nullptr);
  EXPECT_EQ(TfLiteInterpreterGetInputTensorCount(m.interpreter), 1);
  EXPECT_EQ(TfLiteInterpreterGetOutputTensorCount(m.interpreter), 1);
  // Shapes and types are readable before allocation, data only after.
  TfLiteTensor* x = TfLiteInterpreterGetInputTensor(m.interpreter, 0);
  EXPECT_STREQ(TfLiteTensorName(x), "x");
  EXPECT_EQ(TfLiteTensorType(x), kTfLiteFloat32);
  EXPECT_EQ(TfLiteTensorNumDims(x), 2);
  EXPECT_EQ(TfLiteTensorDim(x, 0), 2);
  EXPECT_EQ(TfLiteTensorDim(x, 1), 3);
  // 2 x 3 floats at 4 bytes each give 24 bytes, known before any allocation.
  EXPECT_EQ(TfLiteTensorByteSize(x), 24u);
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
  EXPECT_NE(TfLiteTensorData(x), nullptr);
  // A second AllocateTensors call succeeds, and the input handle taken before it is still the one
  // the interpreter returns.
  EXPECT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
  EXPECT_EQ(TfLiteInterpreterGetInputTensor(m.interpreter, 0), x);
}

TEST(CApi, OutOfRangeIndexesGiveNullOrMinusOne) {
  ScopedTempDir dir;
  ScopedModel m;
  Load(WriteModel(dir, AddModel()), &m);
  ASSERT_NE(m.interpreter, nullptr);
  // The model has one input, so index 1 is one past the end and -1 is negative; both give null
  // rather than failing.
  EXPECT_EQ(TfLiteInterpreterGetInputTensor(m.interpreter, 1), nullptr);
  EXPECT_EQ(TfLiteInterpreterGetInputTensor(m.interpreter, -1), nullptr);
  EXPECT_EQ(TfLiteInterpreterGetOutputTensor(m.interpreter, 1), nullptr);
  const TfLiteTensor* y = TfLiteInterpreterGetOutputTensor(m.interpreter, 0);
  // y has two dimensions, so index 2 is one past the end.
  EXPECT_EQ(TfLiteTensorDim(y, 2), -1);
  EXPECT_EQ(TfLiteTensorDim(y, -1), -1);
}

TEST(CApi, CopiesNeedTheExactByteSize) {
  ScopedTempDir dir;
  ScopedModel m;
  Load(WriteModel(dir, AddModel()), &m);
  ASSERT_NE(m.interpreter, nullptr);
  ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
  TfLiteTensor* x = TfLiteInterpreterGetInputTensor(m.interpreter, 0);
  const TfLiteTensor* y = TfLiteInterpreterGetOutputTensor(m.interpreter, 0);
  float buffer[7] = {};
  // 20 and 28 bytes are one float short of and one float over x's 24 bytes. The buffer holds 7
  // floats (28 bytes), so even the oversized copies stay inside it; only the exact size is
  // accepted.
  EXPECT_EQ(TfLiteTensorCopyFromBuffer(x, buffer, 20), kTfLiteError);
  EXPECT_EQ(TfLiteTensorCopyFromBuffer(x, buffer, 28), kTfLiteError);
  EXPECT_EQ(TfLiteTensorCopyToBuffer(y, buffer, 28), kTfLiteError);
  EXPECT_EQ(TfLiteTensorCopyFromBuffer(x, buffer, 24), kTfLiteOk);
  EXPECT_EQ(TfLiteTensorCopyToBuffer(y, buffer, 24), kTfLiteOk);
}

TEST(CApi, InvokeBeforeAllocationFails) {
  ScopedTempDir dir;
  ScopedModel m;
  Load(WriteModel(dir, AddModel()), &m);
  ASSERT_NE(m.interpreter, nullptr);
  ::testing::internal::CaptureStderr();
  // The interpreter exists, but AllocateTensors was never called on it.
  EXPECT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ERROR: Invoke called on model that is not ready.\n");
}

// Each case names itself for the trace in what. message is a substring expected in stderr,
// whichever stage refuses the model.
struct RefusedModel {
  const char* what;
  ModelWriter writer;
  bool created;  // refused at allocation rather than at creation
  const char* message;
};

TEST(CApi, ModelsOutsideTheInterpreterAreRefusedWithAReason) {
  std::vector<RefusedModel> cases;
  {
    ModelWriter w;
    const int x = w.AddTensor("x", TensorType::kFloat32, {1, 4});
    const int y = w.AddTensor("y", TensorType::kFloat32, {1, 4});
    // The operator list has no options, and the expected message names LSTM by its builtin code
    // 16.
    w.AddOperator(b::kLstm, {x}, {y});
    w.SetInputs({x});
    w.SetOutputs({y});
    cases.push_back({"unsupported builtin", w, true, "Operator LSTM (builtin code 16) is not supported"});
  }
  {
    ModelWriter w;
    const int x = w.AddTensor("x", TensorType::kFloat32, {1, 4});
    const int weights = w.AddConstant("w", {2, 4}, std::vector<float>(8, 1.0f));
    const int y = w.AddTensor("y", TensorType::kFloat32, {1, 2});
    // -1 as the third input leaves out the bias. Byte 0 of the options sets TANH as the fused
    // activation, which the kernel refuses when it prepares node 0.
    w.AddOperator(b::kFullyConnected, {x, weights, -1}, {y},
                  OperatorOptions(opt::kFullyConnected).Byte(0, schema::kActTanh));
    w.SetInputs({x});
    w.SetOutputs({y});
    cases.push_back({"fused TANH", w, true, "Node number 0 (FULLY_CONNECTED) failed to prepare."});
  }
  {
    ModelWriter w = AddModel();
    // A schema version of 2 is refused before any interpreter exists, so created is false.
    w.SetSchemaVersion(2);
    cases.push_back(
        {"schema version", w, false, "Model provided is schema version 2 not equal to supported version 3."});
  }
  {
    ModelWriter w;
    const int x = w.AddTensor("x", TensorType::kFloat32, {2});
    const int y = w.AddTensor("y", TensorType::kFloat32, {3});
    // Creation is expected to fail, because no op is registered for BROADCAST_TO at version 1.
    w.AddOperator(b::kBroadcastTo, {x, w.AddConstant("s", {1}, std::vector<int32_t>{3})}, {y});
    w.SetInputs({x});
    w.SetOutputs({y});
    cases.push_back(
        {"BROADCAST_TO version 1", w, false, "Didn't find op for builtin opcode 'BROADCAST_TO' version '1'."});
  }
  {
    ModelWriter mismatch;
    const int a = mismatch.AddTensor("a", TensorType::kFloat32, {2, 3});
    // c's only dimension, 4, meets a's trailing 3; the two differ and neither is 1, so the shapes
    // cannot broadcast. The model is still created and fails only at allocation.
    const int c = mismatch.AddTensor("c", TensorType::kFloat32, {4});
    const int o = mismatch.AddTensor("o", TensorType::kFloat32, {2, 3});
    mismatch.AddOperator(b::kAdd, {a, c}, {o});
    mismatch.SetInputs({a, c});
    mismatch.SetOutputs({o});
    cases.push_back({"shapes that do not broadcast", mismatch, true, "do not broadcast"});
  }
  for (const RefusedModel& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedTempDir dir;
    ScopedModel m;
    ::testing::internal::CaptureStderr();
    Load(WriteModel(dir, c.writer), &m);
    // Stderr capture starts before Load, so messages from model creation and from allocation both
    // land in log. Allocation is tried only when an interpreter was created.
    const bool allocated = m.interpreter != nullptr && TfLiteInterpreterAllocateTensors(m.interpreter) == kTfLiteOk;
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(allocated);
    EXPECT_EQ(m.interpreter != nullptr, c.created);
    EXPECT_THAT(log, HasSubstr(c.message));
  }
}

TEST(CApi, KernelFailureWhileRunningFailsInvoke) {
  ModelWriter w;
  const int table = w.AddConstant("table", {3, 2}, std::vector<float>{1, 2, 3, 4, 5, 6});
  const int ids = w.AddTensor("ids", TensorType::kInt32, {2});
  const int y = w.AddTensor("y", TensorType::kFloat32, {2, 2});
  // Int(0, 0) sets the GATHER axis option to 0, so ids pick rows of table. Traced: ids [2, 0]
  // select rows [5,6] and [1,2].
  w.AddOperator(b::kGather, {table, ids}, {y}, OperatorOptions(opt::kGather).Int(0, 0));
  w.SetInputs({ids});
  w.SetOutputs({y});
  ScopedModel m;
  ASSERT_TRUE(LoadAllocated(w, &m));
  const int32_t good[2] = {2, 0};
  TfLiteTensor* input = TfLiteInterpreterGetInputTensor(m.interpreter, 0);
  EXPECT_EQ(TfLiteTensorType(input), kTfLiteInt32);
  ASSERT_EQ(TfLiteTensorCopyFromBuffer(input, good, sizeof good), kTfLiteOk);
  ASSERT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
  EXPECT_EQ(OutputFloats(m.interpreter, 0), (std::vector<float>{5, 6, 1, 2}));
  // 3 is past the table's three rows (0..2). The copy still succeeds, and the failure only shows
  // up when the kernel runs.
  const int32_t bad[2] = {3, 0};
  ASSERT_EQ(TfLiteTensorCopyFromBuffer(input, bad, sizeof bad), kTfLiteOk);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteError);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Node number 0 (GATHER) failed to invoke."));
}

}  // namespace
}  // namespace corvane::tflite::testing
