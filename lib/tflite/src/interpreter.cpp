/*
 * Builds and runs a graph from a parsed model. Create checks the schema version, that a subgraph
 * exists and each operator code, then BuildNodes turns operators into Nodes with kernels and
 * checks their tensor indices and producer order, and BuildTensors sizes every tensor and binds
 * constant data. AllocateTensors resets non-constant tensors to their stored shapes, gives them
 * storage under one byte limit shared by all tensors, and prepares nodes in stored order,
 * evaluating once any node whose inputs are already known. Invoke runs the remaining nodes in that
 * order, preparing dynamic ones again and attaching their storage first.
 */
#include "interpreter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "error_reporter.h"
#include "memory_limits.h"
#include "operator_names.h"

namespace corvane::tflite {
namespace {

namespace b = schema::builtin;

// Versions accepted for every builtin; the runtime registers each operator
// with a range, and refuses versions from newer converters.
constexpr int32_t kMaxOperatorVersion = 16;

// BROADCAST_TO needs version 2 or later; every other builtin accepts 1 to kMaxOperatorVersion.
int32_t MinOperatorVersion(int32_t code) { return code == b::kBroadcastTo ? 2 : 1; }

bool ResolveOperatorCodes(const ModelData& m) {
  for (const OperatorCodeInfo& c : m.operator_codes) {
    if (c.code < 0 || c.code > b::kLargestKnown) {
      ReportError("Op builtin_code out of range: %d. Are you using old TFLite binary with newer model?", c.code);
      ReportError("Registration failed.");
      return false;
    }
    // Custom codes skip the version check; their null kernel is reported at preparation instead.
    if (c.code == b::kCustom) continue;
    if (c.version < MinOperatorVersion(c.code) || c.version > kMaxOperatorVersion) {
      ReportError(
          "Didn't find op for builtin opcode '%s' version '%d'. An older version of this builtin might be "
          "supported. Are you using an old TFLite binary with a newer model?",
          OperatorName(c.code), c.version);
      ReportError("Registration failed.");
      return false;
    }
  }
  return true;
}

// -1 marks an omitted optional tensor and passes only where optional_allowed is set. With 5
// tensors, {0, -1, 4} passes as node inputs, -1 fails as an output, and 5 fails anywhere.
bool CheckIndices(const std::vector<int32_t>& indices, std::size_t tensor_count, bool optional_allowed,
                  const char* where) {
  for (int32_t i : indices) {
    if ((i == -1 && optional_allowed) || (i >= 0 && static_cast<std::size_t>(i) < tensor_count)) continue;
    ReportError("Invalid tensor index %d in %s. The subgraph has %zu tensors", i, where, tensor_count);
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Interpreter> Interpreter::Create(std::shared_ptr<const ModelData> model) {
  // This check and the ones below return null; a partly built interpreter is destroyed with its
  // unique_ptr.
  if (model->version != schema::kSchemaVersion) {
    ReportError("Model provided is schema version %u not equal to supported version %u.", model->version,
                schema::kSchemaVersion);
    return nullptr;
  }
  if (!model->has_subgraph) {
    ReportError("No subgraph in the model.");
    return nullptr;
  }
  if (!ResolveOperatorCodes(*model)) return nullptr;
  std::unique_ptr<Interpreter> interpreter(new Interpreter(std::move(model)));
  if (!interpreter->BuildNodes() || !interpreter->BuildTensors()) return nullptr;
  return interpreter;
}

bool Interpreter::BuildNodes() {
  const ModelData& m = *model_;
  const std::size_t count = m.tensors.size();
  for (std::size_t n = 0; n < m.operators.size(); ++n) {
    const OperatorInfo& op = m.operators[n];
    // opcode_index is unsigned, so only the upper bound needs a check.
    if (op.opcode_index >= m.operator_codes.size()) {
      ReportError("Missing registration for opcode_index %u", op.opcode_index);
      return false;
    }
    // Indices are checked before the loops below use them as subscripts into producer and tensors.
    if (!CheckIndices(op.inputs, count, true, "node inputs") ||
        !CheckIndices(op.outputs, count, false, "node outputs")) {
      return false;
    }
    const OperatorCodeInfo& code = m.operator_codes[op.opcode_index];
    Node node;
    node.index = static_cast<int>(n);
    node.code = code.code;
    node.version = code.version;
    node.name = code.code == b::kCustom ? code.custom_code : OperatorName(code.code);
    node.inputs = op.inputs;
    node.outputs = op.outputs;
    node.options_type = op.options_type;
    node.options = op.options;
    // Custom ops always get a null kernel, and builtins get one when the table has none. Both
    // still load here and fail only when AllocateTensors prepares them.
    node.kernel = code.code == b::kCustom ? nullptr : FindKernel(code.code);
    nodes_.push_back(std::move(node));
  }
  // Each tensor has at most one producer, never the node that reads it:
  // shapes are computed once per tensor, in place writes would overlap.
  constexpr std::size_t kNoProducer = static_cast<std::size_t>(-1);
  // producer[t] is the index of the node that writes tensor t.
  std::vector<std::size_t> producer(count, kNoProducer);
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    const Node& node = nodes_[n];
    for (int32_t o : node.outputs) {
      const bool reads_it = std::find(node.inputs.begin(), node.inputs.end(), o) != node.inputs.end();
      // If node 0 writes tensor 3, a later node writing tensor 3 fails here, and so does any node
      // listing 3 among both its inputs and its outputs.
      if (producer[o] != kNoProducer || reads_it) {
        ReportError("Tensor %d is written by more than one operator or read by its own.", o);
        return false;
      }
      producer[o] = n;
    }
  }
  // A tensor read before its producer runs would be read with the shape and
  // storage of an earlier invoke, or none at all.
  for (std::size_t n = 0; n < nodes_.size(); ++n) {
    for (int32_t i : nodes_[n].inputs) {
      // If node 1 reads tensor 5 and node 4 writes it, producer 4 > 1 rejects the model. Graph
      // inputs and constants have no producer and always pass, and -1 entries are skipped.
      if (i >= 0 && producer[i] != kNoProducer && producer[i] > n) {
        ReportError("Tensor %d is read by operator %zu before operator %zu writes it.", i, n, producer[i]);
        return false;
      }
    }
  }
  if (!CheckIndices(m.inputs, count, false, "subgraph inputs") ||
      !CheckIndices(m.outputs, count, false, "subgraph outputs")) {
    return false;
  }
  inputs_ = m.inputs;
  outputs_ = m.outputs;
  return true;
}

bool Interpreter::BuildTensors() {
  const ModelData& m = *model_;
  // One tensor per model tensor, built once, so the pointers that Input and Output hand out stay
  // valid.
  tensors_ = std::vector<TfLiteTensor>(m.tensors.size());
  for (std::size_t i = 0; i < m.tensors.size(); ++i) {
    const TensorInfo& info = m.tensors[i];
    TfLiteTensor& t = tensors_[i];
    if (info.buffer >= m.buffers.size()) {
      ReportError("Tensor %zu specifies out of range buffer %u (only %zu buffers).", i, info.buffer, m.buffers.size());
      return false;
    }
    t.type = TypeFromFile(info.type);
    t.name = info.name;
    t.dims = info.shape;
    t.quantized = info.quantized;
    // An element size of 0 means the interpreter has no representation for the type.
    if (ElementSize(t.type) == 0) {
      ReportError("Tensor %zu has type %d, which this interpreter does not hold.", i, info.type);
      return false;
    }
    if (info.sparse) {
      ReportError("Tensor %zu is sparse; sparse tensors are not supported.", i);
      return false;
    }
    // Each multiply is checked first, so the size never passes 2^31 bytes. For example, float [1,
    // 224, 224, 3] goes 4, 4, 896, 200704, then 602112 bytes. After a zero dimension the size
    // stays 0.
    int64_t bytes = static_cast<int64_t>(ElementSize(t.type));
    for (int32_t d : t.dims) {
      if (d < 0 || (d > 0 && bytes > (int64_t{1} << 31) / d)) {
        ReportError("Tensor %zu has an unusable shape.", i);
        return false;
      }
      bytes *= d;
    }
    t.bytes = static_cast<std::size_t>(bytes);
    const BufferInfo& buffer = m.buffers[info.buffer];
    // An empty buffer means the tensor has no data in the file; it gets storage at allocation.
    if (buffer.size == 0) continue;
    if (buffer.size != t.bytes) {
      ReportError("Tensor %zu has %zu bytes of data, its shape needs %zu.", i, buffer.size, t.bytes);
      return false;
    }
    t.is_constant = true;
    t.values_ready = true;
    const std::size_t align = ElementSize(t.type);
    // Model memory is used in place only when its address is a multiple of the element size: a
    // float buffer at an address 6 past such a multiple gives 6 % 4 = 2, so it is copied into the
    // tensor's own storage.
    if (reinterpret_cast<uintptr_t>(buffer.data) % align == 0) {
      t.data = const_cast<uint8_t*>(buffer.data);  // the runtime hands out model memory too
    } else {
      t.storage.Resize(t.bytes);
      std::memcpy(t.storage.data(), buffer.data, t.bytes);
      t.data = t.storage.data();
    }
  }
  return true;
}

// Storage is never null once allocated, even for empty tensors, so that
// kernels may pass it to memcpy with a zero length.
bool Interpreter::AttachStorage(TfLiteTensor& t) {
  // At least one byte, so data is never null. Only growth beyond the current capacity is counted
  // into reserved_bytes_. Testing against limit - reserved_bytes_ after checking reserved_bytes_
  // <= limit means the sum cannot overflow: with limit 100 and 90 reserved, growing a tensor by 12
  // fails.
  const std::size_t needed = std::max<std::size_t>(t.bytes, 1);
  if (needed > t.storage.capacity()) {
    const std::size_t growth = needed - t.storage.capacity();
    const std::size_t limit = detail::MaxInterpreterBytes();
    if (reserved_bytes_ > limit || growth > limit - reserved_bytes_) {
      ReportError("Tensor '%s' would take the model's tensors beyond %zu bytes.", t.name.c_str(), limit);
      return false;
    }
    reserved_bytes_ += growth;
  }
  t.storage.Resize(needed);
  t.data = t.storage.data();
  return true;
}

bool Interpreter::AllocateOutputs(Node& node) {
  for (int32_t o : node.outputs) {
    if (!AttachStorage(tensors_[o])) return false;
  }
  return true;
}

bool Interpreter::PrepareNode(Node& node) {
  // Not running: only constants and values computed at allocation count as known.
  OpContext ctx(tensors_, node, false);
  for (const std::vector<int32_t>* list : {&node.inputs, &node.outputs}) {
    for (int32_t i : *list) {
      if (i >= 0 && tensors_[i].quantized) {
        return ctx.Fail("tensor '%s' is quantized; only float models are supported", tensors_[i].name.c_str());
      }
    }
  }
  if (node.kernel == nullptr) {
    if (node.code == b::kCustom) {
      ReportError("Encountered unresolved custom op: %s.", node.name.c_str());
      std::fprintf(stderr, "See instructions: https://www.tensorflow.org/lite/guide/ops_custom \n");
    } else {
      ReportError("Operator %s (builtin code %d) is not supported by this interpreter.", node.name.c_str(), node.code);
    }
    return false;
  }
  // A shape_only kernel counts every input as known, since only input shapes decide its outputs.
  bool inputs_known = true;
  for (int32_t i : node.inputs) {
    if (i < 0) continue;
    const TfLiteTensor& t = tensors_[i];
    // A dynamic input makes the node dynamic, so its prepare waits for Invoke.
    if (t.dynamic) node.dynamic = true;
    inputs_known = inputs_known && (ctx.ValuesKnown(t) || node.kernel->shape_only);
  }
  if (!node.dynamic) {
    const PrepareResult r = node.kernel->prepare(ctx);
    if (r == PrepareResult::kError) return false;
    // A kernel may answer kDynamic itself, for instance when KnownIndices finds an index input
    // whose values are not yet known.
    node.dynamic = r == PrepareResult::kDynamic;
  }
  if (node.dynamic) {
    // Nodes are prepared in stored order, so marking these outputs dynamic reaches every later
    // reader.
    for (int32_t o : node.outputs) tensors_[o].dynamic = true;
    return true;
  }
  if (!AllocateOutputs(node)) return false;
  // A node without inputs is never folded and runs at each Invoke. Two constants added together
  // are folded once, and their outputs become ready, so a node reading them may fold in turn.
  if (inputs_known && !node.inputs.empty()) {
    // Operators of constants run once here, as the runtime does for
    // DEQUANTIZE of float16 weights and SHAPE of static shapes.
    if (!node.kernel->eval(ctx)) return false;
    node.folded = true;
    for (int32_t o : node.outputs) tensors_[o].values_ready = true;
  }
  return true;
}

TfLiteStatus Interpreter::AllocateTensors() {
  if (ready_) return kTfLiteOk;
  const ModelData& m = *model_;
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    TfLiteTensor& t = tensors_[i];
    // Constants keep the data and size that BuildTensors gave them.
    if (t.is_constant) continue;
    t.dims = m.tensors[i].shape;
    // This stored shape already passed the 2^31-byte check in BuildTensors.
    t.bytes = static_cast<std::size_t>(NumElements(t.dims)) * ElementSize(t.type);
    t.dynamic = false;
    t.values_ready = false;
    if (!AttachStorage(t)) return kTfLiteError;
  }
  for (Node& node : nodes_) {
    // Flags are cleared so that a retry after a failed allocation starts afresh.
    node.folded = false;
    node.dynamic = false;
    if (!PrepareNode(node)) {
      ReportError("Node number %d (%s) failed to prepare.", node.index, node.name.c_str());
      return kTfLiteError;
    }
  }
  ready_ = true;
  return kTfLiteOk;
}

TfLiteStatus Interpreter::Invoke() {
  if (!ready_) {
    ReportError("Invoke called on model that is not ready.");
    return kTfLiteError;
  }
  for (Node& node : nodes_) {
    // A folded node already wrote its outputs during AllocateTensors.
    if (node.folded) continue;
    OpContext ctx(tensors_, node, true);
    // A dynamic node is prepared with the current shapes and values, then its outputs get storage
    // for the new sizes; only kOk is accepted, so kDynamic here counts as failure.
    if (node.dynamic) {
      if (node.kernel->prepare(ctx) != PrepareResult::kOk) {
        ReportError("Node number %d (%s) failed to prepare.", node.index, node.name.c_str());
        return kTfLiteError;
      }
      if (!AllocateOutputs(node)) {
        ReportError("Node number %d (%s) failed to invoke.", node.index, node.name.c_str());
        return kTfLiteError;
      }
    }
    if (!node.kernel->eval(ctx)) {
      ReportError("Node number %d (%s) failed to invoke.", node.index, node.name.c_str());
      return kTfLiteError;
    }
  }
  return kTfLiteOk;
}

}  // namespace corvane::tflite
