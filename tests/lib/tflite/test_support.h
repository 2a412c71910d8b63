// Helpers of the TensorFlow Lite tests: the reference folder, a private
// temporary directory, and running small models made with the writer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model_writer.h"
#include "tensorflow/lite/c/c_api.h"
#include "tests/support/scoped_temp_dir.h"

namespace corvane::tflite::testing {

// The folder of sample files made with the real TensorFlow Lite runtime, and
// one file in it ("samples/conv2d.tflite"). A missing one fails the calling
// test there and then (see tests/support/checkout_files.h).
std::string ReferenceDir();
std::string ReferenceFile(const std::string& name);

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

using corvane::testing::ScopedTempDir;

struct ScopedModel {
  TfLiteModel* model = nullptr;
  TfLiteInterpreter* interpreter = nullptr;
  ~ScopedModel();
};

// Loads `path` and builds its interpreter (either may stay null).
void Load(const std::string& path, ScopedModel* m);

// Writes the model into `dir` and returns its path.
std::string WriteModel(const ScopedTempDir& dir, const ModelWriter& writer);

// Writes the model to a temporary file, loads it and allocates its
// tensors; false naming the step that failed.
::testing::AssertionResult LoadAllocated(const ModelWriter& writer, ScopedModel* m);

// Writes the model, loads it, allocates, fills the inputs in order and
// invokes. False (with the stage that failed in `stage`) when any step
// fails.
bool RunModel(const ModelWriter& writer, const std::vector<std::vector<float>>& inputs, ScopedModel* m,
              std::string* stage);

std::vector<float> OutputFloats(const TfLiteInterpreter* interpreter, int index);
std::vector<int32_t> OutputDims(const TfLiteInterpreter* interpreter, int index);

}  // namespace corvane::tflite::testing
