// What an operator kernel sees: its node, its tensors and its options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "tflite_schema.h"
#include "tensor.h"

namespace corvane::tflite {

struct Kernel;

struct Node {
  int index = 0;
  int32_t code = 0;
  int32_t version = 1;
  std::string name;  // operator name for messages
  std::vector<int32_t> inputs;
  std::vector<int32_t> outputs;
  uint8_t options_type = 0;
  const flatbuffers::Table* options = nullptr;
  const Kernel* kernel = nullptr;
  bool folded = false;   // evaluated once at allocation
  bool dynamic = false;  // shapes computed when the graph runs
  // Work space and plans made at preparation, so that running allocates
  // nothing.
  std::vector<float> scratch;
  std::vector<int64_t> plan;
  std::vector<std::vector<int32_t>> shapes;
};

// Read access to a verified options table; a missing table, or one of
// another type than the operator's, reads as all defaults.
class Options {
 public:
  explicit Options(const flatbuffers::Table* table) : table_(table) {}
  int32_t Int(int id, int32_t def = 0) const;
  float Float(int id, float def = 0.0f) const;
  int8_t Byte(int id, int8_t def = 0) const;
  bool Bool(int id, bool def = false) const { return Byte(id, def ? 1 : 0) != 0; }
  // Null when absent.
  const flatbuffers::Vector<int32_t>* IntVector(int id) const;

 private:
  const flatbuffers::Table* table_;
};

enum class PrepareResult { kOk, kDynamic, kError };

class OpContext {
 public:
  OpContext(std::vector<TfLiteTensor>& tensors, Node& node, bool running)
      : tensors_(tensors), node_(node), running_(running) {}

  Node& node() { return node_; }
  int NumInputs() const { return static_cast<int>(node_.inputs.size()); }
  int NumOutputs() const { return static_cast<int>(node_.outputs.size()); }
  bool HasInput(int i) const { return i < NumInputs() && node_.inputs[i] >= 0; }
  TfLiteTensor& Input(int i) { return tensors_[node_.inputs[i]]; }
  TfLiteTensor& Output(int i) { return tensors_[node_.outputs[i]]; }
  Options GetOptions(uint8_t type) const { return Options(node_.options_type == type ? node_.options : nullptr); }

  // True when the tensor's values can be read now: always while the graph
  // runs; at allocation only for constants and values computed then.
  bool ValuesKnown(const TfLiteTensor& t) const { return running_ || t.values_ready || t.is_constant; }

  // Reports the reason a node cannot run; returns false (or kError).
  bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Sets output i's shape; fails when `type` is not the tensor's type or the
  // size is beyond what the interpreter allocates.
  bool SetOutput(int i, TfLiteType type, std::vector<int32_t> dims);

  // Sizes the node's float work space; fails beyond the tensor size limit.
  bool ReserveScratch(std::size_t floats);

  // Checks counts and the inputs' types in one call.
  bool ExpectCounts(int inputs, int outputs);
  bool ExpectType(const TfLiteTensor& t, TfLiteType type);

 private:
  std::vector<TfLiteTensor>& tensors_;
  Node& node_;
  bool running_;
};

struct Kernel {
  PrepareResult (*prepare)(OpContext&);
  bool (*eval)(OpContext&);
  // Output values depend only on input shapes (SHAPE): computed once at
  // allocation when those shapes are static.
  bool shape_only = false;
};

// The kernel of a builtin code, or null when the interpreter has none.
const Kernel* FindKernel(int32_t code);

inline PrepareResult Error() { return PrepareResult::kError; }
inline PrepareResult Ok() { return PrepareResult::kOk; }
inline PrepareResult Check(bool ok) { return ok ? PrepareResult::kOk : PrepareResult::kError; }

// Reads a 1-D (or scalar) INT32/INT64 tensor of indices.
bool ReadIndices(OpContext& ctx, const TfLiteTensor& t, std::vector<int64_t>* values);
// The indices held by input `input`; kDynamic while they are known only
// when the graph runs.
PrepareResult KnownIndices(OpContext& ctx, int input, std::vector<int64_t>* values);
// Normalises a possibly negative axis against `rank`.
bool NormalizeAxis(OpContext& ctx, int64_t axis, int rank, int* out);

// Fused activation bounds for an ActivationFunctionType; false for TANH,
// SIGN_BIT and unknown values.
bool ActivationRange(int8_t activation, float* low, float* high);
bool PrepareActivation(OpContext& ctx, int8_t activation, float* low, float* high);

// Registration of each family of kernels.
struct KernelTable;
void RegisterElementwiseBinary(KernelTable& table);
void RegisterElementwiseUnary(KernelTable& table);
void RegisterNormalization(KernelTable& table);
void RegisterMatrixProducts(KernelTable& table);
void RegisterConvolutions(KernelTable& table);
void RegisterPooling(KernelTable& table);
void RegisterFourier(KernelTable& table);
void RegisterShapeOps(KernelTable& table);
void RegisterJoinSplit(KernelTable& table);
void RegisterSlicing(KernelTable& table);
void RegisterReductions(KernelTable& table);
void RegisterResize(KernelTable& table);

struct KernelTable {
  Kernel kernels[schema::builtin::kLargestKnown + 1] = {};
  void Add(int32_t code, Kernel k) { kernels[code] = k; }
};

}  // namespace corvane::tflite
