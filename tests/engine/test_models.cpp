/*
 * Builds small MLX model functions for engine tests, exports them to a file with
 * mx::export_function or mx::exporter, and saves their state beside them as safetensors keyed
 * "state_<i>". The echo model returns a constant audio frame followed by its inputs from index 9
 * on. The probe model returns a zero audio frame, then inputs rearranged into the state slots and
 * a previous-frame slot chosen by ProbeSlot. ToInt32 and ToFloat cast an array, evaluate it and
 * copy its elements out so tests can compare plain vectors.
 */
#include "tests/engine/test_models.h"

#include <functional>

#include "engine/array_elements.h"
#include "engine/mlx_engine_impl.h"
#include "tools/snapshot/model_call_inputs.h"

namespace mx = mlx::core;

namespace ilvarort::core::testing {

namespace {

void WriteModelAndState(const std::string& path, const std::function<std::vector<mx::array>(const mx::Args&)>& fn,
                        const std::vector<mx::array>& state) {
  // Traces fn once with the call-0 inputs built from state, with fixed shapes (shapeless false),
  // then writes the state file that the model path points to.
  mx::export_function(path, fn, corvane::snapshot::ModelCallInputs(0, state), false);
  WriteModelState(path, state);
}

}  // namespace

void WriteEchoModel(const std::string& path, const std::vector<mx::array>& state, AudioKind audio) {
  auto fn = [audio](const mx::Args& in) {
    std::vector<mx::array> out;
    switch (audio) {
      case AudioKind::Float32:
        // Rows are stacked on axis 0, giving a [2, 1920] frame whose row 0 is all 0.25 and row 1
        // all -0.25.
        out.push_back(mx::concatenate({mx::full({1, 1920}, 0.25f), mx::full({1, 1920}, -0.25f)}, 0));
        break;
      case AudioKind::Int16: out.push_back(mx::full({2, 1920}, mx::array(16384, mx::int16))); break;
      case AudioKind::Int32: out.push_back(mx::full({2, 1920}, mx::array(7, mx::int32))); break;
    }
    // Every input from index 9 on follows the audio frame unchanged, so the call needs at least 9
    // inputs.
    out.insert(out.end(), in.begin() + 9, in.end());
    return out;
  };
  WriteModelAndState(path, fn, state);
}

void WriteProbeModel(const std::string& path, ProbeSlot slot, const mx::Shape& other_shape) {
  const mx::Shape slot_shape{1, 2, 1, 12};
  const std::vector<mx::array> state = {mx::zeros({1, 1, 141}, mx::int32), mx::zeros({1, 1, 141}, mx::int32),
                                        mx::zeros({1, 1, 141}, mx::int32), mx::zeros({4}, mx::float32),
                                        mx::zeros({1}, mx::int32),         mx::zeros(slot_shape, mx::int32)};
  std::vector<std::int32_t> offsets(12);
  // Per-codebook id offsets, for example k = 2 gives 6 + 2048 = 2054.
  for (int k = 0; k < 12; ++k) offsets[k] = 6 + 1024 * k;
  const mx::array offset = mx::array(offsets.begin(), mx::Shape{1, 1, 1, 12}, mx::int32);
  std::vector<std::int32_t> split(24, 0);
  // Flat index 15 in the [1, 2, 1, 12] layout is slice 1, codebook 3, so only that id comes out
  // one higher than in slice 0.
  if (slot == ProbeSlot::SplitSlices) split[12 + 3] = 1;
  const mx::array slice_difference = mx::array(split.begin(), slot_shape, mx::int32);

  auto fn = [=](const mx::Args& in) {
    // The first 12 entries of input 0 are reshaped to [1, 1, 1, 12] so they add element-wise to
    // the offsets before being broadcast to both slices.
    const mx::array first_codes = mx::reshape(mx::slice(in[0], {0, 0, 0}, {1, 1, 12}), {1, 1, 1, 12});
    const mx::array ids = mx::broadcast_to(mx::add(first_codes, offset), slot_shape);
    mx::array previous = mx::add(ids, slice_difference);
    // Skipping the add leaves the broadcast result itself as the output.
    if (slot == ProbeSlot::BroadcastView) previous = ids;
    if (slot == ProbeSlot::OtherShape) previous = mx::zeros(other_shape, mx::int32);
    // Output order is the zero audio frame and then the six values that become state 0 to 5;
    // inputs 1, 3, 4 and 5 are joined on axis 0 into one float array.
    return std::vector<mx::array>{mx::zeros({2, 1920}, mx::float32),
                                  in[0],
                                  in[6],
                                  in[7],
                                  mx::concatenate({in[1], in[3], in[4], in[5]}, 0),
                                  in[2],
                                  previous};
  };
  // Both traces, call 0 and call 1, go into the same exported file so the engine can run either
  // variant; close finishes the file before the state is written.
  auto exporter = mx::exporter(path, fn, false);
  exporter(corvane::snapshot::ModelCallInputs(0, state));
  exporter(corvane::snapshot::ModelCallInputs(1, state));
  exporter.close();
  WriteModelState(path, state);
}

void WriteModelState(const std::string& model_path, const std::vector<mx::array>& state) {
  std::unordered_map<std::string, mx::array> arrays;
  // Keys follow vector order: state_0, state_1, and so on.
  for (std::size_t i = 0; i < state.size(); ++i) arrays.emplace("state_" + std::to_string(i), state[i]);
  WriteStateFile(detail::StatePathForModel(model_path), arrays);
}

void WriteStateFile(const std::string& path, const std::unordered_map<std::string, mx::array>& arrays) {
  mx::save_safetensors(path, arrays, {});
}

std::unordered_map<std::string, mx::array> ReadStateFile(const std::string& path) {
  return mx::load_safetensors(path).first;
}

std::vector<std::int32_t> ToInt32(const mx::array& a) {
  mx::array converted = mx::astype(a, mx::int32);
  // Evaluation must come before CopyElements reads the array's data.
  mx::eval(converted);
  std::vector<std::int32_t> values(converted.size());
  detail::CopyElements<std::int32_t>(converted, 0, values.size(), values.data());
  return values;
}

std::vector<float> ToFloat(const mx::array& a) {
  mx::array converted = mx::astype(a, mx::float32);
  mx::eval(converted);
  std::vector<float> values(converted.size());
  detail::CopyElements<float>(converted, 0, values.size(), values.data());
  return values;
}

}  // namespace ilvarort::core::testing
