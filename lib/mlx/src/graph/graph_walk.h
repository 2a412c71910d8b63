#pragma once

// Tracing a function into a graph and walking that graph into a tape, for
// export_function and compile.

#include <functional>
#include <vector>

#include "graph/mlxfn_trace.h"
#include "mlx/array.h"

namespace mlx::core {

// Arrays with the inputs' shapes, dtypes and memory but identities of their own.
std::vector<array> make_placeholders(const std::vector<array>& inputs);

// Runs fun while evaluation is refused, so the whole computation stays a graph.
std::vector<array> trace_function(const std::function<std::vector<array>(const std::vector<array>&)>& fun,
                                  const std::vector<array>& placeholders, const char* who);

struct TapeEntry {
  enum class Kind { Input, Constant, Node } kind;
  array value;                 // the entry's array (for a node: the output it was reached through)
  std::vector<array> outputs;  // a node's outputs, in order
};

struct Tape {
  std::vector<TapeEntry> entries;  // dependency order
  std::vector<array> outputs;      // the function's outputs with pass-through nodes removed
};

// Depth-first post-order from the outputs; Copy and StopGradient nodes are skipped.
Tape walk_graph(const std::vector<array>& inputs, const std::vector<array>& outputs);

// The replayable form of a tape.
Trace tape_to_trace(const Tape& tape, const std::vector<array>& inputs);

}  // namespace mlx::core
