/*
 * Tests that a frame model written by the snapshot tool loads into MLXEngine::Impl and runs, once
 * for each of the float32, bfloat16, q8 and q4 weight formats. The fixture writes a tiny model in
 * the format given by the test parameter and loads it. It then presses note 60, so every frame has
 * a held note. Tests check each frame's stereo samples, codes, position counter and key cache, and
 * what a forced-token call writes back into the state. Two plain tests cover the writer: it
 * refuses sizes a format cannot hold, and it estimates bytes read for the small and base sizes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "engine/mlx_engine_impl.h"
#include "engine/model_inputs.h"
#include "tests/engine/test_models.h"
#include "tools/snapshot/frame_model.h"

namespace mx = mlx::core;

namespace ilvarort::core {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using testing::ScopedTempDir;
using testing::ToFloat;
using testing::ToInt32;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// State layout of the frame model: key, previous frame, position, caches.
constexpr std::size_t kPreviousFrame = 1;
// Slot of the int32 frame counter that Position() reads from element 0.
constexpr std::size_t kPosition = 2;
// Only this first key cache is inspected by WrittenCacheFrames; the other caches are not checked.
constexpr std::size_t kFirstKeyCache = 3;

class FrameModel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    corvane::snapshot::FrameModelConfig config = corvane::snapshot::TinyFrameModel();
    ASSERT_TRUE(corvane::snapshot::SetFrameModelFormat(GetParam(), &config));
    std::string error;
    ASSERT_TRUE(corvane::snapshot::WriteFrameModel(path_, config, &error)) << error;
    // Loading prints to stderr, so the capture hides that output. The capture is ended before the
    // ASSERT, so a failed load cannot leave stderr captured.
    CaptureStderr();
    const bool loaded = impl_.load_model(path_);
    GetCapturedStderr();
    ASSERT_TRUE(loaded);
    // A note is pressed before any frame is generated, so every test here runs with a note onset
    // in the tracker.
    impl_.note_tracker->noteOn(60);
  }

  std::int32_t Position() const { return ToInt32(impl_.current_state[kPosition])[0]; }

  // Cache frames of row 0, head 0 holding anything but zeros.
  int WrittenCacheFrames() const {
    const mx::array& cache = impl_.current_state[kFirstKeyCache];
    // Takes row 0, head 0 and every frame and dimension, laid out frame by frame. Dimension 2
    // counts frames and dimension 3 counts values. With a cache of shape [1, 2, 8, 16], this gives
    // 128 floats, and frame f, value d sits at index f * 16 + d.
    const std::vector<float> values = ToFloat(mx::slice(cache, {0, 0, 0, 0}, {1, 1, cache.shape(2), cache.shape(3)}));
    int written = 0;
    for (int f = 0; f < cache.shape(2); ++f) {
      bool any = false;
      // A frame counts as written if any one of its values is nonzero. A written frame of exact
      // zeros would not be counted.
      for (int d = 0; d < cache.shape(3); ++d) any = any || values[f * cache.shape(3) + d] != 0.0f;
      written += any ? 1 : 0;
    }
    return written;
  }

  ScopedTempDir dir_;
  // This initialiser relies on dir_ being declared before path_, because members are initialised
  // in declaration order.
  std::string path_ = dir_.file("frame.mlxfn");
  MLXEngine::Impl impl_;
};

TEST_P(FrameModel, FramesGiveFiniteAudioCodesInRangeAndAdvanceTheCache) {
  std::vector<float> left(kFrameSamples), right(kFrameSamples);
  std::array<std::int32_t, kRvqDepth> codes{};
  // Three frames in a row: after frame n, both the position and the count of written cache frames
  // must equal n.
  for (int frame = 1; frame <= 3; ++frame) {
    ASSERT_TRUE(impl_.generate_frame(left.data(), right.data(), codes.data())) << frame;
    for (int i = 0; i < kFrameSamples; ++i) {
      ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i])) << frame << " " << i;
    }
    for (std::int32_t code : codes) EXPECT_TRUE(code >= 0 && code < 1024) << code;
    EXPECT_EQ(Position(), frame);
    EXPECT_EQ(WrittenCacheFrames(), frame);
  }
  // The sum of two magnitudes is positive only if at least one of these samples is not zero, so
  // the output cannot be pure silence.
  EXPECT_GT(std::abs(left[0]) + std::abs(right[kFrameSamples - 1]), 0.0f);
}

TEST_P(FrameModel, ForcedTokensReplaceTheSamples) {
  std::vector<std::int32_t> ids(kRvqDepth);
  // Level k's codes start 1024 ids past level k - 1, and 37 * k + 5 picks a different code in each
  // level. For example, k = 2 gives kFirstCodeId + 2048 + 79.
  for (int k = 0; k < kRvqDepth; ++k) ids[k] = kFirstCodeId + 1024 * k + 37 * k + 5;
  // Calls the compiled model directly on a copy of the persistent arguments, with only the
  // forced-token input replaced. This bypasses generate_frame and its sampling.
  ArrayList inputs = impl_.persistent_args;
  inputs[kForcedTokensInput] = mx::array(ids.begin(), mx::Shape{1, 1, kRvqDepth}, mx::int32);
  const ArrayList outputs = impl_.compiled_model(inputs);
  // The outputs are the leading outputs up to kFirstStateOutput, followed by one updated array for
  // each state array.
  ASSERT_EQ(outputs.size(), kFirstStateOutput + impl_.current_state.size());
  std::vector<std::int32_t> every_row;
  // The forced ids are expected in each of the four rows of the previous-frame slot.
  for (int row = 0; row < 4; ++row) every_row.insert(every_row.end(), ids.begin(), ids.end());
  EXPECT_EQ(ToInt32(outputs[kFirstStateOutput + kPreviousFrame]), every_row);
  // Position 1 shows that the single call advanced the counter once from the freshly loaded state.
  EXPECT_EQ(ToInt32(outputs[kFirstStateOutput + kPosition])[0], 1);
  EXPECT_THAT(ToFloat(outputs[kAudioOutput]), Each(::testing::Truly([](float v) { return std::isfinite(v); })));
}

INSTANTIATE_TEST_SUITE_P(Formats, FrameModel, ::testing::Values("float32", "bfloat16", "q8", "q4"));

TEST(FrameModelWriter, RefusesSizesTheFormatCannotHold) {
  corvane::snapshot::FrameModelConfig config = corvane::snapshot::TinyFrameModel();
  ASSERT_TRUE(corvane::snapshot::SetFrameModelFormat("q4", &config));
  // q4 needs widths that are whole groups of 64, and 100 is not one of them. The write fails with
  // an error naming the frame model, and the unknown format "q3" is refused when it is set.
  config.temporal.mlp_width = 100;  // not whole groups of 64
  ScopedTempDir dir;
  std::string error;
  EXPECT_FALSE(corvane::snapshot::WriteFrameModel(dir.file("frame.mlxfn"), config, &error));
  EXPECT_THAT(error, HasSubstr("frame model"));
  EXPECT_FALSE(corvane::snapshot::SetFrameModelFormat("q3", &config));
}

TEST(FrameModelWriter, RealisticSizesReadWhatARealFrameReads) {
  // Megabytes a frame of each size and format reads, within a few percent.
  struct Case {
    bool base;
    const char* format;
    double megabytes;
  };
  // Each expected size may miss by 5 percent; for example, small float32 passes anywhere within
  // 1031 ± 51.55 MB.
  const Case cases[] = {{false, "float32", 1031}, {false, "bfloat16", 515}, {false, "q8", 279}, {false, "q4", 152},
                        {true, "bfloat16", 1887}, {true, "q8", 1019},       {true, "q4", 556}};
  for (const Case& c : cases) {
    corvane::snapshot::FrameModelConfig config =
        c.base ? corvane::snapshot::BaseFrameModel() : corvane::snapshot::SmallFrameModel();
    ASSERT_TRUE(corvane::snapshot::SetFrameModelFormat(c.format, &config));
    const double megabytes = static_cast<double>(corvane::snapshot::FrameModelBytesRead(config)) / 1e6;
    EXPECT_NEAR(megabytes, c.megabytes, 0.05 * c.megabytes) << (c.base ? "base " : "small ") << c.format;
  }
}

}  // namespace
}  // namespace ilvarort::core
