/*
 * Gives the TensorFlow Lite tests paths to the checked-out reference fixtures, whole-file byte
 * reading and writing, and a route from a ModelWriter to an interpreter that has run.
 * LoadAllocated writes the model into a ScopedTempDir local to the call, hands the path to Load,
 * which fills a ScopedModel, and then allocates tensors. RunModel builds on LoadAllocated by
 * copying float inputs in order and invoking, and it reports the failed step as text. The
 * ScopedModel keeps the model and interpreter until its destructor runs, so outputs must be read
 * through OutputFloats and OutputDims before then.
 */
#include "tests/lib/tflite/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tests/support/checkout_files.h"

namespace corvane::tflite::testing {

std::string ReferenceDir() { return corvane::testing::CheckoutFolder("tests/fixtures/reference/tflite"); }

std::string ReferenceFile(const std::string& name) {
  return corvane::testing::CheckoutFile("tests/fixtures/reference/tflite/" + name);
}

// An unreadable path records a non-fatal failure and yields an empty vector, because the failed
// stream gives no bytes to the iterators.
std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The file is truncated first; ASSERT_TRUE in this void helper returns only from the helper, so
// the caller carries on unless it checks for a fatal failure.
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The interpreter is deleted first, then the model.
ScopedModel::~ScopedModel() {
  TfLiteInterpreterDelete(interpreter);
  TfLiteModelDelete(model);
}

// When the model cannot be created, `m->interpreter` is left as it was (null in a fresh
// ScopedModel), which callers test to detect failure.
void Load(const std::string& path, ScopedModel* m) {
  m->model = TfLiteModelCreateFromFile(path.c_str());
  if (m->model == nullptr) return;
  TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
  // One thread per interpreter.
  TfLiteInterpreterOptionsSetNumThreads(options, 1);
  m->interpreter = TfLiteInterpreterCreate(m->model, options);
  TfLiteInterpreterOptionsDelete(options);
}

// A failed write is only an expectation; the path is still returned, so a later Load finds no
// model there.
std::string WriteModel(const ScopedTempDir& dir, const ModelWriter& writer) {
  std::string error;
  const std::string path = dir.file("model.tflite");
  EXPECT_TRUE(writer.WriteToFile(path, &error)) << error;
  return path;
}

::testing::AssertionResult LoadAllocated(const ModelWriter& writer, ScopedModel* m) {
  ScopedTempDir dir;
  std::string error;
  const std::string path = dir.file("model.tflite");
  if (!writer.WriteToFile(path, &error)) return ::testing::AssertionFailure() << "write: " << error;
  Load(path, m);
  // A null interpreter covers both a file that failed to load and an interpreter that could not be
  // built, so both report "create".
  if (m->interpreter == nullptr) return ::testing::AssertionFailure() << "create";
  if (TfLiteInterpreterAllocateTensors(m->interpreter) != kTfLiteOk) return ::testing::AssertionFailure() << "allocate";
  return ::testing::AssertionSuccess();
}

bool RunModel(const ModelWriter& writer, const std::vector<std::vector<float>>& inputs, ScopedModel* m,
              std::string* stage) {
  // The failure text ("write: …", "create" or "allocate") becomes the stage.
  const ::testing::AssertionResult loaded = LoadAllocated(writer, m);
  if (!loaded) {
    *stage = loaded.message();
    return false;
  }
  // inputs[i] fills input tensor i, and the byte count must equal the tensor's size; for example,
  // a {2, 3} float input takes exactly 6 floats, or 24 bytes.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    TfLiteTensor* t = TfLiteInterpreterGetInputTensor(m->interpreter, static_cast<int32_t>(i));
    if (TfLiteTensorCopyFromBuffer(t, inputs[i].data(), inputs[i].size() * sizeof(float)) != kTfLiteOk) {
      *stage = "copy input " + std::to_string(i);
      return false;
    }
  }
  if (TfLiteInterpreterInvoke(m->interpreter) != kTfLiteOk) {
    *stage = "invoke";
    return false;
  }
  return true;
}

// The value count is the byte size divided by sizeof(float), so a 24-byte output gives 6 values.
std::vector<float> OutputFloats(const TfLiteInterpreter* interpreter, int index) {
  const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(interpreter, index);
  std::vector<float> values(TfLiteTensorByteSize(t) / sizeof(float));
  EXPECT_EQ(TfLiteTensorCopyToBuffer(t, values.data(), values.size() * sizeof(float)), kTfLiteOk);
  return values;
}

// Dimensions are returned outermost first; a scalar gives an empty vector.
std::vector<int32_t> OutputDims(const TfLiteInterpreter* interpreter, int index) {
  const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(interpreter, index);
  std::vector<int32_t> dims;
  for (int k = 0; k < TfLiteTensorNumDims(t); ++k) dims.push_back(TfLiteTensorDim(t, k));
  return dims;
}

}  // namespace corvane::tflite::testing
