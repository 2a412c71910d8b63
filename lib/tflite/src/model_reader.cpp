// Verification of .tflite FlatBuffers with the FlatBuffers library's
// verifier, over every field the file holds, and parsing of the part of the
// schema the interpreter uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tflite_schema.h"
#include "model_data.h"

namespace corvane::tflite {
namespace {

namespace fb = flatbuffers;
namespace s = schema;

using TableVector = fb::Vector<fb::Offset<fb::Table>>;

// Selects which scalar width or vector check VerifyOptions applies to an options field.
enum class Kind : uint8_t { kByte, kInt, kFloat, kLong, kIntVector };

struct OptionsField {
  // Field ordinal, converted by s::Field into the vtable offset it is looked up by.
  int id;
  Kind kind;
};

struct OptionsLayout {
  // Matched against the operator's builtin options type byte.
  uint8_t type;
  std::vector<OptionsField> fields;
};

// Layouts of the options tables the kernels read.
const std::vector<OptionsLayout>& OptionsLayouts() {
  using K = Kind;
  // Built once on first use; C++ initialises a function-local static only once, even when several
  // threads call first. Option types not listed here get only their table start and end checked.
  static const std::vector<OptionsLayout> layouts = {
      {s::options::kConv2D,
       {{0, K::kByte}, {1, K::kInt}, {2, K::kInt}, {3, K::kByte}, {4, K::kInt}, {5, K::kInt}, {6, K::kByte}}},
      {s::options::kDepthwiseConv2D,
       {{0, K::kByte}, {1, K::kInt}, {2, K::kInt}, {3, K::kInt}, {4, K::kByte}, {5, K::kInt}, {6, K::kInt}}},
      {s::options::kPool2D, {{0, K::kByte}, {1, K::kInt}, {2, K::kInt}, {3, K::kInt}, {4, K::kInt}, {5, K::kByte}}},
      {s::options::kFullyConnected, {{0, K::kByte}, {1, K::kByte}, {2, K::kByte}, {3, K::kByte}, {4, K::kByte}}},
      {s::options::kSoftmax, {{0, K::kFloat}}},
      {s::options::kConcatenation, {{0, K::kInt}, {1, K::kByte}}},
      {s::options::kAdd, {{0, K::kByte}, {1, K::kByte}}},
      {s::options::kL2Norm, {{0, K::kByte}}},
      {s::options::kResizeBilinear, {{0, K::kInt}, {1, K::kInt}, {2, K::kByte}, {3, K::kByte}}},
      {s::options::kReshape, {{0, K::kIntVector}}},
      {s::options::kMul, {{0, K::kByte}}},
      {s::options::kGather, {{0, K::kInt}, {1, K::kInt}}},
      {s::options::kReducer, {{0, K::kByte}}},
      {s::options::kSub, {{0, K::kByte}, {1, K::kByte}}},
      {s::options::kDiv, {{0, K::kByte}}},
      {s::options::kSqueeze, {{0, K::kIntVector}}},
      {s::options::kStridedSlice,
       {{0, K::kInt}, {1, K::kInt}, {2, K::kInt}, {3, K::kInt}, {4, K::kInt}, {5, K::kByte}}},
      {s::options::kSplit, {{0, K::kInt}}},
      {s::options::kCast, {{0, K::kByte}, {1, K::kByte}}},
      {s::options::kArgMax, {{0, K::kByte}}},
      {s::options::kArgMin, {{0, K::kByte}}},
      {s::options::kShape, {{0, K::kByte}}},
      {s::options::kPack, {{0, K::kInt}, {1, K::kInt}}},
      {s::options::kUnpack, {{0, K::kInt}, {1, K::kInt}}},
      {s::options::kLeakyRelu, {{0, K::kFloat}}},
      {s::options::kSplitV, {{0, K::kInt}}},
      {s::options::kDepthToSpace, {{0, K::kInt}}},
      {s::options::kBatchMatMul, {{0, K::kByte}, {1, K::kByte}, {2, K::kByte}}},
      {s::options::kGelu, {{0, K::kByte}}},
  };
  return layouts;
}

template <typename T>
const fb::Vector<T>* VectorField(const fb::Table* t, uint16_t field) {
  // GetPointer follows the offset unchecked, so every use on unverified data comes after
  // VerifyOffset.
  return t->GetPointer<const fb::Vector<T>*>(field);
}

template <typename T>
bool VerifyScalarVector(fb::Verifier& v, const fb::Table* t, uint16_t field) {
  // VerifyOffset checks the stored offset before it is followed. An absent field gives null, which
  // VerifyVector accepts.
  return t->VerifyOffset(v, field) && v.VerifyVector(VectorField<T>(t, field));
}

bool VerifyString(fb::Verifier& v, const fb::Table* t, uint16_t field) {
  return t->VerifyOffset(v, field) && v.VerifyString(t->GetPointer<const fb::String*>(field));
}

template <typename VerifyElement>
bool VerifyTables(fb::Verifier& v, const fb::Table* t, uint16_t field, VerifyElement verify) {
  if (!t->VerifyOffset(v, field)) return false;
  const TableVector* tables = VectorField<fb::Offset<fb::Table>>(t, field);
  // An absent vector of tables is valid.
  if (tables == nullptr) return true;
  if (!v.VerifyVector(tables)) return false;
  for (fb::uoffset_t i = 0; i < tables->size(); ++i) {
    // Stops at the first element table that fails its callback.
    if (!verify(v, tables->Get(i))) return false;
  }
  return true;
}

template <typename VerifyFn>
bool VerifyTableField(fb::Verifier& v, const fb::Table* t, uint16_t field, VerifyFn verify) {
  if (!t->VerifyOffset(v, field)) return false;
  const auto* table = t->GetPointer<const fb::Table*>(field);
  // An absent table passes. A present one is handed to the callback for its layout.
  return table == nullptr || verify(v, table);
}

// A table of a layout the reader does not know (a second options union,
// sparsity, variant subtypes, quantization details): its vtable and inline
// fields must lie inside the file.
bool VerifyUnreadTable(fb::Verifier& v, const fb::Table* t) { return t->VerifyTableStart(v) && v.EndTable(); }

// Checks the options table's inline fields and vectors against every layout whose type matches.
// VerifyField on a field absent from the vtable succeeds, so older files with fewer fields pass.
bool VerifyOptions(fb::Verifier& v, const fb::Table* t, uint8_t type) {
  if (!t->VerifyTableStart(v)) return false;
  for (const OptionsLayout& layout : OptionsLayouts()) {
    if (layout.type != type) continue;
    for (const OptionsField& f : layout.fields) {
      const uint16_t field = s::Field(f.id);
      bool ok = true;
      switch (f.kind) {
        case Kind::kByte: ok = t->VerifyField<uint8_t>(v, field, 1); break;
        case Kind::kInt: ok = t->VerifyField<int32_t>(v, field, 4); break;
        case Kind::kFloat: ok = t->VerifyField<float>(v, field, 4); break;
        case Kind::kLong: ok = t->VerifyField<int64_t>(v, field, 8); break;
        case Kind::kIntVector: ok = VerifyScalarVector<int32_t>(v, t, field); break;
      }
      if (!ok) return false;
    }
  }
  // EndTable closes the depth that VerifyTableStart opened, so the verifier's nesting limit stays
  // balanced.
  return v.EndTable();
}

bool VerifyOperator(fb::Verifier& v, const fb::Table* t) {
  // Read only once the field itself has passed.
  const auto verify_options = [t](fb::Verifier& v2, const fb::Table* options) {
    return VerifyOptions(v2, options, t->GetField<uint8_t>(s::op::kBuiltinOptionsType, 0));
  };
  // Each check runs only after all earlier ones pass. Because the type byte comes before the
  // options table, verify_options reads a byte already checked. The second options table is
  // checked only for bounds.
  return t->VerifyTableStart(v) && t->VerifyField<uint32_t>(v, s::op::kOpcodeIndex, 4) &&
         VerifyScalarVector<int32_t>(v, t, s::op::kInputs) && VerifyScalarVector<int32_t>(v, t, s::op::kOutputs) &&
         t->VerifyField<uint8_t>(v, s::op::kBuiltinOptionsType, 1) &&
         VerifyTableField(v, t, s::op::kBuiltinOptions, verify_options) &&
         VerifyScalarVector<uint8_t>(v, t, s::op::kCustomOptions) &&
         t->VerifyField<int8_t>(v, s::op::kCustomOptionsFormat, 1) &&
         VerifyScalarVector<uint8_t>(v, t, s::op::kMutatingVariableInputs) &&
         VerifyScalarVector<int32_t>(v, t, s::op::kIntermediates) &&
         t->VerifyField<uint64_t>(v, s::op::kLargeCustomOptionsOffset, 8) &&
         t->VerifyField<uint64_t>(v, s::op::kLargeCustomOptionsSize, 8) &&
         t->VerifyField<uint8_t>(v, s::op::kBuiltinOptions2Type, 1) &&
         VerifyTableField(v, t, s::op::kBuiltinOptions2, VerifyUnreadTable) &&
         t->VerifyField<int32_t>(v, s::op::kDebugMetadataIndex, 4) && v.EndTable();
}

bool VerifyQuantization(fb::Verifier& v, const fb::Table* t) {
  // Scale and zero point are the vectors ParseSubgraph later reads through the quantization table.
  return t->VerifyTableStart(v) && VerifyScalarVector<float>(v, t, s::quantization::kMin) &&
         VerifyScalarVector<float>(v, t, s::quantization::kMax) &&
         VerifyScalarVector<float>(v, t, s::quantization::kScale) &&
         VerifyScalarVector<int64_t>(v, t, s::quantization::kZeroPoint) &&
         t->VerifyField<uint8_t>(v, s::quantization::kDetailsType, 1) &&
         VerifyTableField(v, t, s::quantization::kDetails, VerifyUnreadTable) &&
         t->VerifyField<int32_t>(v, s::quantization::kQuantizedDimension, 4) && v.EndTable();
}

bool VerifyTensor(fb::Verifier& v, const fb::Table* t) {
  // The sparsity and variant tables are read by nothing, so only their bounds are checked.
  return t->VerifyTableStart(v) && VerifyScalarVector<int32_t>(v, t, s::tensor::kShape) &&
         t->VerifyField<int8_t>(v, s::tensor::kType, 1) && t->VerifyField<uint32_t>(v, s::tensor::kBuffer, 4) &&
         VerifyString(v, t, s::tensor::kName) && VerifyTableField(v, t, s::tensor::kQuantization, VerifyQuantization) &&
         t->VerifyField<uint8_t>(v, s::tensor::kIsVariable, 1) &&
         VerifyTableField(v, t, s::tensor::kSparsity, VerifyUnreadTable) &&
         VerifyScalarVector<int32_t>(v, t, s::tensor::kShapeSignature) &&
         t->VerifyField<uint8_t>(v, s::tensor::kHasRank, 1) &&
         VerifyTables(v, t, s::tensor::kVariantTensors, VerifyUnreadTable) &&
         t->VerifyField<uint32_t>(v, s::tensor::kExternalBuffer, 4) && v.EndTable();
}

bool VerifySubgraph(fb::Verifier& v, const fb::Table* t) {
  // Tensors and operators are verified element by element through their own verifiers.
  return t->VerifyTableStart(v) && VerifyTables(v, t, s::subgraph::kTensors, VerifyTensor) &&
         VerifyScalarVector<int32_t>(v, t, s::subgraph::kInputs) &&
         VerifyScalarVector<int32_t>(v, t, s::subgraph::kOutputs) &&
         VerifyTables(v, t, s::subgraph::kOperators, VerifyOperator) && VerifyString(v, t, s::subgraph::kName) &&
         t->VerifyField<int32_t>(v, s::subgraph::kDebugMetadataIndex, 4) && v.EndTable();
}

bool VerifyOperatorCode(fb::Verifier& v, const fb::Table* t) {
  // Both builtin code fields are verified, since ParseModel reads both to pick the operator code.
  return t->VerifyTableStart(v) && t->VerifyField<int8_t>(v, s::operator_code::kDeprecatedBuiltinCode, 1) &&
         VerifyString(v, t, s::operator_code::kCustomCode) &&
         t->VerifyField<int32_t>(v, s::operator_code::kVersion, 4) &&
         t->VerifyField<int32_t>(v, s::operator_code::kBuiltinCode, 4) && v.EndTable();
}

bool VerifyBuffer(fb::Verifier& v, const fb::Table* t) {
  // Offset and size are checked only as inline scalars. ParseBuffers tests them against the file
  // length.
  return t->VerifyTableStart(v) && VerifyScalarVector<uint8_t>(v, t, s::buffer::kData) &&
         t->VerifyField<uint64_t>(v, s::buffer::kOffset, 8) && t->VerifyField<uint64_t>(v, s::buffer::kSize, 8) &&
         v.EndTable();
}

bool VerifyMetadata(fb::Verifier& v, const fb::Table* t) {
  return t->VerifyTableStart(v) && VerifyString(v, t, s::metadata::kName) &&
         t->VerifyField<uint32_t>(v, s::metadata::kBuffer, 4) && v.EndTable();
}

bool VerifyTensorMap(fb::Verifier& v, const fb::Table* t) {
  return t->VerifyTableStart(v) && VerifyString(v, t, s::tensor_map::kName) &&
         t->VerifyField<uint32_t>(v, s::tensor_map::kTensorIndex, 4) && v.EndTable();
}

bool VerifySignatureDef(fb::Verifier& v, const fb::Table* t) {
  return t->VerifyTableStart(v) && VerifyTables(v, t, s::signature_def::kInputs, VerifyTensorMap) &&
         VerifyTables(v, t, s::signature_def::kOutputs, VerifyTensorMap) &&
         VerifyString(v, t, s::signature_def::kSignatureKey) && VerifyString(v, t, s::signature_def::kDeprecatedTag) &&
         t->VerifyField<uint32_t>(v, s::signature_def::kSubgraphIndex, 4) && v.EndTable();
}

// Every field the model holds is checked, also those the interpreter never
// reads, as the real runtime's verifier does: a file cut short is refused.
bool VerifyModel(fb::Verifier& v, const fb::Table* t) {
  return t->VerifyTableStart(v) && t->VerifyField<uint32_t>(v, s::model::kVersion, 4) &&
         VerifyTables(v, t, s::model::kOperatorCodes, VerifyOperatorCode) &&
         VerifyTables(v, t, s::model::kSubgraphs, VerifySubgraph) && VerifyString(v, t, s::model::kDescription) &&
         VerifyTables(v, t, s::model::kBuffers, VerifyBuffer) &&
         VerifyScalarVector<int32_t>(v, t, s::model::kMetadataBuffer) &&
         VerifyTables(v, t, s::model::kMetadata, VerifyMetadata) &&
         VerifyTables(v, t, s::model::kSignatureDefs, VerifySignatureDef) && v.EndTable();
}

// Root table of a buffer that passes the verifier, or null.
const fb::Table* VerifiedRoot(const uint8_t* data, std::size_t size) {
  // The buffer must hold at least the root offset and the file identifier, and stay below the
  // FlatBuffers size limit.
  if (size < 2 * sizeof(fb::uoffset_t) || size >= FLATBUFFERS_MAX_BUFFER_SIZE) return nullptr;
  // Reads the four bytes after the root offset, which the size check ensures exist.
  if (!fb::BufferHasIdentifier(data, s::kFileIdentifier)) return nullptr;
  fb::Verifier verifier(data, size);
  // Returns 0 when the root offset at the start of the buffer points outside it.
  const fb::uoffset_t root_offset = verifier.VerifyOffset(0);
  if (root_offset == 0) return nullptr;
  const auto* root = reinterpret_cast<const fb::Table*>(data + root_offset);
  // The root is returned only when VerifyModel passes. Later reads through it and its child tables
  // rely on that.
  return VerifyModel(verifier, root) ? root : nullptr;
}

std::vector<int32_t> IntVector(const fb::Table* t, uint16_t field) {
  const auto* v = VectorField<int32_t>(t, field);
  // Copies the values so the caller does not keep pointers into the file. An absent vector gives
  // an empty one.
  return v == nullptr ? std::vector<int32_t>() : std::vector<int32_t>(v->begin(), v->end());
}

std::string StringField(const fb::Table* t, uint16_t field) {
  const auto* str = t->GetPointer<const fb::String*>(field);
  // An absent string gives an empty one.
  return str == nullptr ? std::string() : str->str();
}

template <typename Fn>
void ForEachTable(const fb::Table* t, uint16_t field, Fn fn) {
  const TableVector* tables = VectorField<fb::Offset<fb::Table>>(t, field);
  if (tables == nullptr) return;
  // Unchecked access; it is called only on tables under a verified root.
  for (fb::uoffset_t i = 0; i < tables->size(); ++i) fn(tables->Get(i));
}

// Builds one BufferInfo per buffer table, in file order, so tensor buffer indices map straight
// onto m.buffers. A buffer with no data stays null with size 0.
bool ParseBuffers(const fb::Table* root, ModelData& m, std::string* error) {
  bool ok = true;
  ForEachTable(root, s::model::kBuffers, [&](const fb::Table* b) {
    BufferInfo info;
    const auto* data = VectorField<uint8_t>(b, s::buffer::kData);
    const uint64_t offset = b->GetField<uint64_t>(s::buffer::kOffset, 0);
    const uint64_t size = b->GetField<uint64_t>(s::buffer::kSize, 0);
    // Offsets 0 and 1 fall through to the inline data vector.
    if (offset > 1) {
      // Data stored after the FlatBuffer, at an absolute file offset.
      if (offset > m.file.size() || size > m.file.size() - offset) {
        ok = false;
      } else {
        info.data = m.file.data() + offset;
        info.size = static_cast<std::size_t>(size);
      }
    } else if (data != nullptr) {
      info.data = data->data();
      info.size = data->size();
    }
    // A failed buffer is still pushed, but ok turns false and ParseModel returns null.
    m.buffers.push_back(info);
  });
  if (!ok) *error = "The model is not a valid Flatbuffer buffer";
  return ok;
}

void ParseSubgraph(const fb::Table* g, ModelData& m) {
  m.has_subgraph = true;
  ForEachTable(g, s::subgraph::kTensors, [&](const fb::Table* t) {
    TensorInfo info;
    info.type = t->GetField<int8_t>(s::tensor::kType, 0);
    // has_shape tells an absent shape apart from an empty one, which IntVector would also return
    // as empty.
    info.has_shape = VectorField<int32_t>(t, s::tensor::kShape) != nullptr;
    info.shape = IntVector(t, s::tensor::kShape);
    info.buffer = t->GetField<uint32_t>(s::tensor::kBuffer, 0);
    info.name = StringField(t, s::tensor::kName);
    if (const auto* q = t->GetPointer<const fb::Table*>(s::tensor::kQuantization)) {
      const auto* scale = VectorField<float>(q, s::quantization::kScale);
      // A quantization table with no scales does not mark the tensor quantized.
      info.quantized = scale != nullptr && scale->size() > 0;
    }
    info.sparse = t->GetPointer<const fb::Table*>(s::tensor::kSparsity) != nullptr;
    m.tensors.push_back(std::move(info));
  });
  m.inputs = IntVector(g, s::subgraph::kInputs);
  m.outputs = IntVector(g, s::subgraph::kOutputs);
  ForEachTable(g, s::subgraph::kOperators, [&](const fb::Table* o) {
    OperatorInfo info;
    info.opcode_index = o->GetField<uint32_t>(s::op::kOpcodeIndex, 0);
    info.inputs = IntVector(o, s::op::kInputs);
    info.outputs = IntVector(o, s::op::kOutputs);
    info.options_type = o->GetField<uint8_t>(s::op::kBuiltinOptionsType, 0);
    // Points into m.file. It stays valid while the ModelData that holds the file lives.
    info.options = o->GetPointer<const fb::Table*>(s::op::kBuiltinOptions);
    m.operators.push_back(std::move(info));
  });
}

}  // namespace

std::shared_ptr<const ModelData> ParseModel(AlignedBuffer file, std::string* error) {
  auto m = std::make_shared<ModelData>();
  // The file moves into m before verification, so every pointer taken afterwards refers to storage
  // that m owns.
  m->file = std::move(file);
  const fb::Table* root = VerifiedRoot(m->file.data(), m->file.size());
  if (root == nullptr) {
    *error = "The model is not a valid Flatbuffer buffer";
    return nullptr;
  }
  m->version = root->GetField<uint32_t>(s::model::kVersion, 0);
  ForEachTable(root, s::model::kOperatorCodes, [&](const fb::Table* c) {
    OperatorCodeInfo info;
    const int32_t deprecated = c->GetField<int8_t>(s::operator_code::kDeprecatedBuiltinCode, 0);
    const int32_t builtin = c->GetField<int32_t>(s::operator_code::kBuiltinCode, 0);
    // Example: deprecated 3 with builtin 0 gives 3, and deprecated 127 with builtin 150 gives 150.
    info.code = std::max(deprecated, builtin);
    // The version defaults to 1 when the field is absent.
    info.version = c->GetField<int32_t>(s::operator_code::kVersion, 1);
    info.custom_code = StringField(c, s::operator_code::kCustomCode);
    m->operator_codes.push_back(std::move(info));
  });
  if (!ParseBuffers(root, *m, error)) return nullptr;
  const TableVector* subgraphs = VectorField<fb::Offset<fb::Table>>(root, s::model::kSubgraphs);
  // Only the first subgraph is parsed. Without subgraphs, has_subgraph stays false and the tensor
  // and operator lists stay empty.
  if (subgraphs != nullptr && subgraphs->size() > 0) ParseSubgraph(subgraphs->Get(0), *m);
  return m;
}

std::shared_ptr<const ModelData> ReadModelFile(const char* path, std::string* error) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("Could not open '") + path + "'.";
    return nullptr;
  }
  struct stat st {};
  AlignedBuffer bytes;
  // Only a non-empty regular file below the FlatBuffers size limit is read.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<uint64_t>(st.st_size) < FLATBUFFERS_MAX_BUFFER_SIZE;
  if (ok) {
    bytes.Resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // read may return fewer bytes than asked, so it loops. EINTR retries, and an end of file
    // before the stat size fails.
    while (ok && done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  // The same message covers stat, file type, size and read failures.
  if (!ok) {
    *error = std::string("Mmap of '") + path + "' failed.";
    return nullptr;
  }
  return ParseModel(std::move(bytes), error);
}

}  // namespace corvane::tflite
