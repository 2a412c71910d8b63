// The subset of the .tflite FlatBuffers schema (version 3, identifier
// "TFL3") that the reader and the writer use: field ids, enum values and
// the builtin operator and options codes.
#pragma once

#include <cstdint>

namespace corvane::tflite::schema {

// The four characters a FlatBuffers file stores at bytes 4 to 7, right after the root table
// offset; the terminating null is not among them.
inline constexpr const char* kFileIdentifier = "TFL3";
// The schema version these field ids and codes follow; a Model records its own version in the
// field at model::kVersion.
inline constexpr uint32_t kSchemaVersion = 3;

// A field with id n has its offset at vtable byte 4 + 2n.
constexpr uint16_t Field(int id) { return static_cast<uint16_t>(4 + 2 * id); }

namespace model {
// Byte offsets into a table's vtable, whose first two uint16 entries hold the vtable and table
// sizes: kVersion is 4, kBuffers is 4+2*4 = 12, and kSignatureDefs is 18. An entry of 0, or one
// past the vtable's end, means the field is absent and takes its default.
inline constexpr uint16_t kVersion = Field(0);
inline constexpr uint16_t kOperatorCodes = Field(1);
inline constexpr uint16_t kSubgraphs = Field(2);
inline constexpr uint16_t kDescription = Field(3);
inline constexpr uint16_t kBuffers = Field(4);
inline constexpr uint16_t kMetadataBuffer = Field(5);
inline constexpr uint16_t kMetadata = Field(6);
inline constexpr uint16_t kSignatureDefs = Field(7);
}  // namespace model

namespace metadata {
// kBuffer is an index into the model's buffers vector, not a byte offset.
inline constexpr uint16_t kName = Field(0);
inline constexpr uint16_t kBuffer = Field(1);
}  // namespace metadata

namespace signature_def {
// kDeprecatedTag keeps its id so that kSubgraphIndex stays Field(4) = 12; the ids of files already
// written cannot shift.
inline constexpr uint16_t kInputs = Field(0);
inline constexpr uint16_t kOutputs = Field(1);
inline constexpr uint16_t kSignatureKey = Field(2);
inline constexpr uint16_t kDeprecatedTag = Field(3);
inline constexpr uint16_t kSubgraphIndex = Field(4);
}  // namespace signature_def

namespace tensor_map {
// kTensorIndex indexes the tensors of the subgraph that the signature names.
inline constexpr uint16_t kName = Field(0);
inline constexpr uint16_t kTensorIndex = Field(1);
}  // namespace tensor_map

namespace operator_code {
// The deprecated code is a byte and holds codes up to 127; a larger code is written there as
// builtin::kPlaceholderForGreaterOpCodes, with the real value in kBuiltinCode at Field(3) = 10.
inline constexpr uint16_t kDeprecatedBuiltinCode = Field(0);
inline constexpr uint16_t kCustomCode = Field(1);
inline constexpr uint16_t kVersion = Field(2);
inline constexpr uint16_t kBuiltinCode = Field(3);
}  // namespace operator_code

namespace subgraph {
// kInputs and kOutputs hold indices into this subgraph's kTensors vector.
inline constexpr uint16_t kTensors = Field(0);
inline constexpr uint16_t kInputs = Field(1);
inline constexpr uint16_t kOutputs = Field(2);
inline constexpr uint16_t kOperators = Field(3);
inline constexpr uint16_t kName = Field(4);
inline constexpr uint16_t kDebugMetadataIndex = Field(5);
}  // namespace subgraph

namespace tensor {
// kBuffer indexes the model's buffers, where entry 0 is the empty buffer by schema convention;
// kShapeSignature repeats kShape with -1 for a dimension that is not known until run time.
inline constexpr uint16_t kShape = Field(0);
inline constexpr uint16_t kType = Field(1);
inline constexpr uint16_t kBuffer = Field(2);
inline constexpr uint16_t kName = Field(3);
inline constexpr uint16_t kQuantization = Field(4);
inline constexpr uint16_t kIsVariable = Field(5);
inline constexpr uint16_t kSparsity = Field(6);
inline constexpr uint16_t kShapeSignature = Field(7);
inline constexpr uint16_t kHasRank = Field(8);
inline constexpr uint16_t kVariantTensors = Field(9);
inline constexpr uint16_t kExternalBuffer = Field(10);
}  // namespace tensor

namespace buffer {
// When kData is empty, kOffset and kSize can place the bytes elsewhere in the file, outside the
// FlatBuffer.
inline constexpr uint16_t kData = Field(0);
inline constexpr uint16_t kOffset = Field(1);
inline constexpr uint16_t kSize = Field(2);
}  // namespace buffer

namespace quantization {
// Affine quantization: real = scale * (q - zero_point), with one scale and zero point per slice
// along kQuantizedDimension when the vectors hold more than one entry.
inline constexpr uint16_t kMin = Field(0);
inline constexpr uint16_t kMax = Field(1);
inline constexpr uint16_t kScale = Field(2);
inline constexpr uint16_t kZeroPoint = Field(3);
inline constexpr uint16_t kDetailsType = Field(4);
inline constexpr uint16_t kDetails = Field(5);
inline constexpr uint16_t kQuantizedDimension = Field(6);
}  // namespace quantization

namespace op {
// kOpcodeIndex indexes the model's operator codes, not the builtin:: values. A union takes two
// ids, its type before its value: kBuiltinOptionsType is Field(3) = 10 and kBuiltinOptions is
// Field(4) = 12.
inline constexpr uint16_t kOpcodeIndex = Field(0);
inline constexpr uint16_t kInputs = Field(1);
inline constexpr uint16_t kOutputs = Field(2);
inline constexpr uint16_t kBuiltinOptionsType = Field(3);
inline constexpr uint16_t kBuiltinOptions = Field(4);
inline constexpr uint16_t kCustomOptions = Field(5);
inline constexpr uint16_t kCustomOptionsFormat = Field(6);
inline constexpr uint16_t kMutatingVariableInputs = Field(7);
inline constexpr uint16_t kIntermediates = Field(8);
inline constexpr uint16_t kLargeCustomOptionsOffset = Field(9);
inline constexpr uint16_t kLargeCustomOptionsSize = Field(10);
inline constexpr uint16_t kBuiltinOptions2Type = Field(11);
inline constexpr uint16_t kBuiltinOptions2 = Field(12);
inline constexpr uint16_t kDebugMetadataIndex = Field(13);
}  // namespace op

// TensorType as stored in the file (not the C API's TfLiteType).
enum class TensorType : int8_t {
  // The same element types as TfLiteType under other numbers, e.g. kFloat16 is 1 here and 10 in
  // TfLiteType, so converting needs a table, not a cast.
  kFloat32 = 0,
  kFloat16 = 1,
  kInt32 = 2,
  kUInt8 = 3,
  kInt64 = 4,
  kString = 5,
  kBool = 6,
  kInt16 = 7,
  kComplex64 = 8,
  kInt8 = 9,
  kFloat64 = 10,
};

// The fused activation that options tables store as a byte.
enum Activation : int8_t {
  kActNone = 0,
  kActRelu = 1,
  kActReluN1To1 = 2,
  kActRelu6 = 3,
  kActTanh = 4,
  kActSignBit = 5
};
// kPaddingSame pads so that the output size is ceil(input / stride); kPaddingValid does not pad.
enum Padding : int8_t { kPaddingSame = 0, kPaddingValid = 1 };

// BuiltinOperator codes.
namespace builtin {
// Gaps between the values are operators this subset does not name; each value is fixed by the file
// format.
inline constexpr int32_t kAdd = 0;
inline constexpr int32_t kAveragePool2D = 1;
inline constexpr int32_t kConcatenation = 2;
inline constexpr int32_t kConv2D = 3;
inline constexpr int32_t kDepthwiseConv2D = 4;
inline constexpr int32_t kDepthToSpace = 5;
inline constexpr int32_t kDequantize = 6;
inline constexpr int32_t kEmbeddingLookup = 7;
inline constexpr int32_t kFloor = 8;
inline constexpr int32_t kFullyConnected = 9;
inline constexpr int32_t kL2Normalization = 11;
inline constexpr int32_t kLogistic = 14;
inline constexpr int32_t kLstm = 16;
inline constexpr int32_t kMaxPool2D = 17;
inline constexpr int32_t kMul = 18;
inline constexpr int32_t kRelu = 19;
inline constexpr int32_t kReluN1To1 = 20;
inline constexpr int32_t kRelu6 = 21;
inline constexpr int32_t kReshape = 22;
inline constexpr int32_t kResizeBilinear = 23;
inline constexpr int32_t kSoftmax = 25;
inline constexpr int32_t kTanh = 28;
// An operator that is not among the builtins; the operator code's kCustomCode string names it.
inline constexpr int32_t kCustom = 32;
inline constexpr int32_t kPad = 34;
inline constexpr int32_t kGather = 36;
inline constexpr int32_t kTranspose = 39;
inline constexpr int32_t kMean = 40;
inline constexpr int32_t kSub = 41;
inline constexpr int32_t kDiv = 42;
inline constexpr int32_t kSqueeze = 43;
inline constexpr int32_t kStridedSlice = 45;
inline constexpr int32_t kExp = 47;
inline constexpr int32_t kSplit = 49;
inline constexpr int32_t kLogSoftmax = 50;
inline constexpr int32_t kCast = 53;
inline constexpr int32_t kPrelu = 54;
inline constexpr int32_t kMaximum = 55;
inline constexpr int32_t kArgMax = 56;
inline constexpr int32_t kMinimum = 57;
inline constexpr int32_t kLess = 58;
inline constexpr int32_t kNeg = 59;
inline constexpr int32_t kPadV2 = 60;
inline constexpr int32_t kGreater = 61;
inline constexpr int32_t kGreaterEqual = 62;
inline constexpr int32_t kLessEqual = 63;
inline constexpr int32_t kSlice = 65;
inline constexpr int32_t kSin = 66;
inline constexpr int32_t kTile = 69;
inline constexpr int32_t kExpandDims = 70;
inline constexpr int32_t kEqual = 71;
inline constexpr int32_t kNotEqual = 72;
inline constexpr int32_t kLog = 73;
inline constexpr int32_t kSum = 74;
inline constexpr int32_t kSqrt = 75;
inline constexpr int32_t kRsqrt = 76;
inline constexpr int32_t kShape = 77;
inline constexpr int32_t kPow = 78;
inline constexpr int32_t kArgMin = 79;
inline constexpr int32_t kReduceProd = 81;
inline constexpr int32_t kReduceMax = 82;
inline constexpr int32_t kPack = 83;
inline constexpr int32_t kUnpack = 88;
inline constexpr int32_t kReduceMin = 89;
inline constexpr int32_t kFloorDiv = 90;
inline constexpr int32_t kSquare = 92;
inline constexpr int32_t kZerosLike = 93;
inline constexpr int32_t kFill = 94;
inline constexpr int32_t kFloorMod = 95;
inline constexpr int32_t kRange = 96;
inline constexpr int32_t kLeakyRelu = 98;
inline constexpr int32_t kSquaredDifference = 99;
inline constexpr int32_t kAbs = 101;
inline constexpr int32_t kSplitV = 102;
inline constexpr int32_t kCeil = 104;
inline constexpr int32_t kCos = 108;
inline constexpr int32_t kElu = 111;
inline constexpr int32_t kQuantize = 114;
inline constexpr int32_t kRound = 116;
inline constexpr int32_t kHardSwish = 117;
inline constexpr int32_t kSelectV2 = 123;
inline constexpr int32_t kBatchMatMul = 126;
// The value a deprecated byte code holds when the real code is larger than 127.
inline constexpr int32_t kPlaceholderForGreaterOpCodes = 127;
inline constexpr int32_t kBroadcastTo = 130;
inline constexpr int32_t kRfft2D = 131;
inline constexpr int32_t kComplexAbs = 135;
inline constexpr int32_t kGelu = 150;
inline constexpr int32_t kLargestKnown = 209;
}  // namespace builtin

// BuiltinOptions union member ids (Operator.builtin_options_type).
namespace options {
// Member indices of the BuiltinOptions union, with kNone for no options table. Several operators
// share one table: kPool2D serves both kAveragePool2D and kMaxPool2D, and kReducer serves kMean,
// kSum, kReduceProd, kReduceMax and kReduceMin.
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kConv2D = 1;
inline constexpr uint8_t kDepthwiseConv2D = 2;
inline constexpr uint8_t kPool2D = 5;
inline constexpr uint8_t kFullyConnected = 8;
inline constexpr uint8_t kSoftmax = 9;
inline constexpr uint8_t kConcatenation = 10;
inline constexpr uint8_t kAdd = 11;
inline constexpr uint8_t kL2Norm = 12;
inline constexpr uint8_t kResizeBilinear = 15;
inline constexpr uint8_t kReshape = 17;
inline constexpr uint8_t kMul = 21;
inline constexpr uint8_t kPad = 22;
inline constexpr uint8_t kGather = 23;
inline constexpr uint8_t kTranspose = 26;
inline constexpr uint8_t kReducer = 27;
inline constexpr uint8_t kSub = 28;
inline constexpr uint8_t kDiv = 29;
inline constexpr uint8_t kSqueeze = 30;
inline constexpr uint8_t kStridedSlice = 32;
inline constexpr uint8_t kSplit = 35;
inline constexpr uint8_t kCast = 37;
inline constexpr uint8_t kArgMax = 40;
// The ids from here on are listed out of numeric order; each is still the fixed member index.
inline constexpr uint8_t kPack = 59;
inline constexpr uint8_t kUnpack = 64;
inline constexpr uint8_t kArgMin = 57;
inline constexpr uint8_t kShape = 55;
inline constexpr uint8_t kLeakyRelu = 75;
inline constexpr uint8_t kSplitV = 79;
inline constexpr uint8_t kDepthToSpace = 94;
inline constexpr uint8_t kBatchMatMul = 101;
inline constexpr uint8_t kGelu = 116;
inline constexpr uint8_t kLargestKnown = 126;
}  // namespace options

}  // namespace corvane::tflite::schema
