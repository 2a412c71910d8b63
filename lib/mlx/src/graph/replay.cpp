#include <optional>
#include <stdexcept>
#include <string>

#include "core/array_limit.h"
#include "core/evaluation.h"
#include "core/shape_arithmetic.h"
#include "cpu/product_runner.h"
#include "graph/graph_walk.h"
#include "graph/mlxfn_trace.h"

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

// Asks for the weights of the first weight reader from `next` on that has
// not run and can take them ahead, so that they come in while the steps
// before it run; `next` moves past it. Readers that cannot are passed by.
void prefetch_next_weights(const Trace& trace, const Slots& slots, const std::vector<char>& ran, size_t& next,
                           std::vector<const array*>& operands) {
  while (next < trace.weight_readers.size()) {
    const size_t r = next++;
    if (ran[r]) {
      continue;
    }
    const TraceStep& step = trace.steps[trace.weight_readers[r]];
    operands.clear();
    for (size_t s : step.inputs) {
      operands.push_back(slots[s] ? &*slots[s] : nullptr);
    }
    if (step.primitive->prefetch_weights(operands)) {
      return;
    }
  }
}

bool computed(const TraceStep& step, const Slots& slots) {
  for (size_t s : step.inputs) {
    if (!slots[s]) {
      return false;
    }
  }
  return true;
}

// How many weight readers past one a call looks through for others that
// can run with it: a layer's query, key and value products stand a few
// apart, with attention's products between them.
constexpr size_t kReadersLookedAhead = 4;

// Every step computed in order, each value dropped after its last reader,
// so its memory goes back to the cache while it is still warm. A weight
// reader runs together with the next few whose operands are all computed
// already (the query, key and value products of one input, say), in one
// hand-out to the pool. Nothing when a step fails to evaluate.
std::optional<std::vector<array>> compute_now(const Trace& trace, const std::vector<array>& inputs, bool shapeless) {
  std::lock_guard<std::mutex> lock(evaluation_mutex());
  Slots slots = initial_slots(trace, inputs);
  std::vector<array> operands, outs, dense;
  std::vector<const array*> ahead_operands;
  std::vector<Shape> computed_shapes;
  // In order, a step's operands hold the last references to the values
  // it releases, so that it may take their memory (a cache update does).
  auto run_step = [&](const TraceStep& step, bool in_order) {
    gather_operands(step, slots, operands);
    if (in_order) {
      for (size_t s : step.releases) {
        slots[s].reset();
      }
    }
    const std::vector<Shape>& shapes = output_shapes(step, operands, shapeless, computed_shapes);
    outs.clear();
    for (size_t o = 0; o < shapes.size(); ++o) {
      outs.emplace_back(shapes[o], step.dtypes[o], nullptr, std::vector<array>{});
    }
    run_primitive(*step.primitive, operands, outs, dense);
    for (size_t o = 0; o < outs.size(); ++o) {
      slots[step.outputs[o]] = std::move(outs[o]);
    }
  };
  const std::vector<size_t>& readers = trace.weight_readers;
  std::vector<char> ran(readers.size(), 0);
  size_t next_reader = 0;  // the reader after the one whose weights were asked for last
  size_t reader = 0;       // the next reader in the steps' order
  prefetch_next_weights(trace, slots, ran, next_reader, ahead_operands);
  for (size_t i = 0; i < trace.steps.size(); ++i) {
    const TraceStep& step = trace.steps[i];
    try {
      if (reader == readers.size() || readers[reader] != i) {
        run_step(step, true);
      } else if (const size_t first = reader++; !ran[first]) {
        size_t group[ScopedProductGroup::kMostProducts] = {first}, count = 1;
        for (size_t r = first + 1;
             r < readers.size() && r <= first + kReadersLookedAhead && count < ScopedProductGroup::kMostProducts; ++r) {
          if (!ran[r] && computed(trace.steps[readers[r]], slots)) {
            group[count++] = r;
          }
        }
        {
          ScopedProductGroup products;
          for (size_t g = 0; g < count; ++g) {
            run_step(trace.steps[readers[group[g]]], false);
          }
        }
        for (size_t g = 0; g < count; ++g) {
          ran[group[g]] = 1;
        }
        if (next_reader > 0 && ran[next_reader - 1]) {
          // The reader asked for last has run: on to the next.
          prefetch_next_weights(trace, slots, ran, next_reader, ahead_operands);
        }
      }
    } catch (...) {
      return std::nullopt;
    }
    for (size_t s : step.releases) {
      slots[s].reset();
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
