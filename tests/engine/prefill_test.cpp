// Prefill on a model that counts its calls and records the previous frame it
// was given, with an encoder whose codes are the first left sample of each
// 1920-sample block: the state file after a prefill shows how many model
// calls ran and which token frame went into the previous-frame slot.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/mlx_engine.h"
#include "engine/mlx_engine_impl.h"
#include "tests/engine/runner_test_models.h"
#include "tests/engine/test_models.h"

namespace {

using ilvarort::core::kConditionTokenCount;
using ilvarort::core::MLXEngine;
using namespace ilvarort::core::testing;

// Samples per channel in one model frame. The encoder's code for a block is that block's first
// left sample.
constexpr int kBlock = 1920;

// Interleaved stereo of `frames` sample frames; block b starts with b + 1.
std::vector<float> NumberedBlocks(int frames) {
  // Two floats per sample frame, left then right, and a negative count gives an empty buffer.
  // Block b's first left sample, at index b * 3840, is b + 1: with frames = 3840 this is 1 at
  // index 0 and 2 at index 3840.
  std::vector<float> samples(static_cast<std::size_t>(std::max(frames, 0)) * 2, 0.0f);
  for (int b = 0; b * kBlock < frames; ++b) samples[static_cast<std::size_t>(b) * kBlock * 2] = b + 1.0f;
  return samples;
}

// The vocabulary ids of a frame whose 12 codes all equal `code`.
std::vector<std::int32_t> Ids(int code, int slices = 1) {
  std::vector<std::int32_t> ids;
  for (int s = 0; s < slices; ++s) {
    // Level k's ids start at 6 + 1024 * k, and the 12 levels repeat once per slice. For example,
    // code 26 at level 1 is id 1056.
    for (int k = 0; k < 12; ++k) ids.push_back(6 + 1024 * k + code);
  }
  return ids;
}

class ScopedEnvironmentVariable {
 public:
  // The destructor unsets the variable instead of restoring any earlier value. name must outlive
  // this object because only the pointer is kept.
  ScopedEnvironmentVariable(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnvironmentVariable() { unsetenv(name_); }

 private:
  const char* name_;
};

// calls is element 0 of state_0, slot is state_1, and received is state_2, the previous frame the
// counting model last saw.
struct PrefillState {
  int calls;
  std::vector<std::int32_t> slot;
  std::vector<std::int32_t> received;
};

class Prefill : public testing::Test {
 protected:
  // Clears the option so a test sees the default prefill unless it sets the variable itself.
  void SetUp() override { unsetenv("ILVARORT_PREFILL_OPTION_A"); }

  void Load(int token_frames = 700, int slices = 3) {
    WriteCountingModel(dir.file("model.mlxfn"), slices);
    WriteFrameCodeEncoder(dir.file("encoder.mlxfn"), token_frames);
    ASSERT_TRUE(engine.load_model(dir.file("model.mlxfn")));
    ASSERT_TRUE(engine.load_prefill_model(dir.file("encoder.mlxfn"), ""));
  }

  bool FromAudio(int frames, int front = 25, int back = 25) {
    lines.clear();
    const std::vector<float> samples = NumberedBlocks(frames);
    // Every engine message, including errors, reaches lines through the progress callback, which
    // is cleared before each run.
    return engine.prefill_state(samples.data(), frames, front, back, progress, nullptr, nullptr, false);
  }

  // The state a reset now returns to: a prefill leaves it as the current state.
  PrefillState Checkpoint() {
    // A prefill checkpoints its result, so resetting first makes the saved file show exactly what
    // a later reset returns to.
    engine.reset_state();
    const std::string path = dir.file("state.safetensors");
    EXPECT_TRUE(engine.save_state(path));
    const auto arrays = ReadStateFile(path);
    return {ToInt32(arrays.at("state_0"))[0], ToInt32(arrays.at("state_1")), ToInt32(arrays.at("state_2"))};
  }

  std::vector<std::string> Progress() const {
    std::vector<std::string> found;
    for (const std::string& line : lines) {
      // An rfind at position 0 only matches at the start, so this keeps lines that begin with the
      // prefix.
      if (line.rfind("[PROGRESS] ", 0) == 0) found.push_back(line);
    }
    return found;
  }

  ScopedTempDir dir;
  MLXEngine engine;
  std::vector<std::string> lines;
  MLXEngine::ProgressCallback progress = [this](const std::string& line) { lines.push_back(line); };
};

TEST_F(Prefill, ShortestAudioOnlyInstallsItsOneTokenFrame) {
  Load();
  // 51 usable model frames; the incomplete last block is dropped.
  ASSERT_TRUE(FromAudio(51 * kBlock + 1000));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[MLXEngine] Invoking Ondrel encoder (51 usable audio frames)...",
                                      "[MLXEngine] Ondrel encoder done. Trimmed tokens shape: [1, 1, 12]",
                                      "[MLXEngine] Starting prefill loop for 1 token frames",
                                      "[MLXEngine] Prefill complete (checkpointed). Processed 1 token frames."}));
  const PrefillState state = Checkpoint();
  EXPECT_EQ(state.calls, 0);
  EXPECT_EQ(state.slot, Ids(26, 3));  // token frame 25, every guidance branch
}

TEST_F(Prefill, OptionARunsTheLastTokenFrameThroughTheModelToo) {
  Load();
  // An empty value is enough: only the variable's presence matters.
  const ScopedEnvironmentVariable option("ILVARORT_PREFILL_OPTION_A", "");
  // 97920 samples are exactly 51 blocks, so there is one token frame. Under option A it is
  // installed and then run once, which gives 1 call and a single progress line of 100.
  ASSERT_TRUE(FromAudio(97920));
  const PrefillState state = Checkpoint();
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(state.received, Ids(26, 3));  // installed before the call
  EXPECT_EQ(state.slot, Ids(26, 3));
  EXPECT_EQ(Progress(), std::vector<std::string>{"[PROGRESS] 100"});
}

TEST_F(Prefill, LongAudioIsCutToTheEncoderCapacityWithAWarning) {
  Load();
  // 1500000 samples make 781 whole blocks of 0.04 s, 31.24 s in all, and the cap is 700 blocks, 28
  // s. This leaves 700 - 50 = 650 token frames, frames 25 to 674. The first 649 go through the
  // model and the last, code 675, is installed.
  ASSERT_TRUE(FromAudio(1500000));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            "[MLXEngine] WARNING: input audio is 31.240000 s; truncating to the encoder's 28.000000 s capacity.");
  EXPECT_EQ(lines[2], "[MLXEngine] Ondrel encoder done. Trimmed tokens shape: [1, 650, 12]");
  EXPECT_EQ(lines.back(), "[MLXEngine] Prefill complete (checkpointed). Processed 650 token frames.");
  const PrefillState state = Checkpoint();
  EXPECT_EQ(state.calls, 649);
  EXPECT_EQ(state.received, Ids(674, 3));  // frames 25 to 673 ran; 674 is installed
  EXPECT_EQ(state.slot, Ids(675, 3));
}

TEST_F(Prefill, ProgressLinesCarryWholePercentages) {
  Load();
  // Progress is reported after calls 1, 11 and 21 of 25, as whole percentages of 4, 44 and 84,
  // followed by 100 at the end.
  ASSERT_TRUE(FromAudio(76 * kBlock));  // 26 token frames, 25 model calls
  EXPECT_EQ(Progress(), (std::vector<std::string>{"[PROGRESS] 4", "[PROGRESS] 44", "[PROGRESS] 84", "[PROGRESS] 100"}));
}

TEST_F(Prefill, EncoderShorterThanTheAudioEndsAtItsOwnLastFrames) {
  Load(/*token_frames=*/60);
  // The encoder yields only 60 token frames, so trimming leaves 10, frames 25 to 34. There are 9
  // calls, and frame 34, code 35, is installed.
  ASSERT_TRUE(FromAudio(100 * kBlock));  // frames 25 to 34
  EXPECT_EQ(lines[1], "[MLXEngine] Ondrel encoder done. Trimmed tokens shape: [1, 10, 12]");
  const PrefillState state = Checkpoint();
  EXPECT_EQ(state.calls, 9);
  EXPECT_EQ(state.slot, Ids(35, 3));
}

TEST_F(Prefill, ThreeDimensionalSlotTakesTheIdsAsTheyAre) {
  // With no slices, the slot is three-dimensional. 53 blocks give 3 token frames, so there are 2
  // calls and frame 27, code 28, is installed once, without repetition.
  Load(700, /*slices=*/0);
  ASSERT_TRUE(FromAudio(53 * kBlock));
  const PrefillState state = Checkpoint();
  EXPECT_EQ(state.calls, 2);
  EXPECT_EQ(state.slot, Ids(28));
}

TEST_F(Prefill, RefusalsReportTheirMessageAndKeepTheCheckpoint) {
  Load(/*token_frames=*/30);
  struct Case {
    int frames;
    int front;
    int back;
    std::string message;
  };
  // In order: 50 usable frames cannot cover a trim of 25 + 25; a negative count counts as 0
  // frames; a negative trim is refused; and the 30-frame encoder output leaves nothing after
  // trimming 50.
  const Case cases[] = {
      {50 * kBlock, 25, 25,
       "[MLXEngine] Prefill audio (50 usable frames after the encoder's 700-frame cap) is too short for the "
       "requested trim (25 front + 25 back)"},
      {-5, 0, 0,
       "[MLXEngine] Prefill audio (0 usable frames after the encoder's 700-frame cap) is too short for the "
       "requested trim (0 front + 0 back)"},
      {100 * kBlock, -1, 25, "[MLXEngine] trim_front_frames and trim_back_frames must be non-negative"},
      {100 * kBlock, 25, 25, "[MLXEngine] After trimming, no prefill frames remain"},  // 30 token frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(FromAudio(c.frames, c.front, c.back));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.message);
    // A call count of 0 in the checkpoint shows that each refusal left the checkpoint untouched.
    EXPECT_EQ(Checkpoint().calls, 0);
  }
}

TEST_F(Prefill, OperationsWithoutAModelOrEncoderFailWithTheirMessage) {
  // No model is loaded yet, and later only the model, so the encoder is always missing. The
  // expected lines list each call's failure in order, including zero counts refused before the
  // encoder is needed.
  const std::vector<float> samples = NumberedBlocks(100 * kBlock);
  const std::vector<std::int32_t> codes(12, 0);
  EXPECT_FALSE(engine.prefill_state(samples.data(), 100 * kBlock, 25, 25, progress, nullptr, nullptr, false));
  EXPECT_FALSE(engine.prefill_state_from_tokens(codes.data(), 1, progress, nullptr, nullptr, false));
  EXPECT_FALSE(engine.prefill_silence(3, true, progress, nullptr, nullptr));
  WriteCountingModel(dir.file("model.mlxfn"));
  ASSERT_TRUE(engine.load_model(dir.file("model.mlxfn")));
  EXPECT_FALSE(engine.prefill_state(samples.data(), 100 * kBlock, 25, 25, progress, nullptr, nullptr, false));
  EXPECT_FALSE(engine.prefill_state_from_tokens(codes.data(), 0, progress, nullptr, nullptr, false));
  EXPECT_FALSE(engine.prefill_silence(0, true, progress, nullptr, nullptr));
  EXPECT_FALSE(engine.prefill_silence(2, true, progress, nullptr, nullptr));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[MLXEngine] Prefill models or transformer not loaded",
                       "[MLXEngine] Transformer not loaded",
                       "[MLXEngine] Transformer not loaded",
                       "[MLXEngine] Prefill models or transformer not loaded",
                       "[MLXEngine] num_frames must be positive",
                       "[MLXEngine] duration_frames must be positive",
                       "[MLXEngine] Cannot compute silent tokens: Ondrel encoder not loaded (call "
                       "load_prefill_model first).",
                   }));
}

TEST_F(Prefill, SilencePrefillFeedsTheCachedSilentCodesAndCollectsTheAudio) {
  Load();
  std::vector<float> left, right;
  // Three silent frames give two model calls and one installed frame. The counting model's samples
  // carry the call number, so left begins with 1 and right ends with 2.
  ASSERT_TRUE(engine.prefill_silence(3, true, progress, &left, &right));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[MLXEngine] Cached silent tokens: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]",
                       "[MLXEngine] Silent prefill: feeding 3 frames of cached silent tokens.",
                       "[MLXEngine] Starting prefill loop for 3 token frames", "[PROGRESS] 50", "[PROGRESS] 100",
                       "[MLXEngine] Prefill complete (checkpointed). Processed 3 token frames."}));
  ASSERT_EQ(left.size(), 2u * kBlock);
  EXPECT_EQ(left.front(), 1.0f);  // the model's frames, one per call
  EXPECT_EQ(right.back(), 2.0f);
  EXPECT_EQ(Checkpoint().slot, Ids(0, 3));

  // Cached: the second run encodes nothing. Without reset_first it goes on
  // from the prefilled state.
  lines.clear();
  // With reset_first false, the run goes on from the prefilled state: 2 frames add 1 call to the 2
  // before, making 3. No "Cached silent tokens" line appears because the codes are reused.
  ASSERT_TRUE(engine.prefill_silence(2, false, progress, nullptr, nullptr));
  EXPECT_EQ(lines.front(), "[MLXEngine] Silent prefill: feeding 2 frames of cached silent tokens.");
  EXPECT_EQ(Checkpoint().calls, 3);
}

TEST_F(Prefill, SilentTokensNeedAnEncodingLongerThanTheirIndex) {
  Load(/*token_frames=*/20);
  // A 20-frame encoding is too short to give silent tokens. The prefill fails with the
  // silent-token message and leaves the checkpoint alone.
  EXPECT_FALSE(engine.prefill_silence(3, true, progress, nullptr, nullptr));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[MLXEngine] Failed to compute silent tokens: ", 0), 0u) << lines.back();
  EXPECT_EQ(Checkpoint().calls, 0);
}

// Prefill conditioning, seen by a model that records the condition tokens
// of its last call.
class PrefillConditioning : public testing::Test {
 protected:
  using Tokens = std::vector<std::int32_t>;

  // The probe model stores the condition tokens of its last call in state_0, which LastCondition
  // reads back through a saved state file.
  void SetUp() override {
    unsetenv("ILVARORT_PREFILL_OPTION_A");
    WriteProbeModel(dir.file("probe.mlxfn"));
    ASSERT_TRUE(impl.load_model(dir.file("probe.mlxfn")));
    SetStyle(kStyle);
    impl.note_tracker->noteOn(60);
  }

  void SetStyle(const Tokens& tokens) {
    // vesmer_tokens is shared with the engine, so it is read and written only under prompt_mutex.
    std::lock_guard<std::mutex> lock(impl.prompt_mutex);
    impl.vesmer_tokens = tokens;
  }

  Tokens Style() {
    std::lock_guard<std::mutex> lock(impl.prompt_mutex);
    return impl.vesmer_tokens;
  }

  Tokens LastCondition() {
    const std::string path = dir.file("seen.safetensors");
    EXPECT_TRUE(impl.save_state(path));
    return ToInt32(ReadStateFile(path).at("state_0"));
  }

  // Everything masked but the given style entries and the drum entry.
  static Tokens Expected(const Tokens& style_entries, std::int32_t drums) {
    // Every entry starts at the mask value 6. The style entries fill the front, and entry 140
    // holds the drum value.
    Tokens tokens(kConditionTokenCount, 6);
    std::copy(style_entries.begin(), style_entries.end(), tokens.begin());
    tokens[140] = drums;
    return tokens;
  }

  const Tokens kStyle = {325, 98, 979, 657, -1, 453, 1, 2, 3, 4, 5, 6};
  // These are the first six style tokens plus 7 each: 325 becomes 332, and -1 becomes 6, the mask
  // value. The last six style tokens do not appear in the condition.
  const Tokens kStyleEntries = {332, 105, 986, 664, 6, 460};
  ScopedTempDir dir;
  MLXEngine::Impl impl;
};

TEST_F(PrefillConditioning, StyleUnlessMaskedAndTheDrumEntryButNoNotes) {
  struct Case {
    bool mask_style;
    bool drumless;
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << "mask_style " << c.mask_style << ", drumless " << c.drumless);
    impl.drumless = c.drumless;
    const std::vector<std::int32_t> codes(2 * 12, 5);  // two token frames: one model call
    ASSERT_TRUE(impl.prefill_state_from_tokens(codes.data(), 2, {}, nullptr, nullptr, c.mask_style));
    // Note 60 is held, yet no note entry appears. Style entries appear unless masked, and the drum
    // entry is 7 when drumless and 6 otherwise.
    EXPECT_EQ(LastCondition(), Expected(c.mask_style ? Tokens{} : kStyleEntries, c.drumless ? 7 : 6));
    // Masking for the prefill does not change the stored style tokens.
    EXPECT_EQ(Style(), kStyle);
  }
}

TEST_F(PrefillConditioning, SilencePrefillMasksTheStyleAndPutsItBackAfterwards) {
  // Without an encoder there are no silent codes: a failure, the style kept.
  EXPECT_FALSE(impl.prefill_silence(3, true, {}, nullptr, nullptr));
  EXPECT_EQ(Style(), kStyle);

  WriteFrameCodeEncoder(dir.file("encoder.mlxfn"), 30);
  ASSERT_TRUE(impl.load_prefill_model(dir.file("encoder.mlxfn")));
  impl.drumless = true;
  ASSERT_TRUE(impl.prefill_silence(3, true, {}, nullptr, nullptr));
  // Silence prefill masks the style even though it was not asked to, so only the drumless value 7
  // is set.
  EXPECT_EQ(LastCondition(), Expected({}, 7));
  EXPECT_EQ(Style(), kStyle);

  // The next frame is conditioned on the style again.
  std::vector<float> left(kBlock), right(kBlock);
  // A normal frame after the prefill is conditioned on the restored style entries again.
  ASSERT_TRUE(impl.generate_frame(left.data(), right.data(), nullptr));
  const Tokens condition = LastCondition();
  EXPECT_EQ(Tokens(condition.begin(), condition.begin() + 6), kStyleEntries);
}

TEST_F(Prefill, FailedEncoderLoadKeepsTheEncoderLoadedBefore) {
  Load();
  engine.get_logs();
  // A failed load logs two lines, the attempt and the failure, and keeps the encoder loaded
  // before. The following 52-block prefill still succeeds.
  EXPECT_FALSE(engine.load_prefill_model(dir.file("missing.mlxfn"), ""));
  const std::vector<std::string> logs = engine.get_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "[MLXEngine] Loading ondrel encoder from: " + dir.file("missing.mlxfn"));
  EXPECT_EQ(logs[1].rfind("[MLXEngine] Failed to load prefill models: ", 0), 0u);
  EXPECT_TRUE(FromAudio(52 * kBlock));
}

}  // namespace
