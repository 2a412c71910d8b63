// Writes .tflite files (schema version 3, identifier "TFL3") for tests and
// fixture generators: tensors with optional constant data, builtin
// operators with their options, the graph's inputs and outputs. Files load
// in the real TensorFlow Lite runtime as well as in ours.
//
//   namespace b = schema::builtin;
//   ModelWriter w;
//   const int x = w.AddTensor("embedding", TensorType::kFloat32, {1, 768});
//   const int weights = w.AddConstant("w", {12, 768}, values);  // 12 x 768 floats
//   const int y = w.AddTensor("scores", TensorType::kFloat32, {1, 12});
//   w.AddOperator(b::kFullyConnected, {x, weights, -1}, {y},
//                 OperatorOptions(schema::options::kFullyConnected).Byte(0, schema::kActRelu));
//   w.SetInputs({x});
//   w.SetOutputs({y});
//   if (!w.WriteToFile(path, &error)) ...
//
// Option field ids are those of the schema's options tables (field 0 of
// FullyConnectedOptions is the fused activation, field 2 keep_num_dims).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tflite_schema.h"

namespace corvane::tflite {

using schema::TensorType;

// One field of an operator's options table, by field id.
struct OptionField {
  enum class Kind { kByte, kInt, kFloat, kIntVector } kind = Kind::kByte;
  int id = 0;
  int32_t int_value = 0;
  float float_value = 0.0f;
  std::vector<int32_t> ints;
};

// An options table of BuiltinOptions type `type` (schema::options::k…).
class OperatorOptions {
 public:
  OperatorOptions() = default;
  explicit OperatorOptions(uint8_t type) : type_(type) {}

  OperatorOptions& Byte(int id, int8_t value);  // bools, enums, activation
  OperatorOptions& Bool(int id, bool value) { return Byte(id, value ? 1 : 0); }
  OperatorOptions& Int(int id, int32_t value);
  OperatorOptions& Float(int id, float value);
  OperatorOptions& IntVector(int id, std::vector<int32_t> values);

  uint8_t type() const { return type_; }
  const std::vector<OptionField>& fields() const { return fields_; }

 private:
  OperatorOptions& Add(OptionField field);

  uint8_t type_ = schema::options::kNone;
  std::vector<OptionField> fields_;
};

class ModelWriter {
 public:
  // Returns the tensor's index. Non-empty `data` makes it a constant; it
  // must hold exactly the bytes its shape and type need.
  int AddTensor(const std::string& name, TensorType type, std::vector<int32_t> shape, std::vector<uint8_t> data = {});
  int AddConstant(const std::string& name, std::vector<int32_t> shape, const std::vector<float>& values);
  int AddConstant(const std::string& name, std::vector<int32_t> shape, const std::vector<int32_t>& values);

  // `inputs` may hold -1 for an optional input left out.
  void AddOperator(int32_t builtin_code, std::vector<int> inputs, std::vector<int> outputs,
                   OperatorOptions options = OperatorOptions(), int32_t version = 1);
  // An operator without a builtin implementation (code CUSTOM).
  void AddCustomOperator(const std::string& custom_code, std::vector<int> inputs, std::vector<int> outputs);

  void SetInputs(std::vector<int> inputs) { inputs_ = std::move(inputs); }
  void SetOutputs(std::vector<int> outputs) { outputs_ = std::move(outputs); }
  void SetSchemaVersion(uint32_t version) { schema_version_ = version; }

  // The whole file as bytes; empty with `error` set when a tensor's data
  // does not fit its shape or an index is out of range.
  std::vector<uint8_t> Serialize(std::string* error) const;
  bool WriteToFile(const std::string& path, std::string* error) const;

 private:
  struct Tensor {
    std::string name;
    TensorType type;
    std::vector<int32_t> shape;
    std::vector<uint8_t> data;
  };
  struct Operator {
    int32_t code;
    int32_t version;
    std::string custom_code;
    std::vector<int> inputs;
    std::vector<int> outputs;
    OperatorOptions options;
  };

  std::vector<Tensor> tensors_;
  std::vector<Operator> operators_;
  std::vector<int> inputs_;
  std::vector<int> outputs_;
  uint32_t schema_version_ = schema::kSchemaVersion;
};

}  // namespace corvane::tflite
