/*
 * Evaluates lazy arrays: build_tape lists, with inputs before their users, every array that has a
 * primitive and no data yet. eval then runs each primitive in that order under one process-wide
 * mutex. Inputs get dense copies first when the primitive cannot take strided memory, each
 * computed output is checked and detached, and the requested outputs end up row-contiguous.
 */
#include "mlx/transforms.h"

#include <mutex>
#include <unordered_set>

#include "graph_walk.h"
#include "primitive.h"

namespace mlx::core {

namespace {

bool needs_eval(const array& a) { return !a.is_available() && a.has_primitive(); }

// Depth-first post-order of every array the outputs need that is not known yet.
std::vector<array> build_tape(const std::vector<array>& outputs) {
  std::vector<array> tape;
  // Keyed by descriptor, so an array reached twice, or listed twice in outputs, enters the tape
  // once.
  std::unordered_set<const detail::ArrayDesc*> seen;
  std::vector<std::pair<array, size_t>> stack;
  for (auto& out : outputs) {
    if (!needs_eval(out) || !seen.insert(out.desc().get()).second) {
      continue;
    }
    stack.emplace_back(out, 0);
    while (!stack.empty()) {
      // next is the index of the node's next input to visit; the reference into stack is not used
      // after emplace_back, which may reallocate, because the loop continues at once.
      auto& [node, next] = stack.back();
      const auto& inputs = node.inputs();
      if (next < inputs.size()) {
        const array& in = inputs[next++];
        if (needs_eval(in) && seen.insert(in.desc().get()).second) {
          stack.emplace_back(in, 0);
        }
        continue;
      }
      // All of the node's inputs are already on the tape, so the node follows them.
      tape.push_back(std::move(node));
      stack.pop_back();
    }
  }
  return tape;
}

bool needs_dense_copy(const std::vector<array>& inputs, const Primitive& p) {
  if (p.accepts_strided_inputs()) {
    return false;
  }
  for (const auto& in : inputs) {
    if (!in.is_row_contiguous()) {
      return true;
    }
  }
  return false;
}

// The same elements in dense memory; the original array is left as it is.
array dense_version(const array& in) {
  if (in.is_row_contiguous()) {
    return in;
  }
  array copy(in.shape(), in.dtype(), nullptr, {});
  copy.set_view(in, 0, in.strides());
  copy.make_row_contiguous();
  return copy;
}

std::mutex& eval_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

void eval(std::vector<array> outputs) {
  // One evaluation at a time across threads.
  std::lock_guard<std::mutex> lock(eval_mutex());
  std::vector<array> tape = build_tape(outputs);
  // Throws only when something is left to compute while tracing; outputs that are already
  // available pass.
  if (!tape.empty() && is_tracing()) {
    throw std::invalid_argument(
        "[eval] Attempting to eval an array during function transformations like compile or vmap is not allowed.");
  }
  for (auto& node : tape) {
    if (node.is_available()) {
      continue;  // computed as the sibling of an earlier node
    }
    std::vector<array> outs = node.outputs();
    auto primitive = node.primitive_ptr();
    // For example, a transposed input to a primitive that does not accept strided inputs is copied
    // densely for this call only, and node.inputs() keep their layout.
    if (needs_dense_copy(node.inputs(), *primitive)) {
      std::vector<array> dense;
      for (const auto& in : node.inputs()) {
        dense.push_back(dense_version(in));
      }
      primitive->eval(dense, outs);
    } else {
      primitive->eval(node.inputs(), outs);
    }
    for (auto& o : outs) {
      if (!o.is_available()) {
        throw std::runtime_error(std::string("[eval] ") + primitive->name() + " produced no data.");
      }
      o.detach();
    }
  }
  // What the caller asked for is read through data<T>(), so it is dense.
  for (auto& out : outputs) {
    out.make_row_contiguous();
  }
}

void async_eval(std::vector<array> outputs) { eval(std::move(outputs)); }

}  // namespace mlx::core
