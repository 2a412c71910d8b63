#include <optional>
#include <stdexcept>
#include <string>

#include "array_limit.h"
#include "evaluation.h"
#include "graph_walk.h"
#include "kernels.h"
#include "mlxfn_trace.h"

namespace mlx::core {

namespace {

using Slots = std::vector<std::optional<array>>;

Slots initial_slots(const Trace& trace, const std::vector<array>& inputs) {
  Slots slots(trace.slot_count);
  for (size_t i = 0; i < trace.input_slots.size(); ++i) {
    slots[trace.input_slots[i]] = inputs[i];
  }
  for (auto& [slot, c] : trace.constants) {
    slots[slot] = c;
  }
  return slots;
}

// The step's output shapes: stored, or worked out from the operands.
const std::vector<Shape>& output_shapes(const TraceStep& step, const std::vector<array>& operands, bool shapeless,
                                        std::vector<Shape>& computed) {
  if (!shapeless) {
    return step.shapes;
  }
  computed = step.primitive->output_shapes(operands);
  if (computed.size() != step.outputs.size()) {
    throw std::invalid_argument(std::string("[import_function::call] ") + step.primitive->name() +
                                " gives a different number of outputs.");
  }
  for (size_t i = 0; i < computed.size(); ++i) {
    if (!detail::within_array_limit(computed[i], step.dtypes[i])) {
      throw std::invalid_argument(std::string("[import_function::call] ") + step.primitive->name() + " gives shape " +
                                  shape_to_string(computed[i]) + " beyond the array limit.");
    }
  }
  return computed;
}

std::vector<array> outputs_of(const Trace& trace, const Slots& slots) {
  std::vector<array> outputs;
  outputs.reserve(trace.output_slots.size());
  for (size_t s : trace.output_slots) {
    outputs.push_back(*slots[s]);
  }
  return outputs;
}

void gather_operands(const TraceStep& step, const Slots& slots, std::vector<array>& operands) {
  operands.clear();
  for (size_t s : step.inputs) {
    operands.push_back(*slots[s]);
  }
}

std::vector<array> build_graph(const Trace& trace, const std::vector<array>& inputs, bool shapeless) {
  Slots slots = initial_slots(trace, inputs);
  std::vector<array> operands;
  std::vector<Shape> computed;
  for (const auto& step : trace.steps) {
    gather_operands(step, slots, operands);
    const std::vector<Shape>& shapes = output_shapes(step, operands, shapeless, computed);
    if (step.outputs.size() == 1) {
      slots[step.outputs[0]] = array(shapes[0], step.dtypes[0], step.primitive, operands);
    } else {
      auto outs = array::make_arrays(shapes, step.dtypes, step.primitive, operands);
      for (size_t i = 0; i < outs.size(); ++i) {
        slots[step.outputs[i]] = outs[i];
      }
    }
  }
  return outputs_of(trace, slots);
}

// Asks for the weights of the first weight reader from `next` on that can
// take them ahead, so that they come in while the steps before it run;
// `next` moves past it. Readers that cannot are passed by.
void prefetch_next_weights(const Trace& trace, const Slots& slots, size_t& next, std::vector<const array*>& operands) {
  while (next < trace.weight_readers.size()) {
    const TraceStep& step = trace.steps[trace.weight_readers[next++]];
    operands.clear();
    for (size_t s : step.inputs) {
      operands.push_back(slots[s] ? &*slots[s] : nullptr);
    }
    if (step.primitive->prefetch_weights(operands)) {
      return;
    }
  }
}

// Every step computed in order, each value dropped after its last reader,
// so its memory goes back to the cache while it is still warm. Nothing
// when a step fails to evaluate.
std::optional<std::vector<array>> compute_now(const Trace& trace, const std::vector<array>& inputs, bool shapeless) {
  std::lock_guard<std::mutex> lock(evaluation_mutex());
  Slots slots = initial_slots(trace, inputs);
  std::vector<array> operands, outs, dense;
  std::vector<const array*> ahead_operands;
  std::vector<Shape> computed;
  size_t next_reader = 0;
  prefetch_next_weights(trace, slots, next_reader, ahead_operands);
  for (size_t i = 0; i < trace.steps.size(); ++i) {
    const TraceStep& step = trace.steps[i];
    gather_operands(step, slots, operands);
    const std::vector<Shape>& shapes = output_shapes(step, operands, shapeless, computed);
    outs.clear();
    for (size_t i = 0; i < shapes.size(); ++i) {
      outs.emplace_back(shapes[i], step.dtypes[i], nullptr, std::vector<array>{});
    }
    try {
      run_primitive(*step.primitive, operands, outs, dense);
    } catch (...) {
      return std::nullopt;
    }
    for (size_t i = 0; i < outs.size(); ++i) {
      slots[step.outputs[i]] = std::move(outs[i]);
    }
    for (size_t s : step.releases) {
      slots[s].reset();
    }
    if (next_reader > 0 && trace.weight_readers[next_reader - 1] == i) {
      // The reader asked for last has run: on to the next.
      prefetch_next_weights(trace, slots, next_reader, ahead_operands);
    }
  }
  std::vector<array> outputs = outputs_of(trace, slots);
  // As eval leaves what it was asked for: dense.
  for (auto& out : outputs) {
    out.make_row_contiguous();
  }
  return outputs;
}

bool computable_now(const std::vector<array>& inputs) {
  if (is_tracing()) {
    return false;
  }
  for (const auto& in : inputs) {
    if (!in.is_available()) {
      return false;
    }
  }
  return true;
}

}  // namespace

void plan_replay(Trace& trace) {
  constexpr size_t kKept = static_cast<size_t>(-1);
  // The last step that reads or writes each slot; outputs are kept.
  std::vector<size_t> last(trace.slot_count, kKept);
  for (size_t i = 0; i < trace.steps.size(); ++i) {
    for (size_t s : trace.steps[i].inputs) {
      last[s] = i;
    }
    for (size_t s : trace.steps[i].outputs) {
      last[s] = i;
    }
  }
  for (size_t s : trace.output_slots) {
    last[s] = kKept;
  }
  for (auto& step : trace.steps) {
    step.releases.clear();
  }
  for (size_t s = 0; s < last.size(); ++s) {
    if (last[s] != kKept) {
      trace.steps[last[s]].releases.push_back(s);
    }
  }
  trace.weight_readers.clear();
  for (size_t i = 0; i < trace.steps.size(); ++i) {
    if (trace.steps[i].primitive->reads_weights()) {
      trace.weight_readers.push_back(i);
    }
  }
}

std::vector<array> replay(const Trace& trace, const std::vector<array>& inputs, bool shapeless) {
  if (computable_now(inputs)) {
    if (std::optional<std::vector<array>> outputs = compute_now(trace, inputs, shapeless)) {
      return *std::move(outputs);
    }
  }
  return build_graph(trace, inputs, shapeless);
}

}  // namespace mlx::core
