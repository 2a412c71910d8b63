// Interpreters of one model run at the same time on different threads (the
// model is shared read-only) and give identical results.
#include <gtest/gtest.h>

#include <thread>

#include "tests/lib/tflite/test_support.h"

namespace corvane::tflite::testing {
namespace {

// Two interpreters share one model, each on its own thread, and must produce bit-identical outputs
// from the same waveform.
TEST(Threads, InterpretersOfOneModelRunInParallel) {
  TfLiteModel* model = TfLiteModelCreateFromFile(ReferenceFile("samples/audio_frontend.tflite").c_str());
  ASSERT_NE(model, nullptr);
  const std::vector<uint8_t> wave = ReadFileBytes(ReferenceFile("data/audio_frontend.in.waveform.bin"));
  // Each thread writes only results[k] for its own k, so the two never touch the same vector.
  std::vector<float> results[2];
  auto run = [&](int k) {
    TfLiteInterpreter* interpreter = TfLiteInterpreterCreate(model, nullptr);
    // A thread that cannot set up returns with its result left empty, which the size check at the
    // end then catches.
    if (interpreter == nullptr || TfLiteInterpreterAllocateTensors(interpreter) != kTfLiteOk) return;
    TfLiteTensor* input = TfLiteInterpreterGetInputTensor(interpreter, 0);
    // Five invocations on the same input make the two threads overlap for longer.
    for (int round = 0; round < 5; ++round) {
      TfLiteTensorCopyFromBuffer(input, wave.data(), wave.size());
      if (TfLiteInterpreterInvoke(interpreter) != kTfLiteOk) break;
    }
    const TfLiteTensor* output = TfLiteInterpreterGetOutputTensor(interpreter, 0);
    results[k].resize(TfLiteTensorByteSize(output) / sizeof(float));
    TfLiteTensorCopyToBuffer(output, results[k].data(), TfLiteTensorByteSize(output));
    TfLiteInterpreterDelete(interpreter);
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  // The model is deleted only after both threads have joined and freed their interpreters.
  TfLiteModelDelete(model);
  ASSERT_EQ(results[0].size(), 128u);
  EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace corvane::tflite::testing
