/*
 * Builds tiny exported MLX functions that stand in for the engine's generation model and prefill
 * encoder in runner tests. The counting model is traced once for each count length it has to
 * accept, and its state file is written from the same initial arrays. The frame-code encoder turns
 * the first left sample of each 1920-frame block into a row of 12 equal codes.
 */
#include "tests/engine/runner_test_models.h"

#include <mlx/mlx.h>

#include <algorithm>
#include <vector>

#include "tests/engine/test_models.h"
#include "tools/snapshot/model_call_inputs.h"

namespace mx = mlx::core;

namespace ilvarort::core::testing {

void WriteCountingModel(const std::string& path, int slices, int successful_calls) {
  const mx::Shape slot_shape = slices > 0 ? mx::Shape{1, slices, 1, 12} : mx::Shape{1, 1, 12};
  // The record of the received slot has two dimensions, so that it is never
  // taken for a previous-frame slot itself.
  const mx::Shape record_shape{slices > 0 ? slices : 1, 12};
  const std::vector<mx::array> state = {mx::zeros({1}, mx::int32), mx::zeros(slot_shape, mx::int32),
                                        mx::zeros(record_shape, mx::int32)};
  auto fn = [slot_shape, record_shape, successful_calls](const mx::Args& in) {
    // Adds 1 to every element, and the first element fills the whole frame: an incoming count of
    // [2] gives a [2, 1920] frame of 3.0.
    const mx::array count = mx::add(in[9], mx::array(1, mx::int32));
    const mx::array first = mx::slice(count, {0}, {1});
    const mx::array audio = mx::broadcast_to(mx::reshape(mx::astype(first, mx::float32), {1, 1}), {2, 1920});
    const mx::array& received = in[10];
    mx::array previous = received;
    // When input 8 has size 1 in dimension 1, it is a single forced frame and is broadcast over
    // all slices. Otherwise the received slot passes through unchanged.
    if (in[8].shape(1) == 1) {
      previous = mx::astype(
          mx::broadcast_to(mx::reshape(in[8], slot_shape.size() == 4 ? mx::Shape{1, 1, 1, 12} : mx::Shape{1, 1, 12}),
                           slot_shape),
          mx::int32);
    }
    // Concatenation doubles the length, so [3] becomes [3, 3], and the next call needs a shape
    // that is traced later in the loop.
    const mx::array next_count = successful_calls > 0 ? mx::concatenate({count, count}, 0) : count;
    return std::vector<mx::array>{audio, next_count, previous, mx::reshape(received, record_shape)};
  };
  auto exporter = mx::exporter(path, fn, false);
  std::vector<mx::array> traced = state;
  for (int call = 0; call < std::max(successful_calls, 1); ++call) {
    exporter(corvane::snapshot::ModelCallInputs(0, traced));
    exporter(corvane::snapshot::ModelCallInputs(1, traced));
    traced[0] = mx::zeros({2 * traced[0].shape(0)}, mx::int32);
  }
  exporter.close();
  WriteModelState(path, state);
}

void WriteFrameCodeEncoder(const std::string& path, int token_frames) {
  constexpr int kInputFrames = 1344000;
  constexpr int kBlock = 1920 * 2;
  auto fn = [token_frames](const mx::Args& in) {
    // 1344000 interleaved stereo frames give 2688000 values, which is 700 rows of 3840. Column 0
    // is each block's first left sample, so token_frames must not exceed 700.
    const mx::array blocks = mx::reshape(in[0], {kInputFrames * 2 / kBlock, kBlock});
    const mx::array first = mx::slice(blocks, {0, 0}, {token_frames, 1});
    const mx::array codes = mx::astype(mx::broadcast_to(first, {token_frames, 12}), mx::int32);
    return std::vector<mx::array>{mx::reshape(codes, {1, token_frames, 12})};
  };
  mx::export_function(path, fn, {mx::zeros({1, kInputFrames, 2}, mx::float32)}, false);
}

}  // namespace ilvarort::core::testing
