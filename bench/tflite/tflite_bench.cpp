// Time per invoke of two graphs shaped like a style encoder's: a stack of
// 768-wide fully connected layers, and an audio front end over 160000
// samples (framing, FFT, mel projection, small convolutions, pooling).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_writer.h"
#include "tensorflow/lite/c/c_api.h"
#include "tests/lib/tflite/sample_graphs.h"
#include "tests/support/scoped_temp_dir.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;

// Builds a chain of `layers` fully connected layers over one [1, 768] input; each layer's output
// tensor feeds the next, and the last one becomes the graph output. With layers = 0 no operator is
// added and the input tensor is also the output.
ModelWriter FullyConnectedStack(int layers) {
  constexpr int kWidth = 768;
  ModelWriter w;
  int x = w.AddTensor("embedding", TensorType::kFloat32, {1, kWidth});
  const int input = x;
  for (int l = 0; l < layers; ++l) {
    const std::string n = std::to_string(l);
    // Weights are [768, 768], 589824 values. The seeds l + 1 for weights and l + 100 for biases
    // give each layer its own values, and 1/sqrt(768), about 0.036, is passed as the second
    // argument.
    const int weights =
        w.AddConstant("w" + n, {kWidth, kWidth}, Random(kWidth * kWidth, 1.0f / std::sqrt(float(kWidth)), l + 1));
    const int bias = w.AddConstant("b" + n, {kWidth}, Random(kWidth, 0.1f, l + 100));
    const int y = w.AddTensor("h" + n, TensorType::kFloat32, {1, kWidth});
    // Every layer but the last gets a ReLU. With layers = 4, h0 to h2 use ReLU and h3 has none, so
    // the graph output can be negative.
    const int8_t act = l + 1 < layers ? schema::kActRelu : schema::kActNone;
    w.AddOperator(b::kFullyConnected, {x, weights, bias}, {y}, OperatorOptions(opt::kFullyConnected).Byte(0, act));
    x = y;
  }
  w.SetInputs({input});
  w.SetOutputs({x});
  return w;
}

// Builds the audio graph. 160000 samples in 320-sample frames give 500 frames, and the shapes
// below follow from that: [1, 500, 64, 1] after the reshape, 250 x 32 after the max pool and 125 x
// 16 after the average pool, then averaged over both spatial axes to [1, 32] and projected to 768
// values.
ModelWriter AudioFrontEnd() {
  constexpr int kSamples = 160000, kFrame = 320, kFrames = kSamples / kFrame, kFft = 512;
  constexpr int kMel = 64;
  ModelWriter w;
  auto tensor = [&](const char* name, std::vector<int32_t> shape, TensorType type = TensorType::kFloat32) {
    return w.AddTensor(name, type, std::move(shape));
  };
  // A 1-D int constant whose length is the number of values, used here for shapes and axes.
  auto ints = [&](const char* name, std::vector<int32_t> values) {
    return w.AddConstant(name, {static_cast<int32_t>(values.size())}, values);
  };
  // The returned pair holds the waveform input tensor and the log-mel output tensor that the rest
  // of the graph builds on.
  const auto [wave, log_mel] = AddLogMelFrontEnd(w, kFrames, kFrame, kFft, kMel, 7);
  const int image = tensor("image", {1, kFrames, kMel, 1});
  w.AddOperator(b::kReshape, {log_mel, ints("image_shape", {1, kFrames, kMel, 1})}, {image});

  const int conv1 = tensor("conv1", {1, kFrames, kMel, 16});
  // Each constant's value count matches its shape: 16 x 3 x 3 x 1 = 144 here, 1 x 3 x 3 x 16 = 144
  // for the depthwise filter and 32 x 1 x 1 x 16 = 512 for the pointwise one.
  w.AddOperator(
      b::kConv2D,
      {image, w.AddConstant("conv1_w", {16, 3, 3, 1}, Random(144, 0.3f, 8)),
       w.AddConstant("conv1_b", {16}, Random(16, 0.1f, 9))},
      {conv1},
      OperatorOptions(opt::kConv2D).Byte(0, schema::kPaddingSame).Int(1, 1).Int(2, 1).Byte(3, schema::kActRelu));
  const int pooled = tensor("pooled", {1, kFrames / 2, kMel / 2, 16});
  w.AddOperator(b::kMaxPool2D, {conv1}, {pooled},
                OperatorOptions(opt::kPool2D).Byte(0, schema::kPaddingValid).Int(1, 2).Int(2, 2).Int(3, 2).Int(4, 2));
  const int depthwise = tensor("depthwise", {1, kFrames / 2, kMel / 2, 16});
  w.AddOperator(b::kDepthwiseConv2D,
                {pooled, w.AddConstant("dw_w", {1, 3, 3, 16}, Random(144, 0.3f, 10)),
                 w.AddConstant("dw_b", {16}, Random(16, 0.1f, 11))},
                {depthwise},
                OperatorOptions(opt::kDepthwiseConv2D)
                    .Byte(0, schema::kPaddingSame)
                    .Int(1, 1)
                    .Int(2, 1)
                    .Int(3, 1)
                    .Byte(4, schema::kActRelu6));
  const int pointwise = tensor("pointwise", {1, kFrames / 2, kMel / 2, 32});
  w.AddOperator(b::kConv2D,
                {depthwise, w.AddConstant("pw_w", {32, 1, 1, 16}, Random(512, 0.25f, 12)),
                 w.AddConstant("pw_b", {32}, Random(32, 0.1f, 13))},
                {pointwise}, OperatorOptions(opt::kConv2D).Byte(0, schema::kPaddingValid).Int(1, 1).Int(2, 1));
  const int swished = tensor("swished", {1, kFrames / 2, kMel / 2, 32});
  w.AddOperator(b::kHardSwish, {pointwise}, {swished});
  const int averaged = tensor("averaged", {1, kFrames / 4, kMel / 4, 32});
  // SAME padding with stride 2 rounds up, so 250 x 32 becomes 125 x 16, as declared for averaged.
  w.AddOperator(b::kAveragePool2D, {swished}, {averaged},
                OperatorOptions(opt::kPool2D).Byte(0, schema::kPaddingSame).Int(1, 2).Int(2, 2).Int(3, 3).Int(4, 3));
  const int summary = tensor("summary", {1, 32});
  // Mean over axes 1 and 2 leaves one value per channel, [1, 32].
  w.AddOperator(b::kMean, {averaged, ints("axes", {1, 2})}, {summary});
  const int projected = tensor("projected", {1, 768});
  w.AddOperator(b::kFullyConnected,
                {summary, w.AddConstant("proj_w", {768, 32}, Random(768 * 32, 0.2f, 14)),
                 w.AddConstant("proj_b", {768}, Random(768, 0.1f, 15))},
                {projected});
  const int features = tensor("features", {1, 768});
  w.AddOperator(b::kTanh, {projected}, {features});
  w.SetInputs({wave});
  w.SetOutputs({features});
  return w;
}

// The model written to a file and read back (null, with the reason, when
// that fails); the file is gone before the timing starts.
TfLiteModel* WrittenModel(const ModelWriter& writer, std::string* error) {
  try {
    const corvane::testing::ScopedTempDir dir;
    const std::string path = dir.file("model.tflite");
    // The model is read while the temporary directory still exists. When the write fails, the
    // error text comes from WriteToFile and no model is created.
    return writer.WriteToFile(path, error) ? TfLiteModelCreateFromFile(path.c_str()) : nullptr;
  } catch (const std::runtime_error& e) {
    *error = e.what();
    return nullptr;
  }
}

void RunInvokes(benchmark::State& state, const ModelWriter& writer) {
  std::string error;
  TfLiteModel* model = WrittenModel(writer, &error);
  TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
  TfLiteInterpreterOptionsSetNumThreads(options, 1);
  TfLiteInterpreter* interpreter = model == nullptr ? nullptr : TfLiteInterpreterCreate(model, options);
  // Tensors must be allocated before the input buffer can be written. A missing model, a missing
  // interpreter or a failed allocation skips the benchmark instead of timing it.
  if (interpreter == nullptr || TfLiteInterpreterAllocateTensors(interpreter) != kTfLiteOk) {
    state.SkipWithError(("model did not load: " + error).c_str());
  } else {
    TfLiteTensor* input = TfLiteInterpreterGetInputTensor(interpreter, 0);
    // The input is filled once, before timing, with as many floats as its byte size holds (768 for
    // the fully connected stack), so every timed invoke sees the same data.
    const std::vector<float> values = Random(TfLiteTensorByteSize(input) / sizeof(float), 0.3f, 99);
    TfLiteTensorCopyFromBuffer(input, values.data(), values.size() * sizeof(float));
    // Only the invoke is inside the timed loop.
    for (auto _ : state) {
      if (TfLiteInterpreterInvoke(interpreter) != kTfLiteOk) state.SkipWithError("invoke failed");
    }
  }
  // Handles are deleted interpreter first, then options, then model; this also runs on the skip
  // path.
  TfLiteInterpreterDelete(interpreter);
  TfLiteInterpreterOptionsDelete(options);
  TfLiteModelDelete(model);
}

void BM_FullyConnectedStack768(benchmark::State& state) {
  // state.range(0) is the layer count; building and loading the graph happen outside the timed
  // loop.
  RunInvokes(state, FullyConnectedStack(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_FullyConnectedStack768)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_AudioFrontEnd160000(benchmark::State& state) { RunInvokes(state, AudioFrontEnd()); }
BENCHMARK(BM_AudioFrontEnd160000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::tflite
