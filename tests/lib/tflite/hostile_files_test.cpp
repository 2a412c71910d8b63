// Truncated, corrupted and hostile files are refused or fail cleanly; they
// never crash the reader or make it read out of bounds.
#include <gtest/gtest.h>

#include <flatbuffers/flatbuffers.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>

#include "lib/tflite/src/memory_limits.h"
#include "tests/lib/tflite/test_support.h"
#include "tests/support/checkout_files.h"

namespace corvane::tflite::testing {
namespace {

// Loads, allocates and runs whatever survives, with zeroed inputs.
void Exercise(const std::string& path) {
  // Return values of the copies and of Invoke are ignored: for a hostile file, the only
  // requirement here is that nothing crashes.
  ScopedModel m;
  Load(path, &m);
  // Stops quietly when the file is refused at load, at interpreter creation or at allocation.
  if (m.interpreter == nullptr || TfLiteInterpreterAllocateTensors(m.interpreter) != kTfLiteOk) return;
  for (int i = 0; i < TfLiteInterpreterGetInputTensorCount(m.interpreter); ++i) {
    TfLiteTensor* t = TfLiteInterpreterGetInputTensor(m.interpreter, i);
    // The zero buffer has exactly the tensor's byte size, since copies of any other size are
    // refused.
    std::vector<uint8_t> zeros(TfLiteTensorByteSize(t));
    TfLiteTensorCopyFromBuffer(t, zeros.data(), zeros.size());
  }
  TfLiteInterpreterInvoke(m.interpreter);
}

// Stderr is captured for each test in SetUp. TearDown reads and discards it, which also ends the
// capture, so expected refusal messages do not reach the test log.
class HostileFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();  // the refusals are expected
  }
  void TearDown() override { ::testing::internal::GetCapturedStderr(); }

  // A temporary directory for the test; each test rewrites the same file names in it round after
  // round.
  ScopedTempDir dir_;
};

// Every output's bytes after a run with fixed inputs, or nothing when the
// file is refused as a model.
std::optional<std::vector<std::vector<uint8_t>>> RunOutputs(const std::string& path) {
  ScopedModel m;
  Load(path, &m);
  // A null model means the file was refused as a model, which returns nullopt. A model that loads
  // but yields no interpreter counts as a failure and returns an empty vector, which is distinct
  // from nullopt.
  if (m.model == nullptr) return std::nullopt;
  std::vector<std::vector<uint8_t>> outputs;
  EXPECT_NE(m.interpreter, nullptr);
  if (m.interpreter == nullptr) return outputs;
  EXPECT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
  for (int i = 0; i < TfLiteInterpreterGetInputTensorCount(m.interpreter); ++i) {
    TfLiteTensor* t = TfLiteInterpreterGetInputTensor(m.interpreter, i);
    std::vector<uint8_t> bytes(TfLiteTensorByteSize(t));
    if (TfLiteTensorType(t) == kTfLiteFloat32) {
      for (std::size_t k = 0; k < bytes.size() / 4; ++k) {
        // Float inputs cycle through -1.0 to 1.0 in steps of 0.25; for example k = 0 gives -1.0, k
        // = 4 gives 0.0, k = 8 gives 1.0, and k = 9 starts over. Inputs of other types stay zero.
        const float value = 0.25f * static_cast<float>(k % 9) - 1.0f;
        std::memcpy(bytes.data() + 4 * k, &value, 4);
      }
    }
    EXPECT_EQ(TfLiteTensorCopyFromBuffer(t, bytes.data(), bytes.size()), kTfLiteOk);
  }
  EXPECT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
  for (int i = 0; i < TfLiteInterpreterGetOutputTensorCount(m.interpreter); ++i) {
    const TfLiteTensor* t = TfLiteInterpreterGetOutputTensor(m.interpreter, i);
    std::vector<uint8_t> bytes(TfLiteTensorByteSize(t));
    EXPECT_EQ(TfLiteTensorCopyToBuffer(t, bytes.data(), bytes.size()), kTfLiteOk);
    outputs.push_back(std::move(bytes));
  }
  return outputs;
}

// Fields the interpreter never reads, each holding the object that ends a
// file (a FlatBuffer is built back to front: the first object lies last).
enum class Tail { kSignatureKey, kMetadataName, kOperatorIntermediates, kSecondOptions };

// RELU of a constant, ending with the given object, with no padding after it.
std::vector<uint8_t> ReluModelEndingWith(Tail tail) {
  namespace fb = flatbuffers;
  namespace s = schema;
  // The builder writes back to front, so the tail object created in the switch, before anything
  // else, ends up as the last bytes of the finished file.
  fb::FlatBufferBuilder b;
  fb::Offset<fb::String> signature_key, metadata_name;
  fb::Offset<fb::Vector<int32_t>> intermediates;
  fb::Offset<fb::Table> options_2;
  switch (tail) {
    case Tail::kSignatureKey: signature_key = b.CreateString("serving_default"); break;
    case Tail::kMetadataName: metadata_name = b.CreateString("min_runtime_ver"); break;
    case Tail::kOperatorIntermediates: intermediates = b.CreateVector(std::vector<int32_t>{}); break;
    case Tail::kSecondOptions: options_2 = fb::Offset<fb::Table>(b.EndTable(b.StartTable())); break;
  }
  const std::vector<float> values = {-1.5f, 0.0f, 2.25f};
  // 12 bytes are the three floats of values.
  const auto data = b.CreateVector(reinterpret_cast<const uint8_t*>(values.data()), 12);
  // Buffer 0 is an empty table that holds no data; the constant's bytes go in buffer 1.
  fb::uoffset_t start = b.StartTable();
  const auto sentinel = fb::Offset<fb::Table>(b.EndTable(start));
  start = b.StartTable();
  b.AddOffset(s::buffer::kData, data);
  const auto constant = fb::Offset<fb::Table>(b.EndTable(start));
  const auto buffers = b.CreateVector(std::vector<fb::Offset<fb::Table>>{sentinel, constant});

  std::vector<fb::Offset<fb::Table>> tensors;
  // Tensor 0, the RELU input, uses buffer 1 and so holds the constant; tensor 1, the output, uses
  // buffer 0 and has no data. Both have shape [3].
  for (uint32_t buffer : {1u, 0u}) {
    const auto shape = b.CreateVector(std::vector<int32_t>{3});
    start = b.StartTable();
    b.AddOffset(s::tensor::kShape, shape);
    b.AddElement<uint32_t>(s::tensor::kBuffer, buffer, 0);
    tensors.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }
  const auto tensor_vector = b.CreateVector(tensors);
  const auto op_inputs = b.CreateVector(std::vector<int32_t>{0});
  const auto op_outputs = b.CreateVector(std::vector<int32_t>{1});
  start = b.StartTable();
  b.AddOffset(s::op::kInputs, op_inputs);
  b.AddOffset(s::op::kOutputs, op_outputs);
  b.AddOffset(s::op::kIntermediates, intermediates);
  // The options type byte is written only when a second options table exists. AddOffset leaves out
  // null offsets, so each field whose tail was not chosen is simply absent.
  if (!options_2.IsNull()) b.AddElement<uint8_t>(s::op::kBuiltinOptions2Type, 1, 0);
  b.AddOffset(s::op::kBuiltinOptions2, options_2);
  const std::vector<fb::Offset<fb::Table>> operators = {fb::Offset<fb::Table>(b.EndTable(start))};
  const auto operator_vector = b.CreateVector(operators);
  const auto outputs = b.CreateVector(std::vector<int32_t>{1});
  // The subgraph has no inputs, because RELU reads the constant, and its one output is tensor 1.
  const auto inputs = b.CreateVector(std::vector<int32_t>{});
  start = b.StartTable();
  b.AddOffset(s::subgraph::kTensors, tensor_vector);
  b.AddOffset(s::subgraph::kInputs, inputs);
  b.AddOffset(s::subgraph::kOutputs, outputs);
  b.AddOffset(s::subgraph::kOperators, operator_vector);
  const std::vector<fb::Offset<fb::Table>> subgraphs = {fb::Offset<fb::Table>(b.EndTable(start))};
  const auto subgraph_vector = b.CreateVector(subgraphs);

  start = b.StartTable();
  // Both the deprecated int8 code field and the int32 code field name RELU.
  b.AddElement<int8_t>(s::operator_code::kDeprecatedBuiltinCode, s::builtin::kRelu, 0);
  b.AddElement<int32_t>(s::operator_code::kBuiltinCode, s::builtin::kRelu, 0);
  const std::vector<fb::Offset<fb::Table>> codes = {fb::Offset<fb::Table>(b.EndTable(start))};
  const auto code_vector = b.CreateVector(codes);

  fb::Offset<fb::Vector<fb::Offset<fb::Table>>> metadata, signatures;
  if (!metadata_name.IsNull()) {
    start = b.StartTable();
    b.AddOffset(s::metadata::kName, metadata_name);
    metadata = b.CreateVector(std::vector<fb::Offset<fb::Table>>{fb::Offset<fb::Table>(b.EndTable(start))});
  }
  if (!signature_key.IsNull()) {
    const auto output_name = b.CreateString("y");
    start = b.StartTable();
    b.AddOffset(s::tensor_map::kName, output_name);
    // The signature maps the output name "y" to tensor 1.
    b.AddElement<uint32_t>(s::tensor_map::kTensorIndex, 1, 0);
    const auto output_map =
        b.CreateVector(std::vector<fb::Offset<fb::Table>>{fb::Offset<fb::Table>(b.EndTable(start))});
    const auto no_inputs = b.CreateVector(std::vector<fb::Offset<fb::Table>>{});
    start = b.StartTable();
    b.AddOffset(s::signature_def::kInputs, no_inputs);
    b.AddOffset(s::signature_def::kOutputs, output_map);
    b.AddOffset(s::signature_def::kSignatureKey, signature_key);
    signatures = b.CreateVector(std::vector<fb::Offset<fb::Table>>{fb::Offset<fb::Table>(b.EndTable(start))});
  }
  start = b.StartTable();
  b.AddElement<uint32_t>(s::model::kVersion, 3, 0);
  b.AddOffset(s::model::kOperatorCodes, code_vector);
  b.AddOffset(s::model::kSubgraphs, subgraph_vector);
  b.AddOffset(s::model::kBuffers, buffers);
  b.AddOffset(s::model::kMetadata, metadata);
  b.AddOffset(s::model::kSignatureDefs, signatures);
  // The model is marked version 3, the version the reader accepts. Finish puts the root offset and
  // the file identifier at the front of the buffer.
  b.Finish(fb::Offset<fb::Table>(b.EndTable(start)), s::kFileIdentifier);
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// Cuts the file shorter one byte at a time, from some bytes past its end:
// until a prefix cuts into the model, it loads and runs as the whole file
// does; from then on it is refused. The samples' last bytes belong to the
// model (the real runtime refuses each shorter prefix, and takes bytes past
// the end).
TEST_F(HostileFiles, EveryTruncationIsRefused) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const char* sample : {"binary_elementwise", "converter_style", "legacy_opcode_fields"}) {
    files.emplace_back(sample, ReadFileBytes(ReferenceFile("samples/" + std::string(sample) + ".tflite")));
  }
  const std::pair<Tail, const char*> tails[] = {{Tail::kSignatureKey, "a signature key"},
                                                {Tail::kMetadataName, "a metadata name"},
                                                {Tail::kOperatorIntermediates, "operator intermediates"},
                                                {Tail::kSecondOptions, "a second options table"}};
  for (const auto& [tail, what] : tails) {
    files.emplace_back(std::string("a model ending with ") + what, ReluModelEndingWith(tail));
  }
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = dir_.file("model.tflite");
    WriteFileBytes(path, bytes);
    const auto whole = RunOutputs(path);
    ASSERT_TRUE(whole.has_value() && !whole->empty());
    std::vector<uint8_t> longer = bytes;
    // 24 filler bytes of 0xa5 go past the model's end, so prefixes longer than the model are
    // tested too.
    longer.resize(bytes.size() + 24, 0xa5);
    WriteFileBytes(path, longer);
    // n runs from longer.size() down to 0 inclusive. Prefixes at least bytes.size() long hold the
    // whole model and must give the same output bytes; every shorter prefix must be refused as a
    // model.
    for (std::size_t n = longer.size() + 1; n-- > 0;) {
      // truncate shortens the file on disk in place, so each round needs no rewrite.
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(n)), 0);
      const auto outputs = RunOutputs(path);
      if (n < bytes.size()) {
        ASSERT_FALSE(outputs.has_value()) << "a prefix of " << n << " of " << bytes.size() << " bytes loads";
      } else {
        ASSERT_EQ(outputs, whole) << n;
      }
    }
  }
}

TEST(HostileFileLimits, TensorsBeyondTheInterpreterBoundFailAllocation) {
  // audio_frontend.tflite with one intermediate tensor of 520 MiB.
  const std::string path =
      corvane::testing::CheckoutFile("tests/lib/tflite/fixtures/intermediate-tensor-over-half-a-gibibyte.tflite");
  // The current limits are saved so they can be restored once the check is done.
  const std::size_t tensor = detail::MaxTensorBytes();
  const std::size_t interpreter = detail::MaxInterpreterBytes();
  // 128 MiB per tensor and 256 MiB for the interpreter; 256 << 20 is the 268435456 in the expected
  // message. The 520 MiB tensor exceeds both limits.
  detail::SetMemoryLimits(std::size_t{128} << 20, std::size_t{256} << 20);
  ScopedModel m;
  Load(path, &m);
  ASSERT_NE(m.interpreter, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteError);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The limits are restored before err is checked, so a failing check does not leave the lowered
  // limits in place.
  detail::SetMemoryLimits(tensor, interpreter);
  EXPECT_NE(err.find("beyond 268435456 bytes"), std::string::npos) << err;
}

TEST_F(HostileFiles, CorruptedBytesNeverCrash) {
  // The fixed seed makes every run apply the same corruptions, so a crash can be reproduced.
  std::mt19937 random(1234);
  for (const char* sample : {"conv2d", "slice_strided_slice", "gather_embedding", "shape_fill_range",
                             "rfft2d_complex_abs", "converter_style"}) {
    const std::vector<uint8_t> original = ReadFileBytes(ReferenceFile("samples/" + std::string(sample) + ".tflite"));
    for (int round = 0; round < 100; ++round) {
      std::vector<uint8_t> bytes = original;
      // Each round makes one to four single-byte edits, at positions drawn uniformly over the
      // file.
      const int edits = 1 + static_cast<int>(random() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = random() % bytes.size();
        // Small offsets and extreme values are the likeliest to slip through.
        const uint32_t kinds[] = {0x00, 0xff, 0x7f, 0x80, static_cast<uint32_t>(random() & 0xff)};
        // Each edit writes one of five values: 0x00, 0xff, 0x7f, 0x80 or a random byte.
        bytes[at] = static_cast<uint8_t>(kinds[random() % 5]);
      }
      const std::string path = dir_.file("corrupt.tflite");
      WriteFileBytes(path, bytes);
      Exercise(path);
    }
  }
}

TEST_F(HostileFiles, HugeShapesAreRefusedBeforeAllocation) {
  ModelWriter w;
  // 65536 x 65536 x 16 floats come to 2^38 bytes (256 GiB) per tensor. The shape is fixed in the
  // file, so it is refused at the "create" stage that RunModel reports.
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
  // FILL of [1 << 20, 1 << 20] has 2^40 floats. That shape exists only once FILL is prepared from
  // the dims constant, so the refusal comes at "allocate" rather than at creation.
  const int dims = w.AddConstant("dims", {2}, std::vector<int32_t>{1 << 20, 1 << 20});
  // {} makes value a scalar, fed with the single 1.0f below.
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

TEST_F(HostileFiles, TensorsWrittenTwiceInPlaceOrAfterBeingReadAreRefused) {
  for (const char* flow : {"in place", "two producers", "read before written"}) {
    SCOPED_TRACE(flow);
    const std::string_view kind = flow;
    ModelWriter w;
    const int x = w.AddTensor("x", TensorType::kFloat32, {4});
    const int y = w.AddTensor("y", TensorType::kFloat32, {4});
    if (kind == "in place") {
      // RESHAPE writes its result back into its own input x.
      w.AddOperator(schema::builtin::kReshape, {x, w.AddConstant("s", {1}, std::vector<int32_t>{4})}, {x});
    } else if (kind == "two producers") {
      w.AddOperator(schema::builtin::kRelu, {x}, {y});
      // RELU and TANH both write y, so y has two producers.
      w.AddOperator(schema::builtin::kTanh, {x}, {y});
    } else {
      // The later producer gives t another shape than the one it is read with.
      const int t = w.AddTensor("t", TensorType::kFloat32, {4});
      w.AddOperator(schema::builtin::kAdd, {x, t}, {y});
      w.AddOperator(schema::builtin::kSum, {x, w.AddConstant("axis", {1}, std::vector<int32_t>{0})}, {t});
    }
    w.SetInputs({x});
    w.SetOutputs({y});
    ScopedModel m;
    std::string stage;
    EXPECT_FALSE(RunModel(w, {{1, 2, 3, 4}}, &m, &stage));
    // All three flows are refused when the interpreter is created.
    EXPECT_EQ(stage, "create");
  }
}

TEST_F(HostileFiles, EmptyTensorsRunWithoutTouchingMemory) {
  ModelWriter w;
  // Concatenating along axis 1 (the Int(0, 1) option) gives [0, 6], and summing over axis 1 gives
  // [0]. Each tensor holds no elements.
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
  // The empty input vectors match the 0-byte sizes of a and c.
  ASSERT_TRUE(RunModel(w, {{}, {}}, &m, &stage)) << stage;
  EXPECT_EQ(OutputDims(m.interpreter, 0), std::vector<int32_t>{0});
}

// A model whose one constant tensor (and graph output) keeps its data after
// the FlatBuffer, at absolute file offset `offset`, as files over 2 GB do.
std::vector<uint8_t> ModelWithOffsetBuffer(uint64_t offset, uint64_t size, const std::vector<float>& appended) {
  namespace fb = flatbuffers;
  namespace s = schema;
  fb::FlatBufferBuilder b;
  // Buffer 0 is an empty table; buffer 1 stores an offset and a size in place of inline data.
  const fb::uoffset_t empty = b.StartTable();
  const auto sentinel = fb::Offset<fb::Table>(b.EndTable(empty));
  fb::uoffset_t start = b.StartTable();
  b.AddElement<uint64_t>(s::buffer::kOffset, offset, 0);
  b.AddElement<uint64_t>(s::buffer::kSize, size, 0);
  const auto outside = fb::Offset<fb::Table>(b.EndTable(start));
  const auto shape = b.CreateVector(std::vector<int32_t>{static_cast<int32_t>(appended.size())});
  const auto name = b.CreateString("outside");
  start = b.StartTable();
  b.AddOffset(s::tensor::kShape, shape);
  b.AddElement<uint32_t>(s::tensor::kBuffer, 1, 0);
  b.AddOffset(s::tensor::kName, name);
  const std::vector<fb::Offset<fb::Table>> tensors = {fb::Offset<fb::Table>(b.EndTable(start))};
  const auto tensor_vector = b.CreateVector(tensors);
  // The graph has no inputs or operators: the constant tensor 0 is the output directly.
  const auto outputs = b.CreateVector(std::vector<int32_t>{0});
  start = b.StartTable();
  b.AddOffset(s::subgraph::kTensors, tensor_vector);
  b.AddOffset(s::subgraph::kOutputs, outputs);
  const std::vector<fb::Offset<fb::Table>> subgraphs = {fb::Offset<fb::Table>(b.EndTable(start))};
  const auto subgraph_vector = b.CreateVector(subgraphs);
  const auto buffers = b.CreateVector(std::vector<fb::Offset<fb::Table>>{sentinel, outside});
  start = b.StartTable();
  b.AddElement<uint32_t>(s::model::kVersion, 3, 0);
  b.AddOffset(s::model::kSubgraphs, subgraph_vector);
  b.AddOffset(s::model::kBuffers, buffers);
  b.Finish(fb::Offset<fb::Table>(b.EndTable(start)), s::kFileIdentifier);
  std::vector<uint8_t> file(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  // Pads the file to the next multiple of 16, adding a full 16 bytes when it is already aligned:
  // 100 becomes 112, and 112 becomes 128. The floats follow at that padded size.
  file.resize(file.size() + 16 - file.size() % 16, 0);
  const auto* p = reinterpret_cast<const uint8_t*>(appended.data());
  file.insert(file.end(), p, p + appended.size() * sizeof(float));
  return file;
}

TEST_F(HostileFiles, BuffersOutsideTheFlatBufferAreReadOnlyWithinTheFile) {
  const std::vector<float> values = {1.5f, -2.0f, 3.25f};
  // A nonzero offset such as 2 writes the same fields as any other nonzero offset, so the layout,
  // and hence the size, is the same. Taking away the 12 appended bytes gives the offset where the
  // floats begin.
  const std::size_t flatbuffer_size = ModelWithOffsetBuffer(2, 12, values).size() - 12;
  struct Case {
    uint64_t offset, size;
    bool loads;
  };
  // Cases: the exact offset loads. Four bytes later runs 4 bytes past the file's end. An offset
  // near 2^64, or a size of all ones, overflows offset plus size. Only the first case may load.
  for (const Case& c : {Case{flatbuffer_size, 12, true}, Case{flatbuffer_size + 4, 12, false},
                        Case{~uint64_t{0} - 4, 12, false}, Case{flatbuffer_size, ~uint64_t{0}, false}}) {
    SCOPED_TRACE(c.offset);
    const std::string path = dir_.file("outside.tflite");
    WriteFileBytes(path, ModelWithOffsetBuffer(c.offset, c.size, values));
    ScopedModel m;
    Load(path, &m);
    ASSERT_EQ(m.model != nullptr, c.loads);
    if (!c.loads) continue;
    ASSERT_NE(m.interpreter, nullptr);
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
    // The output is the constant itself, read from the bytes after the FlatBuffer.
    EXPECT_EQ(OutputFloats(m.interpreter, 0), values);
  }
}

}  // namespace
}  // namespace corvane::tflite::testing
