/*
 * Merges repeated work in a trace. Small constants with equal dtype, shape and bytes become one
 * slot. A step whose key matches an earlier kept step is dropped, and its output slots are
 * redirected to that step's outputs. Keys are byte strings built from raw values, with each
 * variable-length part prefixed by its length. `same` is updated as steps are visited, so each
 * step's inputs are rewritten before its key is built; this lets chains of duplicates collapse one
 * after another. Slots that are function outputs are never merged.
 */
#include "graph/common_steps.h"

#include <cstring>
#include <string>
#include <unordered_map>
#include <variant>

namespace mlx::core {

namespace {

// Constants up to this size are compared by their bytes.
constexpr size_t kComparedConstantBytes = size_t{64} << 10;

// Appends the sizeof(T) raw bytes of v, so two values give equal key bytes only when their bytes
// are equal.
template <typename T>
void append(std::string& key, const T& v) {
  key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
void append_all(std::string& key, const std::vector<T>& values) {
  // The count goes first, so shapes {2,3} then {4} give different bytes from {2} then {3,4}.
  append(key, values.size());
  key.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

void append_field(std::string& key, const StateField& field) {
  // The variant's alternative index goes first, so an integer and a float field with the same bits
  // still give different keys.
  append(key, field.index());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          append(key, v.size());
          key.append(v);
        } else if constexpr (std::is_same_v<V, RawField>) {
          append(key, v.bytes.size());
          key.append(v.bytes);
        } else if constexpr (std::is_same_v<V, Dtype>) {
          append(key, v.val);
        } else if constexpr (std::is_arithmetic_v<V>) {
          append(key, v);  // floats by their bits
        } else {
          append_all(key, v);
        }
      },
      field);
}

// Everything a step's outputs depend on: what it computes and from what.
std::string step_key(const TraceStep& step) {
  // The '\0' ends the name before the state bytes begin.
  std::string key = step.primitive->name();
  key.push_back('\0');
  for (const StateField& field : step.primitive->state()) {
    append_field(key, field);
  }
  // The inputs are already rewritten through `same`, so a step reading a merged duplicate matches
  // one reading the original.
  append_all(key, step.inputs);
  for (size_t i = 0; i < step.outputs.size(); ++i) {
    append(key, step.dtypes[i].val);
    append_all(key, step.shapes[i]);
  }
  return key;
}

std::string constant_key(const array& c) {
  std::string key;
  append(key, c.dtype().val);
  append_all(key, c.shape());
  key.append(c.data<char>(), c.nbytes());
  return key;
}

}  // namespace

void merge_common_steps(Trace& trace) {
  std::vector<size_t> same(trace.slot_count);  // the slot each slot's value is read from
  for (size_t s = 0; s < same.size(); ++s) {
    same[s] = s;
  }
  std::vector<bool> output(trace.slot_count, false);
  for (size_t s : trace.output_slots) {
    output[s] = true;
  }

  std::unordered_map<std::string, size_t> seen_constants;
  std::vector<std::pair<size_t, array>> constants;
  for (auto& [slot, c] : trace.constants) {
    // Only constants that are not function outputs, are available and row-contiguous, and are at
    // most 64 KiB are compared; any other constant keeps its own slot.
    if (!output[slot] && c.is_available() && c.is_row_contiguous() && c.nbytes() <= kComparedConstantBytes) {
      // The first constant with a given key wins; a later equal one is redirected to its slot and
      // dropped from trace.constants.
      auto [it, fresh] = seen_constants.emplace(constant_key(c), slot);
      if (!fresh) {
        same[slot] = it->second;
        continue;
      }
    }
    constants.emplace_back(slot, c);
  }
  trace.constants = std::move(constants);

  std::unordered_map<std::string, size_t> seen_steps;  // key -> index in kept
  std::vector<TraceStep> kept;
  for (TraceStep& step : trace.steps) {
    for (size_t& s : step.inputs) {
      s = same[s];
    }
    bool gives_output = false;
    for (size_t s : step.outputs) {
      gives_output = gives_output || output[s];
    }
    auto [it, fresh] = seen_steps.emplace(step_key(step), kept.size());
    // A duplicate that writes a function output is kept, so outputs stay arrays of their own; the
    // map still points at the earlier step.
    if (!fresh && !gives_output) {
      const TraceStep& earlier = kept[it->second];
      for (size_t i = 0; i < step.outputs.size(); ++i) {
        // Each output of the dropped step is read from the matching output of the earlier kept
        // step.
        same[step.outputs[i]] = earlier.outputs[i];
      }
      continue;
    }
    kept.push_back(std::move(step));
  }
  trace.steps = std::move(kept);
}

}  // namespace mlx::core
