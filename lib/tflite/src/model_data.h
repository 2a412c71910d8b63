// A verified .tflite file and the parts of its first subgraph that the
// interpreter builds on. Offsets and lengths have been checked; indices
// between tables (tensor, buffer, opcode) have not: the interpreter checks
// those when it builds the graph, as the real runtime does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "aligned_buffer.h"

namespace corvane::tflite {

struct OperatorCodeInfo {
  int32_t code = 0;  // max(builtin_code, deprecated_builtin_code)
  int32_t version = 1;
  std::string custom_code;
};

struct BufferInfo {
  const uint8_t* data = nullptr;
  std::size_t size = 0;
};

struct TensorInfo {
  int8_t type = 0;  // file TensorType
  std::vector<int32_t> shape;
  bool has_shape = false;
  uint32_t buffer = 0;
  std::string name;
  bool quantized = false;  // has scales
  bool sparse = false;
};

struct OperatorInfo {
  uint32_t opcode_index = 0;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  uint8_t options_type = 0;
  const flatbuffers::Table* options = nullptr;  // verified for options_type
};

struct ModelData {
  AlignedBuffer file;
  uint32_t version = 0;
  std::vector<OperatorCodeInfo> operator_codes;
  std::vector<BufferInfo> buffers;
  bool has_subgraph = false;
  std::vector<TensorInfo> tensors;
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  std::vector<OperatorInfo> operators;
};

// Verifies and parses `size` bytes held by `file`. Null with `error` set
// when the bytes are not a valid model FlatBuffer.
std::shared_ptr<const ModelData> ParseModel(AlignedBuffer file, std::string* error);

// Reads and parses a file; messages as the runtime prints them.
std::shared_ptr<const ModelData> ReadModelFile(const char* path, std::string* error);

}  // namespace corvane::tflite
