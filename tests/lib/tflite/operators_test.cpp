// Operators checked against values worked out by hand from their
// definitions, on models made with the writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "tests/lib/tflite/test_support.h"

namespace corvane::tflite::testing {
namespace {

namespace b = schema::builtin;
namespace opt = schema::options;
using Build = std::function<void(ModelWriter&)>;

// One table row: the name shown through SCOPED_TRACE, a graph builder, one float vector per graph
// input in the order the builder passes to SetInputs, and the dims and values expected from output
// 0. A tolerance of 0 asks for exact equality plus a matching sign bit; otherwise elements may
// differ by up to tolerance, 1e-6 unless the row sets one.
struct OpCase {
  const char* name;
  Build build;
  std::vector<std::vector<float>> inputs;
  std::vector<int32_t> dims;
  std::vector<float> expected;
  float tolerance = 1e-6f;
};

// One operator on float inputs of the given shapes; output "y".
Build Single(int32_t code, std::vector<std::vector<int32_t>> input_shapes, std::vector<int32_t> out_shape,
             OperatorOptions options = OperatorOptions(), std::function<std::vector<int>(ModelWriter&)> extra = {}) {
  // The lambda captures everything by value, so the Build stays usable after Single returns. Graph
  // inputs in0, in1, ... come first in the operator's inputs and tensors from extra follow, so
  // filters, biases and sizes reach the operator without becoming graph inputs; graph_inputs is
  // copied before extra runs for that reason.
  return [=](ModelWriter& w) {
    std::vector<int> inputs;
    for (std::size_t i = 0; i < input_shapes.size(); ++i) {
      inputs.push_back(w.AddTensor("in" + std::to_string(i), TensorType::kFloat32, input_shapes[i]));
    }
    const std::vector<int> graph_inputs = inputs;
    if (extra) {
      for (int t : extra(w)) inputs.push_back(t);
    }
    const int y = w.AddTensor("y", TensorType::kFloat32, out_shape);
    w.AddOperator(code, inputs, {y}, options);
    w.SetInputs(graph_inputs);
    w.SetOutputs({y});
  };
}

std::vector<float> Iota(int n, float start = 0.0f) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

std::vector<float> RankSixSum() {
  // a[2,1,2,1,2,1] + b[1,2,1,2,1,2], element [i0..i5] = a[i0,i2,i4] + b[i1,i3,i5].
  std::vector<float> out;
  for (int i = 0; i < 64; ++i) {
    // Bit 5 of i is the index in the first dimension and bit 0 in the last, as row-major order
    // over six size-2 dimensions gives. Trace: i = 37 is 100101, so i0 = i3 = i5 = 1, giving a's
    // element 4 plus ten times b's element 3, which is 34.
    const int i0 = i >> 5 & 1, i1 = i >> 4 & 1, i2 = i >> 3 & 1, i3 = i >> 2 & 1, i4 = i >> 1 & 1, i5 = i & 1;
    out.push_back(static_cast<float>(i0 * 4 + i2 * 2 + i4) + 10.0f * static_cast<float>(i1 * 4 + i3 * 2 + i5));
  }
  return out;
}

std::vector<OpCase> Cases() {
  // Both helpers make an extra builder adding one constant named k; the float or int32 element
  // type picks the AddConstant overload.
  const auto constant = [](std::vector<int32_t> shape, std::vector<float> v) {
    return [=](ModelWriter& w) { return std::vector<int>{w.AddConstant("k", shape, v)}; };
  };
  const auto indices = [](std::vector<int32_t> shape, std::vector<int32_t> v) {
    return [=](ModelWriter& w) { return std::vector<int>{w.AddConstant("k", shape, v)}; };
  };
  const float gelu1 = 0.5f * (1.0f + std::erf(1.0f / std::sqrt(2.0f)));
  // The tanh form is tanh(sqrt(2 / pi) * (x + 0.044715 * x^3)); with x = 1 the sum inside is
  // 1.044715.
  const float gelu1_tanh = 0.5f * (1.0f + std::tanh(std::sqrt(2.0f / static_cast<float>(M_PI)) * 1.044715f));
  // ROUND sends 2.5 to 2 and -0.5 to -0.0; FLOOR_MOD of -2.5 by 2 is -2.5 - 2 * floor(-1.25) =
  // 1.5; FLOOR_DIV of 7 by -2 is floor(-3.5) = -4; HARD_SWISH, x * min(max(x + 3, 0), 6) / 6,
  // sends -1 to -1/3; L2 divides the row [3e-8, 0] by the clamp 1e-6 instead of its norm, giving
  // 0.03; SOFTMAX with beta 0 gives each element exp(0), so 1/3 each; MUL's 4 * 2 = 8 clips to 6.
  return {
      {"ROUND rounds half to even",
       Single(b::kRound, {{5}}, {5}),
       {{-2.5f, -0.5f, 0.5f, 1.5f, 2.5f}},
       {5},
       {-2, -0.0f, 0, 2, 2},
       0},
      {"FLOOR_MOD takes the divisor's sign",
       Single(b::kFloorMod, {{3}, {3}}, {3}),
       {{-2.5f, 0.5f, -0.7f}, {2, -2, -0.5f}},
       {3},
       {1.5f, -1.5f, -0.2f}},
      {"FLOOR_DIV rounds toward minus infinity",
       Single(b::kFloorDiv, {{2}, {2}}, {2}),
       {{-7, 7}, {2, -2}},
       {2},
       {-4, -4},
       0},
      {"HARD_SWISH", Single(b::kHardSwish, {{5}}, {5}), {{-4, -1, 0, 1, 4}}, {5}, {0, -1.0f / 3, 0, 4.0f / 6, 4}},
      {"GELU exact", Single(b::kGelu, {{1}}, {1}), {{1}}, {1}, {gelu1}},
      {"GELU tanh form",
       Single(b::kGelu, {{1}}, {1}, OperatorOptions(opt::kGelu).Bool(0, true)),
       {{1}},
       {1},
       {gelu1_tanh}},
      {"L2_NORMALIZATION clamps the norm at 1e-6",
       Single(b::kL2Normalization, {{2, 2}}, {2, 2}),
       {{3e-8f, 0, 3, 4}},
       {2, 2},
       {0.03f, 0, 0.6f, 0.8f}},
      {"SOFTMAX without options has beta 0",
       Single(b::kSoftmax, {{3}}, {3}),
       {{1, 2, 3}},
       {3},
       {1.0f / 3, 1.0f / 3, 1.0f / 3}},
      {"ADD broadcasts six dimensions",
       Single(b::kAdd, {{2, 1, 2, 1, 2, 1}, {1, 2, 1, 2, 1, 2}}, {2, 2, 2, 2, 2, 2}),
       {Iota(8),
        [] {
          // b holds 0, 10, ..., 70, so each sum has a's element as ones digit and b's as tens
          // digit, as RankSixSum writes it.
          std::vector<float> v = Iota(8);
          for (float& x : v) x *= 10;
          return v;
        }()},
       {2, 2, 2, 2, 2, 2},
       RankSixSum(),
       0},
      {"MUL with fused RELU6",
       Single(b::kMul, {{3}, {3}}, {3}, OperatorOptions(opt::kMul).Byte(0, schema::kActRelu6)),
       {{-1, 2, 4}, {1, 2, 2}},
       {3},
       {0, 4, 6}},
      {"AVERAGE_POOL_2D counts only in-bounds elements",
       Single(b::kAveragePool2D, {{1, 3, 3, 1}}, {1, 2, 2, 1},
              OperatorOptions(opt::kPool2D).Byte(0, schema::kPaddingSame).Int(1, 2).Int(2, 2).Int(3, 2).Int(4, 2)),
       {Iota(9, 1)},
       {1, 2, 2, 1},
       {3, 4.5f, 7.5f, 9}},
      {"MAX_POOL_2D ignores padding",
       Single(b::kMaxPool2D, {{1, 3, 3, 1}}, {1, 2, 2, 1},
              OperatorOptions(opt::kPool2D).Byte(0, schema::kPaddingSame).Int(1, 2).Int(2, 2).Int(3, 2).Int(4, 2)),
       {Iota(9, -9)},
       {1, 2, 2, 1},
       {-5, -4, -2, -1}},
      {"CONV_2D SAME puts the extra pad at the bottom and right",
       Single(b::kConv2D, {{1, 4, 4, 1}}, {1, 2, 2, 1},
              OperatorOptions(opt::kConv2D).Byte(0, schema::kPaddingSame).Int(1, 2).Int(2, 2),
              [](ModelWriter& w) {
                // SAME with a 3x3 filter and stride 2 over 4x4 needs (2 - 1) * 2 + 3 - 4 = 1 pad
                // row and column, placed after the data, so windows start at 0 and 2: top-left
                // 1+2+3+5+6+7+9+10+11 = 54, top-right only columns 2 and 3, 45. Padding first
                // would make the top-left 1+2+5+6 = 14. The pool cases above split the same way:
                // averages divide by in-bounds counts 4, 2, 2, 1, and the max over negatives would
                // be 0 if pad cells counted.
                return std::vector<int>{w.AddConstant("f", {1, 3, 3, 1}, std::vector<float>(9, 1.0f)),
                                        w.AddConstant("bias", {1}, std::vector<float>{0.0f})};
              }),
       {Iota(16, 1)},
       {1, 2, 2, 1},
       {54, 45, 72, 54}},
      {"DEPTHWISE_CONV_2D takes the multiplier from the shapes",
       Single(b::kDepthwiseConv2D, {{1, 1, 1, 2}}, {1, 1, 1, 4},
              OperatorOptions(opt::kDepthwiseConv2D).Byte(0, schema::kPaddingValid).Int(1, 1).Int(2, 1).Int(3, 0),
              [](ModelWriter& w) {
                // Two input channels and a 4-channel filter give a multiplier of 2 although the
                // option at index 3 is 0; output channel k uses input channel k / 2, so 1*1, 1*10,
                // 2*100 and 2*1000 + 0.5.
                return std::vector<int>{w.AddConstant("f", {1, 1, 1, 4}, std::vector<float>{1, 10, 100, 1000}),
                                        w.AddConstant("bias", {4}, std::vector<float>{0, 0, 0, 0.5f})};
              }),
       {{1, 2}},
       {1, 1, 1, 4},
       {1, 10, 200, 2000.5f}},
      {"RESIZE_BILINEAR with half-pixel centers",
       Single(b::kResizeBilinear, {{1, 1, 2, 1}}, {1, 1, 4, 1}, OperatorOptions(opt::kResizeBilinear).Bool(3, true),
              indices({2}, {1, 4})),
       {{0, 1}},
       {1, 1, 4, 1},
       {0, 0.25f, 0.75f, 1}},
      {"BATCH_MATMUL broadcasts a rank-2 right operand",
       Single(b::kBatchMatMul, {{2, 1, 2}}, {2, 1, 1}, {}, constant({2, 1}, {5, 6})),
       {{1, 2, 3, 4}},
       {2, 1, 1},
       {17, 39}},
      {"STRIDED_SLICE reverses with a negative stride",
       Single(b::kStridedSlice, {{5}}, {5}, OperatorOptions(opt::kStridedSlice).Int(1, 1),
              [](ModelWriter& w) {
                // Begin -1 is index 4 and stride -1 walks toward the front; all five elements come
                // out although end is 0. Above, the half-pixel resize samples x = (j + 0.5) / 2 -
                // 0.5 clamped to [0, 1], so j = 1 gives 0.25 and j = 3 clamps to 1, and
                // BATCH_MATMUL gives 1*5 + 2*6 = 17 and 3*5 + 4*6 = 39.
                return std::vector<int>{w.AddConstant("begin", {1}, std::vector<int32_t>{-1}),
                                        w.AddConstant("end", {1}, std::vector<int32_t>{0}),
                                        w.AddConstant("strides", {1}, std::vector<int32_t>{-1})};
              }),
       {Iota(5)},
       {5},
       {4, 3, 2, 1, 0},
       0},
      {"RESHAPE infers the -1 dimension",
       Single(b::kReshape, {{2, 3, 2}}, {3, 4}, {}, indices({2}, {-1, 4})),
       {Iota(12)},
       {3, 4},
       Iota(12),
       0},
      {"SPLIT_V gives the remainder to -1",
       [](ModelWriter& w) {
         const int x = w.AddTensor("x", TensorType::kFloat32, {5});
         // -1 takes what the other sizes leave, 5 - 2 = 3, so a gets 0, 1, 2 and c gets 3, 4.
         const int sizes = w.AddConstant("sizes", {2}, std::vector<int32_t>{-1, 2});
         const int axis = w.AddConstant("axis", {}, std::vector<int32_t>{0});
         const int a = w.AddTensor("a", TensorType::kFloat32, {3});
         const int c = w.AddTensor("c", TensorType::kFloat32, {2});
         w.AddOperator(b::kSplitV, {x, sizes, axis}, {a, c}, OperatorOptions(opt::kSplitV).Int(0, 2));
         w.SetInputs({x});
         // c is listed first, so output 0, the only one checked, is c with dims {2}.
         w.SetOutputs({c, a});
       },
       {Iota(5)},
       {2},
       {3, 4},
       0},
      {"RANGE counts down with a negative delta",
       [](ModelWriter& w) {
         // Counting from 5 toward -1 by -2 yields 5, 3, 1 and stops before the limit.
         const int start = w.AddConstant("start", {}, std::vector<float>{5});
         const int limit = w.AddConstant("limit", {}, std::vector<float>{-1});
         const int delta = w.AddConstant("delta", {}, std::vector<float>{-2});
         const int r = w.AddTensor("r", TensorType::kFloat32, {3});
         const int zero = w.AddTensor("zero", TensorType::kFloat32, {3});
         const int y = w.AddTensor("y", TensorType::kFloat32, {3});
         w.AddOperator(b::kRange, {start, limit, delta}, {r});
         // Adding the fed zeros gives the graph an input while passing r through unchanged.
         w.AddOperator(b::kAdd, {r, zero}, {y});
         w.SetInputs({zero});
         w.SetOutputs({y});
       },
       {{0, 0, 0}},
       {3},
       {5, 3, 1},
       0},
      {"RFFT2D zero-pads each frame to the FFT length",
       [](ModelWriter& w) {
         // Each 3-sample frame is padded to 4 and 4 / 2 + 1 = 3 bins are kept: [1, 2, 3, 0] gives
         // 6, 1 - 2i - 3 = -2 - 2i with magnitude sqrt 8, and 1 - 2 + 3 = 2; the impulse [1, 0, 0,
         // 0] gives 1 in every bin.
         const int x = w.AddTensor("x", TensorType::kFloat32, {2, 1, 3});
         const int length = w.AddConstant("fft_length", {2}, std::vector<int32_t>{1, 4});
         const int spectrum = w.AddTensor("spectrum", TensorType::kComplex64, {2, 1, 3});
         const int y = w.AddTensor("y", TensorType::kFloat32, {2, 1, 3});
         w.AddOperator(b::kRfft2D, {x, length}, {spectrum});
         w.AddOperator(b::kComplexAbs, {spectrum}, {y});
         w.SetInputs({x});
         w.SetOutputs({y});
       },
       {{1, 2, 3, 1, 0, 0}},
       {2, 1, 3},
       {6, std::sqrt(8.0f), 2, 1, 1, 1},
       1e-5f},
      {"RFFT2D transforms both dimensions",
       [](ModelWriter& w) {
         // Over [[1, 2], [3, 4]] the sums are 10, (1-2)+(3-4) = -2, (1+2)-(3+4) = -4 and 1-2-3+4 =
         // 0; the last dimension keeps 2 / 2 + 1 = 2 bins.
         const int x = w.AddTensor("x", TensorType::kFloat32, {2, 2});
         const int length = w.AddConstant("fft_length", {2}, std::vector<int32_t>{2, 2});
         const int spectrum = w.AddTensor("spectrum", TensorType::kComplex64, {2, 2});
         const int y = w.AddTensor("y", TensorType::kFloat32, {2, 2});
         w.AddOperator(b::kRfft2D, {x, length}, {spectrum});
         w.AddOperator(b::kComplexAbs, {spectrum}, {y});
         w.SetInputs({x});
         w.SetOutputs({y});
       },
       {{1, 2, 3, 4}},
       {2, 2},
       {10, 2, 4, 0},
       1e-6f},
      {"DEQUANTIZE widens float16 exactly",
       [](ModelWriter& w) {
         // The halves are copied in host byte order as the float16 buffer. The fed zeros are -0.0
         // because x + (-0.0) is x for every x, -0.0 included, whereas +0.0 would turn a -0.0 into
         // +0.0.
         const std::vector<uint16_t> halves = {0x7bff, 0x0001, 0x8000, 0x7c00, 0x3555};
         std::vector<uint8_t> bytes(halves.size() * 2);
         std::memcpy(bytes.data(), halves.data(), bytes.size());
         const int h = w.AddTensor("h", TensorType::kFloat16, {5}, bytes);
         const int f = w.AddTensor("f", TensorType::kFloat32, {5});
         const int zero = w.AddTensor("zero", TensorType::kFloat32, {5});
         const int y = w.AddTensor("y", TensorType::kFloat32, {5});
         w.AddOperator(b::kDequantize, {h}, {f});
         w.AddOperator(b::kAdd, {f, zero}, {y});
         w.SetInputs({zero});
         w.SetOutputs({y});
       },
       {{-0.0f, -0.0f, -0.0f, -0.0f, -0.0f}},
       {5},
       {65504.0f, std::ldexp(1.0f, -24), -0.0f, INFINITY, 0.333251953125f},
       0},
  };
}

TEST(Operators, MatchTheirDefinitions) {
  // Each row gets a fresh writer; RunModel fills stage with the step that failed, printed on
  // failure.
  for (const OpCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    ModelWriter w;
    c.build(w);
    ScopedModel m;
    std::string stage;
    ASSERT_TRUE(RunModel(w, c.inputs, &m, &stage)) << stage;
    EXPECT_EQ(OutputDims(m.interpreter, 0), c.dims);
    const std::vector<float> actual = OutputFloats(m.interpreter, 0);
    // ASSERT returns from the whole test, so a size mismatch also skips every later row.
    ASSERT_EQ(actual.size(), c.expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      if (c.tolerance == 0) {
        // EXPECT_EQ treats -0.0 and 0.0 as equal; the sign check below tells them apart.
        EXPECT_EQ(actual[i], c.expected[i]) << "element " << i;
        EXPECT_EQ(std::signbit(actual[i]), std::signbit(c.expected[i])) << "element " << i;
      } else {
        EXPECT_NEAR(actual[i], c.expected[i], c.tolerance) << "element " << i;
      }
    }
  }
}

TEST(Operators, ShapeChainsOfStaticShapesAreResolvedAtAllocation) {
  // SHAPE -> STRIDED_SLICE -> PACK -> RESHAPE, the flatten converters emit.
  ModelWriter w;
  // SHAPE gives [2, 3, 4], the slice takes element 0 as the scalar 2, PACK with -1 makes [2, -1]
  // and RESHAPE infers 24 / 2 = 12. No invoke runs, so the dims must be known once allocation
  // ends.
  const int x = w.AddTensor("x", TensorType::kFloat32, {2, 3, 4});
  const int shape = w.AddTensor("shape", TensorType::kInt32, {3});
  const int batch = w.AddTensor("batch", TensorType::kInt32, {});
  const int packed = w.AddTensor("packed", TensorType::kInt32, {2});
  const int y = w.AddTensor("y", TensorType::kFloat32, {1, 24});
  w.AddOperator(b::kShape, {x}, {shape}, OperatorOptions(opt::kShape).Byte(0, static_cast<int8_t>(TensorType::kInt32)));
  w.AddOperator(b::kStridedSlice,
                {shape, w.AddConstant("b", {1}, std::vector<int32_t>{0}),
                 w.AddConstant("e", {1}, std::vector<int32_t>{1}), w.AddConstant("s", {1}, std::vector<int32_t>{1})},
                {batch}, OperatorOptions(opt::kStridedSlice).Int(4, 1));
  w.AddOperator(b::kPack, {batch, w.AddConstant("minus_one", {}, std::vector<int32_t>{-1})}, {packed},
                OperatorOptions(opt::kPack).Int(0, 2).Int(1, 0));
  w.AddOperator(b::kReshape, {x, packed}, {y});
  w.SetInputs({x});
  w.SetOutputs({y});
  ScopedModel m;
  ASSERT_TRUE(LoadAllocated(w, &m));
  EXPECT_EQ(OutputDims(m.interpreter, 0), (std::vector<int32_t>{2, 12}));
  // 2 * 12 floats of 4 bytes are 96, so the byte size follows the resolved shape, not the declared
  // {1, 24}.
  EXPECT_EQ(TfLiteTensorByteSize(TfLiteInterpreterGetOutputTensor(m.interpreter, 0)), 96u);
}

TEST(Operators, ShapesFromRunTimeValuesAreSetWhenTheGraphRuns) {
  ModelWriter w;
  // The shape is a graph input, so y's dims depend on values fed after allocation; the invoke must
  // set them to [3, 2]. The buffers are 6 floats of 24 bytes and 2 int32 of 8 bytes.
  const int x = w.AddTensor("x", TensorType::kFloat32, {6});
  const int shape = w.AddTensor("shape", TensorType::kInt32, {2});
  const int y = w.AddTensor("y", TensorType::kFloat32, {6});
  w.AddOperator(b::kReshape, {x, shape}, {y});
  w.SetInputs({x, shape});
  w.SetOutputs({y});
  ScopedModel m;
  ASSERT_TRUE(LoadAllocated(w, &m));
  const std::vector<float> values = Iota(6);
  const int32_t dims[2] = {3, 2};
  ASSERT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(m.interpreter, 0), values.data(), 24),
            kTfLiteOk);
  ASSERT_EQ(TfLiteTensorCopyFromBuffer(TfLiteInterpreterGetInputTensor(m.interpreter, 1), dims, 8), kTfLiteOk);
  ASSERT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
  EXPECT_EQ(OutputDims(m.interpreter, 0), (std::vector<int32_t>{3, 2}));
  EXPECT_EQ(OutputFloats(m.interpreter, 0), values);
}

TEST(Operators, IntegerDivisionByZeroFails) {
  ModelWriter w;
  // Both operands are constants and the graph has no inputs, so the division is evaluated and
  // refused during allocation; RunModel reports "allocate" and the message goes to the captured
  // stderr.
  const int a = w.AddConstant("a", {2}, std::vector<int32_t>{4, 5});
  const int d = w.AddConstant("d", {2}, std::vector<int32_t>{2, 0});
  const int q = w.AddTensor("q", TensorType::kInt32, {2});
  w.AddOperator(b::kDiv, {a, d}, {q});
  w.SetOutputs({q});
  ScopedModel m;
  std::string stage;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(RunModel(w, {}, &m, &stage));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stage, "allocate");
  EXPECT_NE(log.find("integer division by zero"), std::string::npos) << log;
}

// Found by fuzzing: sampling an image of width 0 read before its storage.
TEST(Operators, ResizingAnImageWithoutPixelsFails) {
  ModelWriter w;
  // The declared width is 0; the one fed input is empty, and refusal must come at allocation with
  // the logged message.
  const int x = w.AddTensor("x", TensorType::kFloat32, {1, 2, 0, 1});
  const int size = w.AddConstant("size", {2}, std::vector<int32_t>{2, 2});
  const int y = w.AddTensor("y", TensorType::kFloat32, {1, 2, 2, 1});
  w.AddOperator(b::kResizeBilinear, {x, size}, {y}, OperatorOptions(opt::kResizeBilinear));
  w.SetInputs({x});
  w.SetOutputs({y});
  ScopedModel m;
  std::string stage;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(RunModel(w, {{}}, &m, &stage));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(stage, "allocate");
  EXPECT_NE(log.find("input image has no pixels"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::tflite::testing
