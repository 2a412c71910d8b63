#include "graph/constant_folding.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/evaluation.h"
#include "mlx/transforms.h"

namespace mlx::core {

namespace {

// Folded values stay in memory as long as the function: only small ones
// are kept, so a step that makes a large array from a weight stays a step,
// and a trace keeps no more than a few megabytes of them.
constexpr size_t kFoldedBytes = size_t{256} << 10;
constexpr size_t kFoldedBytesPerTrace = size_t{16} << 20;

bool small(const Shape& shape, Dtype dtype) {
  size_t bytes = size_of(dtype);
  for (int d : shape) {
    if (d < 0 || (d > 0 && bytes > kFoldedBytes / static_cast<size_t>(d))) {
      return false;
    }
    bytes *= static_cast<size_t>(d);
  }
  return bytes <= kFoldedBytes;
}

// A transposition of a constant is a view of it, whatever its size: kept,
// it takes no memory, and a product whose weights it gives finds them
// among the constants, which it can ask for ahead (see replay.cpp).
bool is_view(const TraceStep& step) { return std::string_view(step.primitive->name()) == "Transpose"; }

std::vector<array> view_of(const TraceStep& step, const std::vector<array>& operands,
                           const std::vector<Shape>& shapes) {
  std::vector<array> outs{array(shapes[0], step.dtypes[0], nullptr, {})}, dense;
  std::lock_guard<std::mutex> lock(evaluation_mutex());
  run_primitive(*step.primitive, operands, outs, dense);
  return outs;
}

// The step's outputs, evaluated, or nothing where they are large or fail.
std::optional<std::vector<array>> evaluate(const TraceStep& step, const std::vector<std::optional<array>>& value,
                                           bool shapeless) {
  std::vector<array> operands;
  for (size_t s : step.inputs) {
    operands.push_back(*value[s]);
  }
  try {
    std::vector<Shape> shapes = shapeless ? step.primitive->output_shapes(operands) : step.shapes;
    if (shapes.size() != step.outputs.size() || step.dtypes.size() != step.outputs.size()) {
      return std::nullopt;
    }
    if (is_view(step) && shapes.size() == 1) {
      return view_of(step, operands, shapes);
    }
    for (size_t i = 0; i < shapes.size(); ++i) {
      if (!small(shapes[i], step.dtypes[i])) {
        return std::nullopt;
      }
    }
    std::vector<array> outs = shapes.size() == 1
                                  ? std::vector<array>{array(shapes[0], step.dtypes[0], step.primitive, operands)}
                                  : array::make_arrays(shapes, step.dtypes, step.primitive, operands);
    eval(outs);
    return outs;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void fold_constant_steps(Trace& trace, bool shapeless) {
  std::vector<std::optional<array>> value(trace.slot_count);
  for (auto& [slot, c] : trace.constants) {
    value[slot] = c;
  }
  std::vector<TraceStep> kept;
  std::vector<size_t> folded;
  size_t folded_bytes = 0;
  for (TraceStep& step : trace.steps) {
    bool constant = !step.outputs.empty() && (is_view(step) || folded_bytes < kFoldedBytesPerTrace);
    for (size_t s : step.inputs) {
      constant = constant && value[s].has_value();
    }
    if (constant) {
      if (std::optional<std::vector<array>> outs = evaluate(step, value, shapeless)) {
        for (size_t i = 0; i < outs->size(); ++i) {
          value[step.outputs[i]] = (*outs)[i];
          folded.push_back(step.outputs[i]);
          folded_bytes += is_view(step) ? 0 : (*outs)[i].nbytes();
        }
        continue;
      }
    }
    kept.push_back(std::move(step));
  }
  // Only the folded values that a remaining step or an output reads are kept.
  std::vector<bool> read(trace.slot_count, false);
  for (const TraceStep& step : kept) {
    for (size_t s : step.inputs) {
      read[s] = true;
    }
  }
  for (size_t s : trace.output_slots) {
    read[s] = true;
  }
  for (size_t s : folded) {
    if (read[s]) {
      trace.constants.emplace_back(s, *value[s]);
    }
  }
  trace.steps = std::move(kept);
}

}  // namespace mlx::core
