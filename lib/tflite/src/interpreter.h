// The graph of a model's first subgraph: tensors allocated once, operators
// prepared in stored order and run on the CPU.
#pragma once

#include <memory>
#include <vector>

#include "kernel.h"
#include "model_data.h"

namespace corvane::tflite {

class Interpreter {
 public:
  // Null after reporting why the graph cannot be built.
  static std::unique_ptr<Interpreter> Create(std::shared_ptr<const ModelData> model);

  TfLiteStatus AllocateTensors();
  TfLiteStatus Invoke();

  int32_t InputCount() const { return static_cast<int32_t>(inputs_.size()); }
  int32_t OutputCount() const { return static_cast<int32_t>(outputs_.size()); }
  TfLiteTensor* Input(int32_t i) { return &tensors_[inputs_[i]]; }
  const TfLiteTensor* Output(int32_t i) const { return &tensors_[outputs_[i]]; }

 private:
  explicit Interpreter(std::shared_ptr<const ModelData> model) : model_(std::move(model)) {}
  bool BuildTensors();
  bool BuildNodes();
  bool PrepareNode(Node& node);
  bool AllocateOutputs(Node& node);
  bool AttachStorage(TfLiteTensor& t);

  std::shared_ptr<const ModelData> model_;
  std::vector<TfLiteTensor> tensors_;  // never resized after creation
  std::vector<Node> nodes_;
  std::vector<int32_t> inputs_;
  std::vector<int32_t> outputs_;
  bool ready_ = false;
  std::size_t reserved_bytes_ = 0;  // storage held by all tensors
};

}  // namespace corvane::tflite
