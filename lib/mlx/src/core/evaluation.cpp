/*
 * Evaluates graphs of arrays. build_tape lists, in post-order, the arrays that have a primitive
 * but no data, and compute_within_evaluation runs each node's primitive through run_primitive,
 * which hands dense copies to primitives that cannot read strided inputs. A thread-local depth
 * counter, raised by ScopedTracing, makes evaluation throw while tracing. The walk marks arrays
 * with a counter value, so callers must hold evaluation_mutex().
 */
#include "core/evaluation.h"

#include <stdexcept>
#include <string>

#include "core/copy_collapsed.h"

namespace mlx::core {

namespace {

thread_local int tracing_depth = 0;

bool needs_eval(const array& a) { return !a.is_available() && a.has_primitive(); }

// Depth-first post-order of every array the outputs need that is not known
// yet. Called under the evaluation lock: each walk marks the arrays it has
// seen with a number of its own.
std::vector<array> build_tape(const std::vector<array>& outputs) {
  // Each walk takes a fresh number, so marks left by earlier walks never need clearing; this plain
  // static counter depends on the evaluation lock.
  static uint64_t walks = 0;
  const uint64_t walk = ++walks;
  auto first_visit = [walk](const array& a) {
    detail::ArrayDesc& d = *a.desc();
    if (d.visit == walk) {
      return false;
    }
    d.visit = walk;
    return true;
  };
  std::vector<array> tape;
  std::vector<std::pair<array, size_t>> stack;
  for (auto& out : outputs) {
    if (!needs_eval(out) || !first_visit(out)) {
      continue;
    }
    stack.emplace_back(out, 0);
    while (!stack.empty()) {
      // These are references into the stack's back element; they are used before any emplace_back
      // below, which may reallocate, and are rebound on the next pass.
      auto& [node, next] = stack.back();
      const auto& inputs = node.inputs();
      if (next < inputs.size()) {
        const array& in = inputs[next++];
        if (needs_eval(in) && first_visit(in)) {
          stack.emplace_back(in, 0);
        }
        continue;
      }
      // A node is pushed only after all of its inputs, so every node on the tape comes after what
      // it reads.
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

}  // namespace

ScopedTracing::ScopedTracing() { ++tracing_depth; }
ScopedTracing::~ScopedTracing() { --tracing_depth; }

bool is_tracing() { return tracing_depth > 0; }

std::mutex& evaluation_mutex() {
  static std::mutex m;
  return m;
}

void run_primitive(Primitive& primitive, const std::vector<array>& inputs, std::vector<array>& outputs,
                   std::vector<array>& dense) {
  if (needs_dense_copy(inputs, primitive)) {
    dense.clear();
    for (const auto& in : inputs) {
      dense.push_back(dense_version(in));
    }
    primitive.eval(dense, outputs);
    dense.clear();
  } else {
    primitive.eval(inputs, outputs);
  }
  for (auto& o : outputs) {
    if (!o.is_available()) {
      throw std::runtime_error(std::string("[eval] ") + primitive.name() + " produced no data.");
    }
  }
}

void compute_within_evaluation(const std::vector<array>& outputs) {
  std::vector<array> tape = build_tape(outputs);
  // Throws only when there is work to do: asking for arrays that are already computed is allowed
  // while tracing.
  if (!tape.empty() && is_tracing()) {
    throw std::invalid_argument(
        "[eval] Attempting to eval an array during function transformations like compile or vmap is not allowed.");
  }
  // Reused from node to node: most nodes have one output and dense inputs.
  std::vector<array> outs, dense;
  for (auto& node : tape) {
    if (node.is_available()) {
      continue;  // computed as the sibling of an earlier node
    }
    // A node without sibling outputs is its own only output; otherwise all of its outputs are
    // passed so that one call fills them.
    if (node.desc()->siblings.size() <= 1) {
      outs.assign(1, node);
    } else {
      outs = node.outputs();
    }
    run_primitive(node.primitive(), node.inputs(), outs, dense);
    for (auto& o : outs) {
      o.detach();
    }
  }
}

}  // namespace mlx::core
