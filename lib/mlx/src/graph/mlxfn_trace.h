#pragma once

// A function trace read from an .mlxfn file, ready to be replayed as a
// graph of primitives for each call.

#include <memory>
#include <string>
#include <vector>

#include "core/primitive.h"
#include "mlx/array.h"

namespace mlx::core {

struct TraceStep {
  std::shared_ptr<Primitive> primitive;
  std::vector<size_t> inputs;   // slots
  std::vector<size_t> outputs;  // slots
  std::vector<Shape> shapes;
  std::vector<Dtype> dtypes;
  std::vector<size_t> releases;  // slots no later step reads and no output is, dropped once this step ran
};

struct Trace {
  std::vector<std::string> keyword_names;  // sorted
  std::vector<Shape> input_shapes;         // positional inputs, then keyword inputs in name order
  std::vector<Dtype> input_dtypes;
  std::vector<size_t> input_slots;
  std::vector<std::pair<size_t, array>> constants;
  std::vector<TraceStep> steps;
  std::vector<size_t> output_slots;
  size_t slot_count = 0;
  std::vector<size_t> weight_readers;  // steps whose weights a call asks for ahead
};

// Fills each step's releases and the trace's weight readers; a trace that
// has no releases keeps every value to the end of a call.
void plan_replay(Trace& trace);

// Replays a trace on the given inputs. Outside a trace, on inputs that are
// all computed, the steps run at once and the outputs come back computed;
// should a step fail, the outputs are the graph instead, whose evaluation
// fails where it would have. Otherwise the outputs are lazy arrays.
std::vector<array> replay(const Trace& trace, const std::vector<array>& inputs, bool shapeless);

}  // namespace mlx::core
