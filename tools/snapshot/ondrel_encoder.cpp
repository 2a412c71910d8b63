/*
 * Exports an MLX function that turns a fixed-length stereo buffer into integer codes through a
 * fixed sinusoidal projection. Projection builds the weight matrix once, and the lambda captures
 * it by value. The traced graph therefore carries the weights with it. Any exception from building
 * or exporting is caught and returned as false, with its message prefixed in error.
 */
#include "tools/snapshot/ondrel_encoder.h"

#include <mlx/mlx.h>

#include <cmath>
#include <functional>
#include <vector>

namespace mx = mlx::core;

namespace corvane::snapshot {

namespace {

constexpr int kInputFrames = 1344000;
constexpr int kTokenFrames = 700;
// 1344000 / 700 = 1920 frames per token frame; the factor 2 for two channels gives 3840
// interleaved values per row.
constexpr int kValuesPerTokenFrame = kInputFrames / kTokenFrames * 2;  // 1920 stereo frames
constexpr int kCodebooks = 12;

mx::array Projection() {
  std::vector<float> weights(static_cast<std::size_t>(kValuesPerTokenFrame) * kCodebooks);
  for (int i = 0; i < kValuesPerTokenFrame; ++i) {
    for (int k = 0; k < kCodebooks; ++k) {
      // Row-major [3840, 12] layout. For example, i = 0 and k = 0 gives sin(0.37), and i = 0 and k
      // = 1 gives sin(0.74 + 0.11).
      weights[static_cast<std::size_t>(i) * kCodebooks + k] =
          static_cast<float>(std::sin(0.37 * (i + 1) * (k + 1) + 0.11 * k));
    }
  }
  return mx::array(weights.begin(), mx::Shape{kValuesPerTokenFrame, kCodebooks}, mx::float32);
}

}  // namespace

bool WriteOndrelEncoder(const std::string& path, std::string* error) {
  try {
    const mx::array projection = Projection();
    std::function<std::vector<mx::array>(const mx::Args&)> encode = [projection](const mx::Args& in) {
      // Reshaping [1, 1344000, 2] into [700, 3840] keeps the left/right interleaving, so each row
      // holds 1920 consecutive stereo frames.
      const mx::array frames = mx::reshape(in[0], {kTokenFrames, kValuesPerTokenFrame});
      const mx::array scaled = mx::multiply(mx::abs(mx::matmul(frames, projection)), mx::array(1000.0f));
      // The scaled value is never negative because of abs, so floor then remainder 1024 gives
      // whole values from 0 to 1023.
      const mx::array codes = mx::remainder(mx::floor(scaled), mx::array(1024.0f));
      return std::vector<mx::array>{mx::reshape(mx::astype(codes, mx::int32), {1, kTokenFrames, kCodebooks})};
    };
    // The trace uses a zero array of exactly this shape with shapeless off, so callers must pass
    // exactly [1, 1344000, 2].
    mx::export_function(path, encode, {mx::zeros({1, kInputFrames, 2}, mx::float32)}, false);
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = std::string("ondrel encoder: ") + e.what();
    return false;
  }
}

}  // namespace corvane::snapshot
