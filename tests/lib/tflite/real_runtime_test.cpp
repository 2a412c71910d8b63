// Models made by the writer load and run in the real TensorFlow Lite
// runtime (LiteRT.js, installed by scripts/install-deps) and give the
// outputs our interpreter gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/lib/tflite/sample_graphs.h"
#include "tests/lib/tflite/test_support.h"

namespace corvane::tflite::testing {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;
using Bytes = std::vector<uint8_t>;

// Raw host-order bytes of the values; the same bytes feed our interpreter and are written to the
// .bin files the real runtime reads.
template <typename T>
Bytes AsBytes(const std::vector<T>& values) {
  Bytes bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Random float16 values below 1 in magnitude, subnormals included.
Bytes Halves(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint16_t> h(n);
  // In the IEEE half layout this sets a random sign bit, an exponent field from 0 to 14, below the
  // bias of 15 so the magnitude stays under 1, with field 0 giving subnormals, and 10 random
  // mantissa bits.
  for (uint16_t& v : h) v = static_cast<uint16_t>((random() & 0x8000u) | ((random() % 15) << 10) | (random() & 0x3ffu));
  return AsBytes(h);
}

// One model for both runtimes: name is the file stem for .tflite, .in<i>.bin and .real<i>.bin, and
// inputs hold raw bytes in graph input order.
struct Sample {
  std::string name;
  ModelWriter writer;
  std::vector<Bytes> inputs;
};

// Byte 0 is the padding, ints 1 and 2 the stride and ints 3 and 4 the filter size, each set to one
// value for both spatial directions.
OperatorOptions Pool(int8_t padding, int stride, int filter) {
  return OperatorOptions(opt::kPool2D).Byte(0, padding).Int(1, stride).Int(2, stride).Int(3, filter).Int(4, filter);
}

// Float16 weights, convolutions, pooling and a projection to 768 values.
Sample ConvolutionalEncoder() {
  // SAME stride 2 turns 12x10 into 6x5, the 2x2 VALID max pool gives 5x4, a depthwise multiplier
  // of 2 turns 8 channels into 16, and SAME stride-2 averaging gives 3x2, so 3 * 2 * 16 = 96
  // values feed the 768x96 projection. The 144 halves fill the 8x3x3x2 filter and the 240 inputs
  // the 1x12x10x2 image.
  ModelWriter w;
  const int x = w.AddTensor("image", TensorType::kFloat32, {1, 12, 10, 2});
  const int conv_w = w.AddTensor("conv_w", TensorType::kFloat32, {8, 3, 3, 2});
  w.AddOperator(b::kDequantize, {w.AddTensor("conv_w_f16", TensorType::kFloat16, {8, 3, 3, 2}, Halves(144, 3))},
                {conv_w});
  const int conv = w.AddTensor("conv", TensorType::kFloat32, {1, 6, 5, 8});
  w.AddOperator(
      b::kConv2D, {x, conv_w, w.AddConstant("conv_b", {8}, Random(8, 0.1f, 4))}, {conv},
      OperatorOptions(opt::kConv2D).Byte(0, schema::kPaddingSame).Int(1, 2).Int(2, 2).Byte(3, schema::kActRelu));
  const int pooled = w.AddTensor("pooled", TensorType::kFloat32, {1, 5, 4, 8});
  w.AddOperator(b::kMaxPool2D, {conv}, {pooled}, Pool(schema::kPaddingValid, 1, 2));
  const int depthwise = w.AddTensor("depthwise", TensorType::kFloat32, {1, 5, 4, 16});
  w.AddOperator(b::kDepthwiseConv2D,
                {pooled, w.AddConstant("dw_w", {1, 3, 3, 16}, Random(144, 0.4f, 5)),
                 w.AddConstant("dw_b", {16}, Random(16, 0.1f, 6))},
                {depthwise},
                OperatorOptions(opt::kDepthwiseConv2D)
                    .Byte(0, schema::kPaddingSame)
                    .Int(1, 1)
                    .Int(2, 1)
                    .Int(3, 2)
                    .Byte(4, schema::kActRelu6));
  const int swished = w.AddTensor("swished", TensorType::kFloat32, {1, 5, 4, 16});
  w.AddOperator(b::kHardSwish, {depthwise}, {swished});
  const int averaged = w.AddTensor("averaged", TensorType::kFloat32, {1, 3, 2, 16});
  w.AddOperator(b::kAveragePool2D, {swished}, {averaged}, Pool(schema::kPaddingSame, 2, 3));
  const int flat = w.AddTensor("flat", TensorType::kFloat32, {1, 96});
  // The new shape comes from the option; no shape tensor is passed.
  w.AddOperator(b::kReshape, {averaged}, {flat}, OperatorOptions(opt::kReshape).IntVector(0, {1, 96}));
  const int projected = w.AddTensor("projected", TensorType::kFloat32, {1, 768});
  w.AddOperator(b::kFullyConnected,
                {flat, w.AddConstant("proj_w", {768, 96}, Random(768 * 96, 0.1f, 7)),
                 w.AddConstant("proj_b", {768}, Random(768, 0.1f, 8))},
                {projected});
  const int embedding = w.AddTensor("embedding", TensorType::kFloat32, {1, 768});
  w.AddOperator(b::kL2Normalization, {projected}, {embedding});
  w.SetInputs({x});
  w.SetOutputs({embedding});
  return {"convolutional_encoder", w, {AsBytes(Random(240, 1.0f, 9))}};
}

// Token ids and a padding mask, as the engine's text encoder takes them.
Sample TextEncoder() {
  // Ids index the 32-row table, so each must be below 32. keep = 1 - mask zeroes padded positions
  // and, reshaped to [1, 8, 1], broadcasts over the 16 features; the mean still divides by all 8
  // positions.
  ModelWriter w;
  const int ids = w.AddTensor("token_ids", TensorType::kInt32, {1, 8});
  const int mask = w.AddTensor("padding_mask", TensorType::kFloat32, {1, 8});
  const int embedded = w.AddTensor("embedded", TensorType::kFloat32, {1, 8, 16});
  w.AddOperator(b::kGather, {w.AddConstant("table", {32, 16}, Random(512, 1.0f, 10)), ids}, {embedded},
                OperatorOptions(opt::kGather).Int(0, 0));
  const int keep = w.AddTensor("keep", TensorType::kFloat32, {1, 8});
  w.AddOperator(b::kSub, {w.AddConstant("one", {}, std::vector<float>{1.0f}), mask}, {keep},
                OperatorOptions(opt::kSub).Byte(0, schema::kActNone));
  const int keep3 = w.AddTensor("keep3", TensorType::kFloat32, {1, 8, 1});
  w.AddOperator(b::kExpandDims, {keep, w.AddConstant("axis", {}, std::vector<int32_t>{-1})}, {keep3});
  const int masked = w.AddTensor("masked", TensorType::kFloat32, {1, 8, 16});
  w.AddOperator(b::kMul, {embedded, keep3}, {masked}, OperatorOptions(opt::kMul).Byte(0, schema::kActNone));
  const int pooled = w.AddTensor("pooled", TensorType::kFloat32, {1, 16});
  w.AddOperator(b::kMean, {masked, w.AddConstant("axes", {1}, std::vector<int32_t>{1})}, {pooled},
                OperatorOptions(opt::kReducer).Bool(0, false));
  const int hidden = w.AddTensor("hidden", TensorType::kFloat32, {1, 64});
  // -1 leaves the bias input empty.
  w.AddOperator(b::kFullyConnected, {pooled, w.AddConstant("w1", {64, 16}, Random(1024, 0.3f, 11)), -1}, {hidden});
  const int activated = w.AddTensor("activated", TensorType::kFloat32, {1, 64});
  w.AddOperator(b::kGelu, {hidden}, {activated}, OperatorOptions(opt::kGelu).Bool(0, false));
  const int embedding = w.AddTensor("embedding", TensorType::kFloat32, {1, 768});
  w.AddOperator(b::kFullyConnected,
                {activated, w.AddConstant("w2", {768, 64}, Random(768 * 64, 0.2f, 12)),
                 w.AddConstant("b2", {768}, Random(768, 0.1f, 13))},
                {embedding}, OperatorOptions(opt::kFullyConnected).Byte(0, schema::kActNone).Bool(2, false));
  w.SetInputs({ids, mask});
  w.SetOutputs({embedding});
  // The mask is 1 on the four trailing zero ids, so only 1, 5, 31 and 7 add to the mean.
  return {
      "text_encoder",
      w,
      {AsBytes(std::vector<int32_t>{1, 5, 31, 7, 0, 0, 0, 0}), AsBytes(std::vector<float>{0, 0, 0, 0, 1, 1, 1, 1})}};
}

// Attention-like products and data movement with option tables of many kinds.
Sample AttentionMix() {
  ModelWriter w;
  const int x = w.AddTensor("x", TensorType::kFloat32, {1, 4, 8});
  const int q = w.AddTensor("q", TensorType::kFloat32, {1, 4, 8});
  w.AddOperator(b::kFullyConnected, {x, w.AddConstant("wq", {8, 8}, Random(64, 0.4f, 14)), -1}, {q},
                OperatorOptions(opt::kFullyConnected).Bool(2, true));
  // q and x are both [1, 4, 8], so the [1, 4, 4] scores need x transposed; the softmax below uses
  // beta 0.5.
  const int scores = w.AddTensor("scores", TensorType::kFloat32, {1, 4, 4});
  w.AddOperator(b::kBatchMatMul, {q, x}, {scores}, OperatorOptions(opt::kBatchMatMul).Bool(1, true));
  const int weights = w.AddTensor("weights", TensorType::kFloat32, {1, 4, 4});
  w.AddOperator(b::kSoftmax, {scores}, {weights}, OperatorOptions(opt::kSoftmax).Float(0, 0.5f));
  const int mixed = w.AddTensor("mixed", TensorType::kFloat32, {1, 4, 8});
  w.AddOperator(b::kBatchMatMul, {weights, x}, {mixed});
  const int swapped = w.AddTensor("swapped", TensorType::kFloat32, {1, 8, 4});
  w.AddOperator(b::kTranspose, {mixed, w.AddConstant("perm", {3}, std::vector<int32_t>{0, 2, 1})}, {swapped});
  const int sliced = w.AddTensor("sliced", TensorType::kFloat32, {4, 4});
  // Begin 1 and stride 2 keep rows 1, 3, 5 and 7 of the 8 with all 4 columns; the declared [4, 4]
  // result has no size-1 leading axis.
  w.AddOperator(b::kStridedSlice,
                {swapped, w.AddConstant("begin", {3}, std::vector<int32_t>{0, 1, 0}),
                 w.AddConstant("end", {3}, std::vector<int32_t>{1, 8, 4}),
                 w.AddConstant("strides", {3}, std::vector<int32_t>{1, 2, 1})},
                {sliced}, OperatorOptions(opt::kStridedSlice).Int(1, 4).Int(4, 1));
  const int a = w.AddTensor("a", TensorType::kFloat32, {4, 2});
  const int c = w.AddTensor("c", TensorType::kFloat32, {4, 2});
  // SPLIT takes the axis before the data; the concatenation below joins the halves in swapped
  // order along axis -1.
  w.AddOperator(b::kSplit, {w.AddConstant("split_axis", {}, std::vector<int32_t>{1}), sliced}, {a, c},
                OperatorOptions(opt::kSplit).Int(0, 2));
  const int joined = w.AddTensor("joined", TensorType::kFloat32, {4, 4});
  w.AddOperator(b::kConcatenation, {c, a}, {joined}, OperatorOptions(opt::kConcatenation).Int(0, -1));
  const int padded = w.AddTensor("padded", TensorType::kFloat32, {5, 6});
  // Paddings [[0, 1], [2, 0]] add one row after and two columns before, 4x4 to 5x6; tiling doubles
  // the rows to 10x6 and the kept-dims mean gives 10x1.
  w.AddOperator(b::kPad, {joined, w.AddConstant("paddings", {2, 2}, std::vector<int32_t>{0, 1, 2, 0})}, {padded});
  const int tiled = w.AddTensor("tiled", TensorType::kFloat32, {10, 6});
  w.AddOperator(b::kTile, {padded, w.AddConstant("multiples", {2}, std::vector<int32_t>{2, 1})}, {tiled});
  const int mean = w.AddTensor("mean", TensorType::kFloat32, {10, 1});
  w.AddOperator(b::kMean, {tiled, w.AddConstant("mean_axis", {1}, std::vector<int32_t>{-1})}, {mean},
                OperatorOptions(opt::kReducer).Bool(0, true));
  const int out = w.AddTensor("out", TensorType::kFloat32, {10, 1});
  w.AddOperator(b::kTanh, {mean}, {out});
  w.SetInputs({x});
  w.SetOutputs({out, weights});
  return {"attention_mix", w, {AsBytes(Random(32, 1.0f, 15))}};
}

// Framing, a Hann window, FFT magnitudes and log mel energies.
Sample AudioFrontEnd() {
  // 16 frames of 256 samples make 4096 waveform values, with a 256-point FFT and 16 mel bins from
  // seed 16.
  constexpr int kFrames = 16, kFrame = 256;
  ModelWriter w;
  const LogMelTensors tensors = AddLogMelFrontEnd(w, kFrames, kFrame, kFrame, 16, 16);
  w.SetInputs({tensors.waveform});
  w.SetOutputs({tensors.logMel});
  return {"audio_front_end", w, {AsBytes(Random(kFrames * kFrame, 0.3f, 17))}};
}

// The root is CORVANE_SOURCE_DIR or else the working directory; ADD_FAILURE plus an empty result
// lets the caller's ASSERT stop the test.
std::string LiteRtDir() {
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  const std::string dir = std::string(source == nullptr ? "." : source) + "/.deps/litert";
  if (!std::filesystem::exists(dir + "/node_modules/@litertjs/core/package.json")) {
    ADD_FAILURE() << "LiteRT.js is missing at " << dir << ": run scripts/install-deps";
    return "";
  }
  return dir;
}

// First our interpreter runs each sample, keeping its outputs and leaving the model and inputs in
// the temp directory; then one node run of run_litert.mjs covers the whole directory; then each
// .real<i>.bin must match output i in length and value.
TEST(RealRuntime, RunsWriterModelsWithOurResults) {
  const std::string litert = LiteRtDir();
  ASSERT_FALSE(litert.empty());
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  // source is also needed to find run_litert.mjs.
  ASSERT_NE(source, nullptr);
  ScopedTempDir dir;
  std::vector<Sample> samples;
  samples.push_back(ConvolutionalEncoder());
  samples.push_back(TextEncoder());
  samples.push_back(AttentionMix());
  samples.push_back(AudioFrontEnd());
  std::vector<std::vector<Bytes>> ours;
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    std::string error;
    ASSERT_TRUE(s.writer.WriteToFile(dir.file(s.name + ".tflite"), &error)) << error;
    ScopedModel m;
    Load(dir.file(s.name + ".tflite"), &m);
    ASSERT_NE(m.interpreter, nullptr);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
    for (std::size_t i = 0; i < s.inputs.size(); ++i) {
      WriteFileBytes(dir.file(s.name + ".in" + std::to_string(i) + ".bin"), s.inputs[i]);
      ASSERT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(m.interpreter, static_cast<int32_t>(i)),
                                           s.inputs[i].data(), s.inputs[i].size()),
                kTfLiteOk);
    }
    ASSERT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
    std::vector<Bytes> outputs;
    for (int i = 0; i < TfLiteInterpreterGetOutputTensorCount(m.interpreter); ++i) {
      const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(m.interpreter, i);
      const auto* p = static_cast<const uint8_t*>(TfLiteTensorData(t));
      // The bytes are copied into owned vectors because m goes out of scope at the end of each
      // iteration.
      outputs.emplace_back(p, p + TfLiteTensorByteSize(t));
    }
    ours.push_back(std::move(outputs));
  }

  const std::string log = dir.file("litert.log");
  // Each path sits in single quotes for the shell; stdout and stderr go to litert.log, printed
  // when the script exits nonzero or an output file is missing.
  const std::string command = "node '" + std::string(source) + "/tests/lib/tflite/run_litert.mjs' '" + litert + "' '" +
                              dir.path().string() + "' >'" + log + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log_file(log);
  std::stringstream log_text;
  log_text << log_file.rdbuf();
  ASSERT_EQ(status, 0) << "the real runtime refused a model:\n" << log_text.str();

  for (std::size_t k = 0; k < samples.size(); ++k) {
    SCOPED_TRACE(samples[k].name);
    for (std::size_t i = 0; i < ours[k].size(); ++i) {
      const std::string path = dir.file(samples[k].name + ".real" + std::to_string(i) + ".bin");
      ASSERT_TRUE(std::filesystem::exists(path)) << log_text.str();
      const Bytes real = ReadFileBytes(path);
      ASSERT_EQ(real.size(), ours[k][i].size()) << "output " << i;
      // Elements are read as float32, 4 bytes each; with r = 100 the allowed gap is 1e-5 + 0.01.
      for (std::size_t e = 0; e < real.size() / 4; ++e) {
        float a = 0.0f;
        float r = 0.0f;
        std::memcpy(&a, ours[k][i].data() + 4 * e, 4);
        std::memcpy(&r, real.data() + 4 * e, 4);
        ASSERT_LE(std::fabs(a - r), 1e-5f + 1e-4f * std::fabs(r)) << "output " << i << " element " << e;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::tflite::testing
