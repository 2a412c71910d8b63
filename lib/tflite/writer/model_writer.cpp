/*
 * Collects tensors, operators and the graph's inputs and outputs in memory, and Serialize turns
 * them into a FlatBuffer model. AddTensor and AddConstant return indices, which AddOperator,
 * SetInputs and SetOutputs use to wire the graph. OperatorOptions gathers option fields by schema
 * field id, in call order. Serialize first checks data sizes and indices, then builds buffers,
 * tensors, operators, operator codes, one subgraph and the model table. WriteToFile writes those
 * bytes to a path.
 */
#include "model_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>

#include <flatbuffers/flatbuffers.h>

#include "tensor.h"

namespace corvane::tflite {
namespace {

namespace fb = flatbuffers;
namespace s = schema;

// Constant data is aligned so that readers may map it as any element type.
constexpr std::size_t kBufferAlignment = 16;

template <typename T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  // Takes the values' raw bytes in the host's byte order.
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // memcpy is skipped for an empty vector, so data() of an empty vector is never passed.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

}  // namespace

OperatorOptions& OperatorOptions::Add(OptionField field) {
  // Fields keep call order, and Serialize writes them in that order. Returning *this lets calls
  // chain.
  fields_.push_back(std::move(field));
  return *this;
}

OperatorOptions& OperatorOptions::Byte(int id, int8_t value) {
  // Bytes and ints share int_value, and Serialize narrows it back to int8_t for kByte.
  return Add({OptionField::Kind::kByte, id, value, 0.0f, {}});
}

OperatorOptions& OperatorOptions::Int(int id, int32_t value) {
  return Add({OptionField::Kind::kInt, id, value, 0.0f, {}});
}

OperatorOptions& OperatorOptions::Float(int id, float value) {
  return Add({OptionField::Kind::kFloat, id, 0, value, {}});
}

OperatorOptions& OperatorOptions::IntVector(int id, std::vector<int32_t> values) {
  return Add({OptionField::Kind::kIntVector, id, 0, 0.0f, std::move(values)});
}

int ModelWriter::AddTensor(const std::string& name, TensorType type, std::vector<int32_t> shape,
                           std::vector<uint8_t> data) {
  tensors_.push_back({name, type, std::move(shape), std::move(data)});
  // Indices are positions in tensors_, from 0, in the order tensors were added.
  return static_cast<int>(tensors_.size() - 1);
}

int ModelWriter::AddConstant(const std::string& name, std::vector<int32_t> shape, const std::vector<float>& values) {
  return AddTensor(name, TensorType::kFloat32, std::move(shape), Bytes(values));
}

int ModelWriter::AddConstant(const std::string& name, std::vector<int32_t> shape, const std::vector<int32_t>& values) {
  return AddTensor(name, TensorType::kInt32, std::move(shape), Bytes(values));
}

void ModelWriter::AddOperator(int32_t builtin_code, std::vector<int> inputs, std::vector<int> outputs,
                              OperatorOptions options, int32_t version) {
  // The operator-code entry is picked in Serialize, so repeated codes share one entry.
  operators_.push_back({builtin_code, version, "", std::move(inputs), std::move(outputs), std::move(options)});
}

void ModelWriter::AddCustomOperator(const std::string& custom_code, std::vector<int> inputs, std::vector<int> outputs) {
  // Custom operators always get version 1 and no options table.
  operators_.push_back({s::builtin::kCustom, 1, custom_code, std::move(inputs), std::move(outputs), {}});
}

std::vector<uint8_t> ModelWriter::Serialize(std::string* error) const {
  const int count = static_cast<int>(tensors_.size());
  // -1 passes only where optional is true, which is the case for operator inputs alone.
  auto valid = [count](const std::vector<int>& indices, bool optional) {
    return std::all_of(indices.begin(), indices.end(),
                       [&](int i) { return (optional && i == -1) || (i >= 0 && i < count); });
  };
  for (const Tensor& t : tensors_) {
    // Expected size is the element size times every dimension, so float32 {12,768} needs 36864
    // bytes. A type with ElementSize 0 only passes with empty data, and empty data is not checked.
    int64_t bytes = static_cast<int64_t>(ElementSize(TypeFromFile(static_cast<int8_t>(t.type))));
    for (int32_t d : t.shape) bytes *= d;
    if (!t.data.empty() && bytes != static_cast<int64_t>(t.data.size())) {
      *error = "tensor '" + t.name + "' has " + std::to_string(t.data.size()) + " bytes of data, its shape needs " +
               std::to_string(bytes);
      return {};
    }
  }
  for (const Operator& op : operators_) {
    if (!valid(op.inputs, true) || !valid(op.outputs, false)) {
      *error = "an operator refers to a tensor that does not exist";
      return {};
    }
  }
  if (!valid(inputs_, false) || !valid(outputs_, false)) {
    *error = "the graph's inputs or outputs refer to a tensor that does not exist";
    return {};
  }

  // Every vector or string must be created before StartTable of the table that refers to it, which
  // is why each loop builds children first.
  fb::FlatBufferBuilder b(1024);
  // Buffer 0 is the empty sentinel; each constant has its own buffer.
  std::vector<fb::Offset<fb::Table>> buffers;
  auto add_buffer = [&](const std::vector<uint8_t>* data) {
    fb::Offset<fb::Vector<uint8_t>> vec;
    if (data != nullptr) {
      // The alignment must be forced just before CreateVector of the same length.
      b.ForceVectorAlignment(data->size(), 1, kBufferAlignment);
      vec = b.CreateVector(data->data(), data->size());
    }
    const fb::uoffset_t start = b.StartTable();
    if (data != nullptr) b.AddOffset(s::buffer::kData, vec);
    buffers.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  };
  add_buffer(nullptr);

  std::vector<fb::Offset<fb::Table>> tensors;
  for (const Tensor& t : tensors_) {
    uint32_t buffer = 0;
    if (!t.data.empty()) {
      // A constant's buffer index is the size of buffers before its push, so the first constant
      // gets 1.
      buffer = static_cast<uint32_t>(buffers.size());
      add_buffer(&t.data);
    }
    const auto shape = b.CreateVector(t.shape);
    const auto name = b.CreateString(t.name);
    const fb::uoffset_t start = b.StartTable();
    b.AddOffset(s::tensor::kShape, shape);
    // With a default of 0, a field equal to 0, such as buffer 0, is left out of the table.
    b.AddElement<int8_t>(s::tensor::kType, static_cast<int8_t>(t.type), 0);
    b.AddElement<uint32_t>(s::tensor::kBuffer, buffer, 0);
    b.AddOffset(s::tensor::kName, name);
    tensors.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  // One operator code per distinct (code, version, custom code).
  std::vector<std::tuple<int32_t, int32_t, std::string>> codes;
  std::vector<fb::Offset<fb::Table>> operators;
  for (const Operator& op : operators_) {
    const auto key = std::make_tuple(op.code, op.version, op.custom_code);
    auto found = std::find(codes.begin(), codes.end(), key);
    // The index is taken before the push, so a new key gets the current size: keys A, B, A get
    // indices 0, 1, 0.
    const auto opcode_index = static_cast<uint32_t>(found - codes.begin());
    if (found == codes.end()) codes.push_back(key);

    // Vector option fields are built before the options table opens and are consumed in the same
    // order below.
    std::vector<fb::Offset<fb::Vector<int32_t>>> vectors;
    for (const OptionField& f : op.options.fields()) {
      if (f.kind == OptionField::Kind::kIntVector) vectors.push_back(b.CreateVector(f.ints));
    }
    fb::Offset<fb::Table> options;
    // Options of type kNone produce no table, and the operator then carries neither options type
    // nor options.
    if (op.options.type() != s::options::kNone) {
      const fb::uoffset_t start = b.StartTable();
      std::size_t next_vector = 0;
      for (const OptionField& f : op.options.fields()) {
        const uint16_t field = s::Field(f.id);
        switch (f.kind) {
          // AddElement without a default always stores the field, even when it is zero.
          case OptionField::Kind::kByte: b.AddElement<int8_t>(field, static_cast<int8_t>(f.int_value)); break;
          case OptionField::Kind::kInt: b.AddElement<int32_t>(field, f.int_value); break;
          case OptionField::Kind::kFloat: b.AddElement<float>(field, f.float_value); break;
          case OptionField::Kind::kIntVector: b.AddOffset(field, vectors[next_vector++]); break;
        }
      }
      options = fb::Offset<fb::Table>(b.EndTable(start));
    }
    const auto inputs = b.CreateVector(op.inputs);
    const auto outputs = b.CreateVector(op.outputs);
    const fb::uoffset_t start = b.StartTable();
    b.AddElement<uint32_t>(s::op::kOpcodeIndex, opcode_index, 0);
    b.AddOffset(s::op::kInputs, inputs);
    b.AddOffset(s::op::kOutputs, outputs);
    if (op.options.type() != s::options::kNone) {
      b.AddElement<uint8_t>(s::op::kBuiltinOptionsType, op.options.type(), 0);
      b.AddOffset(s::op::kBuiltinOptions, options);
    }
    operators.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  std::vector<fb::Offset<fb::Table>> operator_codes;
  for (const auto& [code, version, custom] : codes) {
    // The string is created before StartTable; builtin codes get no custom name.
    const auto custom_name = custom.empty() ? fb::Offset<fb::String>() : b.CreateString(custom);
    const fb::uoffset_t start = b.StartTable();
    // The int8 field holds the code capped at kPlaceholderForGreaterOpCodes, and the full code
    // goes into the int32 field.
    b.AddElement<int8_t>(s::operator_code::kDeprecatedBuiltinCode,
                         static_cast<int8_t>(std::min(code, s::builtin::kPlaceholderForGreaterOpCodes)), 0);
    if (!custom.empty()) b.AddOffset(s::operator_code::kCustomCode, custom_name);
    // With a default of 1, a version of 1 is left out of the table.
    b.AddElement<int32_t>(s::operator_code::kVersion, version, 1);
    b.AddElement<int32_t>(s::operator_code::kBuiltinCode, code, 0);
    operator_codes.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }

  const auto tensor_vector = b.CreateVector(tensors);
  const auto input_vector = b.CreateVector(inputs_);
  const auto output_vector = b.CreateVector(outputs_);
  const auto operator_vector = b.CreateVector(operators);
  const auto subgraph_name = b.CreateString("main");
  fb::uoffset_t start = b.StartTable();
  b.AddOffset(s::subgraph::kTensors, tensor_vector);
  b.AddOffset(s::subgraph::kInputs, input_vector);
  b.AddOffset(s::subgraph::kOutputs, output_vector);
  b.AddOffset(s::subgraph::kOperators, operator_vector);
  b.AddOffset(s::subgraph::kName, subgraph_name);
  // The model holds exactly one subgraph, named main.
  const std::vector<fb::Offset<fb::Table>> subgraphs = {fb::Offset<fb::Table>(b.EndTable(start))};

  const auto codes_vector = b.CreateVector(operator_codes);
  const auto subgraph_vector = b.CreateVector(subgraphs);
  const auto description = b.CreateString("corvane tflite writer");
  const auto buffer_vector = b.CreateVector(buffers);
  start = b.StartTable();
  b.AddElement<uint32_t>(s::model::kVersion, schema_version_, 0);
  b.AddOffset(s::model::kOperatorCodes, codes_vector);
  b.AddOffset(s::model::kSubgraphs, subgraph_vector);
  b.AddOffset(s::model::kDescription, description);
  b.AddOffset(s::model::kBuffers, buffer_vector);
  // The file identifier is written right after the root offset.
  b.Finish(fb::Offset<fb::Table>(b.EndTable(start)), s::kFileIdentifier);
  // The bytes are copied out because the builder's memory goes with it.
  return std::vector<uint8_t>(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

bool ModelWriter::WriteToFile(const std::string& path, std::string* error) const {
  const std::vector<uint8_t> bytes = Serialize(error);
  // An empty result means Serialize has already set error.
  if (bytes.empty()) return false;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    *error = "cannot create " + path;
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a short write, and its failure also fails the call, since buffered
  // bytes are flushed there.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace corvane::tflite
