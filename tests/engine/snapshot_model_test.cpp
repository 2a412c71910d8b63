/*
 * Runs the engine implementation on the test snapshot's generated models and checks the audio and
 * tokens it produces. A fixture loads the small model and drives generate_frame one frame at a
 * time, gathering left and right samples into one buffer each. Plain helpers measure RMS level and
 * the magnitude at one frequency so that tests can compare pitch and loudness across notes, styles
 * and settings. Further tests call the compiled model directly, load the ondrel encoder on its
 * own, and rebuild the snapshot to check that its files are identical byte for byte.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>

#include "engine/mlx_engine_impl.h"
#include "tests/engine/test_models.h"
#include "tests/engine/test_snapshot.h"

namespace mx = mlx::core;

namespace ilvarort::core {
namespace {

using ::testing::Each;
using testing::TestSnapshot;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

struct Audio {
  std::vector<float> left;
  std::vector<float> right;
};

// Engine on the snapshot's small model, notes conditioned explicitly.
class SnapshotModel : public ::testing::Test {
 protected:
  // Model loading writes to stderr, so the output is captured and discarded. Both settings are
  // fixed for every fixture test, whereas held_frame below sets only onset_mode.
  void SetUp() override {
    CaptureStderr();
    ASSERT_TRUE(impl_.load_model(TestSnapshot().small_model));
    GetCapturedStderr();
    impl_.unmask_width = 127;
    impl_.onset_mode = 1;
  }

  // Appends count frames of kFrameSamples each, channel by channel. tokens_out is overwritten by
  // each frame, so it ends up holding the last frame's tokens.
  Audio Frames(int count, std::int32_t* tokens_out = nullptr) {
    Audio audio;
    std::vector<float> left(kFrameSamples), right(kFrameSamples);
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(impl_.generate_frame(left.data(), right.data(), tokens_out));
      audio.left.insert(audio.left.end(), left.begin(), left.end());
      audio.right.insert(audio.right.end(), right.begin(), right.end());
    }
    return audio;
  }

  MLXEngine::Impl impl_;
};

// Root mean square over [begin, end), which requires end > begin.
double Rms(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(end - begin));
}

// Magnitude of one frequency (Goertzel-style correlation).
double Magnitude(const std::vector<float>& samples, double frequency) {
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double phase = 2.0 * M_PI * frequency * static_cast<double>(i) / 48000.0;
    re += samples[i] * std::cos(phase);
    im += samples[i] * std::sin(phase);
  }
  return std::hypot(re, im) / static_cast<double>(samples.size());
}

TEST_F(SnapshotModel, NoNoteIsSilence) {
  const Audio audio = Frames(3);
  EXPECT_THAT(audio.left, Each(0.0f));
  EXPECT_THAT(audio.right, Each(0.0f));
}

TEST_F(SnapshotModel, HeldNoteSoundsAtItsPitchWithContinuousPhase) {
  impl_.note_tracker->noteOn(69);
  // The first frame after noteOn is skipped, so that only the sustained part is measured.
  Frames(1);  // the onset frame
  // MIDI note 69 is 440 Hz, and 415.3 and 466.2 Hz are the semitones on either side, which must be
  // at least ten times weaker.
  const Audio audio = Frames(5);
  EXPECT_EQ(audio.left, audio.right);
  const double at_pitch = Magnitude(audio.left, 440.0);
  EXPECT_GT(at_pitch, 0.03);
  EXPECT_LT(Magnitude(audio.left, 415.3), at_pitch / 10);
  EXPECT_LT(Magnitude(audio.left, 466.2), at_pitch / 10);
  // No jump where frames meet: every step stays within a sine's largest step.
  float largest_step = 0.0f;
  for (std::size_t i = 1; i < audio.left.size(); ++i) {
    largest_step = std::max(largest_step, std::fabs(audio.left[i] - audio.left[i - 1]));
  }
  for (std::size_t boundary = kFrameSamples; boundary < audio.left.size(); boundary += kFrameSamples) {
    float within = 0.0f;
    // The largest step among the 100 samples before each boundary sets the local limit. The step
    // across the boundary may exceed it by at most 1.5 times, plus a small epsilon for
    // near-silence.
    for (std::size_t i = boundary - 100; i < boundary - 1; ++i) {
      within = std::max(within, std::fabs(audio.left[i + 1] - audio.left[i]));
    }
    EXPECT_LE(std::fabs(audio.left[boundary] - audio.left[boundary - 1]), within * 1.5f + 1e-6f);
  }
  EXPECT_GT(largest_step, 0.0f);
}

TEST_F(SnapshotModel, OnsetIsAnAttack) {
  impl_.note_tracker->noteOn(60);
  const Audio audio = Frames(2);
  // Compares the first 480 samples (10 ms at 48 kHz) of the onset frame with the same span of the
  // following frame.
  EXPECT_GT(Rms(audio.left, 0, 480), 1.5 * Rms(audio.left, kFrameSamples, kFrameSamples + 480));
}

TEST_F(SnapshotModel, StyleDrumsAndGuidanceChangeTheSound) {
  // Each variant gets a fresh engine with the same note 57, and only the second frame's left
  // channel is returned, so the only difference is what configure changed.
  auto held_frame = [&](auto configure) {
    MLXEngine::Impl impl;
    CaptureStderr();
    EXPECT_TRUE(impl.load_model(TestSnapshot().small_model));
    GetCapturedStderr();
    impl.onset_mode = 1;
    configure(impl);
    impl.note_tracker->noteOn(57);
    std::vector<float> left(kFrameSamples), right(kFrameSamples);
    impl.generate_frame(left.data(), right.data(), nullptr);
    impl.generate_frame(left.data(), right.data(), nullptr);
    return left;
  };
  const auto plain = held_frame([](MLXEngine::Impl&) {});
  const auto other_style = held_frame([](MLXEngine::Impl& impl) {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex);
    // vesmer_tokens is written under prompt_mutex, as the prompt code elsewhere reads it.
    impl.vesmer_tokens = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  });
  const auto drumless = held_frame([](MLXEngine::Impl& impl) { impl.drumless = true; });
  const auto louder = held_frame([](MLXEngine::Impl& impl) { impl.cfg_notes = 20.0f; });
  EXPECT_NE(plain, other_style);
  // Note 57 is 220 Hz, so a change of style may change the timbre but not the strength at that
  // pitch.
  EXPECT_NEAR(Magnitude(plain, 220.0), Magnitude(other_style, 220.0), 0.02);  // same pitch, other timbre
  EXPECT_NE(plain, drumless);
  EXPECT_GT(Rms(louder, 0, kFrameSamples), Rms(plain, 0, kFrameSamples));
}

TEST_F(SnapshotModel, TokensFollowTheKeyTopKAndTemperature) {
  std::array<std::int32_t, 12> first{}, second{};
  // With top_k 50 every sampled code lies in [0, 50).
  impl_.top_k = 50;
  Frames(1, first.data());
  Frames(1, second.data());
  EXPECT_NE(first, second);  // the key advanced
  for (int k = 0; k < 12; ++k) {
    EXPECT_GE(first[k], 0);
    EXPECT_LT(first[k], 50);
  }
  // With temperature 0 the test expects every code to be 0.
  impl_.temperature = 0.0f;
  Frames(1, first.data());
  EXPECT_THAT(first, Each(0));
}

TEST_F(SnapshotModel, ForcedTokensBecomeTheOutputIds) {
  ArrayList inputs = impl_.persistent_args;
  std::vector<std::int32_t> ids(12);
  // Code k is 106 + 1025k, so 106 for k = 0 and 1131 for k = 1, which makes each position
  // distinct.
  for (int k = 0; k < 12; ++k) ids[k] = 6 + 1024 * k + 100 + k;
  inputs[8] = mx::array(ids.begin(), mx::Shape{1, 1, 12}, mx::int32);
  ArrayList outputs = impl_.compiled_model(inputs);
  mx::eval(outputs);
  // Output index 1 + previous_frame_slot is read as the slot state. Its 24 values hold the 12
  // forced ids twice, once per slice.
  const auto previous = testing::ToInt32(outputs[1 + impl_.previous_frame_slot]);
  EXPECT_EQ(std::vector<std::int32_t>(previous.begin(), previous.begin() + 12), ids);
  EXPECT_EQ(std::vector<std::int32_t>(previous.begin() + 12, previous.end()), ids);
}

TEST(SnapshotModels, BothModelsLoadWithOneKeyAndAPreviousFrameSlot) {
  for (const std::string& model : {TestSnapshot().small_model, TestSnapshot().base_model}) {
    MLXEngine::Impl impl;
    ASSERT_TRUE(impl.load_model(model)) << model;
    EXPECT_GE(impl.seed_tensor_index, 0);
    EXPECT_GE(impl.previous_frame_slot, 0);
    std::array<std::int32_t, 12> codes{};
    std::vector<float> left(kFrameSamples), right(kFrameSamples);
    CaptureStderr();
    ASSERT_TRUE(impl.generate_frame(left.data(), right.data(), codes.data()));
    // A successful frame on either model must write nothing to stderr.
    EXPECT_EQ(GetCapturedStderr(), "");
  }
}

// The encoder takes 1344000 stereo frames and returns 700 rows of 12 codes, one row per 1920
// frames. Silence must give one repeated code, and a slow sine must give codes in [0, 1024) that
// differ between every pair of neighbouring rows.
TEST(SnapshotModels, OndrelEncoderCodesFollowTheAudio) {
  mx::ImportedFunction encoder = mx::import_function(TestSnapshot().ondrel_encoder);
  std::vector<float> samples(1344000 * 2, 0.0f);
  auto encode = [&] {
    auto out = encoder({mx::array(samples.begin(), mx::Shape{1, 1344000, 2}, mx::float32)});
    mx::eval(out);
    EXPECT_EQ(out[0].shape(), (mx::Shape{1, 700, 12}));
    return testing::ToInt32(out[0]);
  };
  const auto silence = encode();
  EXPECT_THAT(silence, Each(silence[0]));
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * std::sin(0.001f * static_cast<float>(i));
  const auto tone = encode();
  for (int frame = 1; frame < 700; ++frame) {
    EXPECT_NE(std::vector<std::int32_t>(tone.begin() + (frame - 1) * 12, tone.begin() + frame * 12),
              std::vector<std::int32_t>(tone.begin() + frame * 12, tone.begin() + (frame + 1) * 12))
        << frame;
  }
  for (int code : tone) {
    EXPECT_GE(code, 0);
    EXPECT_LT(code, 1024);
  }
}

TEST(SnapshotModels, GeneratorOutputIsDeterministic) {
  testing::ScopedTempDir again;
  std::string error;
  ASSERT_TRUE(testing::WriteTestSnapshot(again.path(), &error)) << error;
  // A second snapshot is written into a temporary directory, and each listed file must be
  // non-empty and identical to the shared one.
  const auto other = corvane::snapshot::SnapshotLayoutUnder(again.path());
  const auto& layout = TestSnapshot();
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::vector<std::pair<std::string, std::string>> files = {
      {layout.small_model, other.small_model},
      {layout.base_model, other.base_model},
      {layout.ondrel_encoder, other.ondrel_encoder},
      {detail::StatePathForModel(layout.small_model), detail::StatePathForModel(other.small_model)},
      {detail::StatePathForModel(layout.base_model), detail::StatePathForModel(other.base_model)}};
  for (const char* name : {"spm.model", "text_encoder.tflite", "pretrained_vector_quantizer.tflite", "mapper.tflite",
                           "audio_preprocessor.tflite", "music_encoder.tflite"}) {
    files.emplace_back(layout.vesmer + "/" + name, other.vesmer + "/" + name);
  }
  for (const auto& [a, b] : files) {
    const std::string first = bytes(a);
    EXPECT_FALSE(first.empty()) << a;
    EXPECT_TRUE(first == bytes(b)) << a;
  }
}

}  // namespace
}  // namespace ilvarort::core
