/*
 * Turns a traced function's graph into a Trace. Placeholders stand in for the inputs, and the
 * function runs under ScopedTracing. walk_graph then collects every reachable array in dependency
 * order, and tape_to_trace numbers each distinct array as a slot. Arrays are identified by their
 * descriptor pointer, so copies of one array share a slot. Copy and StopGradient nodes are skipped
 * through resolve wherever an operand or output is taken, so their input's slot stands for them.
 */
#include "graph/graph_walk.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/evaluation.h"
#include "core/primitives.h"

namespace mlx::core {

namespace {

bool is_pass_through(const array& a) {
  if (!a.has_primitive()) {
    return false;
  }
  // Only Unary primitives with these two ops pass through; every other node stays in the graph.
  auto* u = dynamic_cast<Unary*>(&a.primitive());
  return u != nullptr && (u->op() == UnaryOp::Copy || u->op() == UnaryOp::StopGradient);
}

// Follows a whole chain: for example, Copy(StopGradient(x)) resolves to x.
array resolve(array a) {
  while (is_pass_through(a)) {
    a = a.inputs()[0];
  }
  return a;
}

}  // namespace

std::vector<array> make_placeholders(const std::vector<array>& inputs) {
  std::vector<array> out;
  for (auto& in : inputs) {
    array source = in;
    // The real input is evaluated first, so its memory exists before the placeholder views it.
    source.eval();
    // The placeholder has no primitive and a descriptor of its own; it shares the source's memory
    // from offset 0 with the source's strides.
    array p(in.shape(), in.dtype(), nullptr, {});
    p.set_view(source, 0, source.strides());
    out.push_back(p);
  }
  return out;
}

std::vector<array> trace_function(const std::function<std::vector<array>(const std::vector<array>&)>& fun,
                                  const std::vector<array>& placeholders, const char* who) {
  (void)who;
  ScopedTracing scope;
  return fun(placeholders);
}

Tape walk_graph(const std::vector<array>& inputs, const std::vector<array>& outputs) {
  Tape tape;
  std::unordered_set<const detail::ArrayDesc*> input_set, seen;
  for (auto& in : inputs) {
    input_set.insert(in.desc().get());
  }
  std::vector<std::pair<array, size_t>> stack;
  for (const auto& raw : outputs) {
    array out = resolve(raw);
    tape.outputs.push_back(out);
    // An output that was already reached (repeated, or computed on the way to an earlier output)
    // is not walked again, but it still appears in tape.outputs.
    if (seen.count(out.desc().get())) {
      continue;
    }
    seen.insert(out.desc().get());
    stack.emplace_back(out, 0);
    while (!stack.empty()) {
      auto& [node, next] = stack.back();
      // Inputs and arrays without a primitive are leaves; their operands are never visited.
      bool expand = !input_set.count(node.desc().get()) && node.has_primitive();
      if (expand && next < node.inputs().size()) {
        array in = resolve(node.inputs()[next++]);
        // An array is marked seen when it is pushed, so a shared operand is walked only once.
        if (seen.insert(in.desc().get()).second) {
          stack.emplace_back(in, 0);
        }
        continue;
      }
      TapeEntry e{TapeEntry::Kind::Input, node, {}};
      if (input_set.count(node.desc().get())) {
        e.kind = TapeEntry::Kind::Input;
      } else if (!node.has_primitive()) {
        e.kind = TapeEntry::Kind::Constant;
      } else {
        e.kind = TapeEntry::Kind::Node;
        e.outputs = node.outputs();
        // All outputs of a multi-output node are marked seen, so reaching a sibling output later
        // does not add the node a second time.
        for (auto& o : e.outputs) {
          seen.insert(o.desc().get());
        }
      }
      tape.entries.push_back(std::move(e));
      stack.pop_back();
    }
  }
  return tape;
}

Trace tape_to_trace(const Tape& tape, const std::vector<array>& inputs) {
  Trace t;
  std::unordered_map<const detail::ArrayDesc*, size_t> slots;
  auto slot_of = [&](const array& a) {
    auto it = slots.find(a.desc().get());
    if (it != slots.end()) {
      return it->second;
    }
    // Slots are numbered in first-seen order, so inputs with distinct descriptors take slots 0 to
    // n-1.
    size_t s = slots.size();
    slots[a.desc().get()] = s;
    return s;
  };
  for (auto& in : inputs) {
    t.input_shapes.push_back(in.shape());
    t.input_dtypes.push_back(in.dtype());
    t.input_slots.push_back(slot_of(in));
  }
  for (const auto& e : tape.entries) {
    if (e.kind == TapeEntry::Kind::Constant) {
      t.constants.emplace_back(slot_of(e.value), e.value);
    } else if (e.kind == TapeEntry::Kind::Node) {
      TraceStep step;
      step.primitive = e.value.primitive_ptr();
      for (auto& in : e.value.inputs()) {
        step.inputs.push_back(slot_of(resolve(in)));
      }
      for (auto& o : e.outputs) {
        step.outputs.push_back(slot_of(o));
        step.shapes.push_back(o.shape());
        step.dtypes.push_back(o.dtype());
      }
      t.steps.push_back(std::move(step));
    }
  }
  for (auto& o : tape.outputs) {
    t.output_slots.push_back(slot_of(o));
  }
  t.slot_count = slots.size();
  return t;
}

}  // namespace mlx::core
