#pragma once

// What eval, a replay that computes as it goes and a primitive that
// computes through others share: one evaluation at a time, running one
// node's primitive on operands it can read, and no evaluation while a
// function is traced.

#include <mutex>
#include <vector>

#include "core/primitive.h"

namespace mlx::core {

// Held while anything is computed: the marks of a graph walk, the caches
// of the kernels and the thread pool serve one evaluation at a time.
std::mutex& evaluation_mutex();

// Computes outputs from inputs. A primitive that reads only dense memory
// gets dense copies of strided views (made in `dense`, the caller's
// scratch); an output the primitive left without data is an error.
void run_primitive(Primitive& primitive, const std::vector<array>& inputs, std::vector<array>& outputs,
                   std::vector<array>& dense);

// Held while a function is traced on this thread: evaluation is refused
// then, so the whole computation stays a graph.
struct ScopedTracing {
  ScopedTracing();
  ~ScopedTracing();
};
bool is_tracing();

// Computes what outputs need on the calling thread, which holds
// evaluation_mutex(): for a primitive that computes through others.
void compute_within_evaluation(const std::vector<array>& outputs);

}  // namespace mlx::core
