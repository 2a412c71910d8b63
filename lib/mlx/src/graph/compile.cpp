/*
 * Wraps a function so that each distinct list of input shapes and dtypes is traced once into a
 * Trace, planned for replay, cached, and replayed on later calls with that signature. Copies of
 * the returned function share one cache through a shared_ptr, guarded by a mutex. Tracing runs
 * outside the lock, so two calls racing on a new signature may both trace; the first trace stored
 * is the one both use. A global flag bypasses all of this and calls the function directly.
 */
#include "mlx/compile.h"

#include <atomic>
#include <map>
#include <mutex>

#include "graph/graph_walk.h"

namespace mlx::core {

namespace {

std::atomic<bool> compile_enabled{true};

using Fn = std::function<std::vector<array>(const std::vector<array>&)>;
using Signature = std::vector<std::pair<Shape, Dtype::Val>>;

// Traces the function once per input signature and replays the recorded
// graph on later calls with the same signature.
struct CompiledFunction {
  Fn fun;
  std::mutex mutex;
  std::map<Signature, std::shared_ptr<const Trace>> cache;

  std::vector<array> operator()(const std::vector<array>& inputs) {
    if (!compile_enabled) {
      return fun(inputs);
    }
    Signature sig;
    for (auto& in : inputs) {
      sig.emplace_back(in.shape(), in.dtype().val);
    }
    std::shared_ptr<const Trace> trace;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = cache.find(sig);
      if (it != cache.end()) {
        trace = it->second;
      }
    }
    if (!trace) {
      std::vector<array> placeholders = make_placeholders(inputs);
      std::vector<array> outputs = trace_function(fun, placeholders, "compile");
      auto built = std::make_shared<Trace>(tape_to_trace(walk_graph(placeholders, outputs), placeholders));
      plan_replay(*built);
      std::lock_guard<std::mutex> lock(mutex);
      trace = cache.emplace(sig, built).first->second;
    }
    // shapeless is false because the trace's stored shapes are exactly this signature's.
    return replay(*trace, inputs, false);
  }
};

}  // namespace

std::function<std::vector<array>(const std::vector<array>&)> compile(Fn fun, bool shapeless) {
  if (shapeless) {
    throw std::invalid_argument("[compile] Shapeless compilation is not supported by this implementation.");
  }
  auto compiled = std::make_shared<CompiledFunction>();
  compiled->fun = std::move(fun);
  return [compiled](const std::vector<array>& inputs) { return (*compiled)(inputs); };
}

void disable_compile() { compile_enabled = false; }
void enable_compile() { compile_enabled = true; }

}  // namespace mlx::core
