/*
 * Tests the engine's per-frame work: how held notes, onsets, the unmask width and drumless turn
 * into condition tokens, and how generate_frame feeds a loaded probe or echo model and handles its
 * outputs. The condition tests drive MLXEngine::Impl's note_tracker directly and read the array
 * that populate_condition_tokens fills. The probe tests read back what the model was called with
 * by saving its state. The failure tests check that a failed frame leaves the caller's buffers,
 * codes and timings as they were.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "engine/mlx_engine.h"
#include "engine/mlx_engine_impl.h"
#include "tests/engine/test_models.h"

namespace mx = mlx::core;

namespace ilvarort::core {
namespace {

using testing::AudioKind;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ProbeSlot;
using testing::ReadStateFile;
using testing::ScopedTempDir;
using testing::ToFloat;
using testing::ToInt32;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using Tokens = std::array<std::int32_t, kConditionTokenCount>;

// Fills with -100 first so any entry populate_condition_tokens leaves unwritten shows up.
Tokens NextFrame(MLXEngine::Impl& impl) {
  Tokens tokens;
  tokens.fill(-100);
  impl.populate_condition_tokens(tokens.data());
  return tokens;
}

// Note entries start at index 12, so note n sits at 12 + n and the 128 notes end at 139; entry 140
// follows them.
std::int32_t Note(const Tokens& tokens, int note) { return tokens[12 + note]; }

TEST(CalculateToken, OnsetModeOneTellsOnsetsFromHeldNotes) {
  const NoteState states[] = {NoteState::Off, NoteState::OnsetPending, NoteState::Held, NoteState::OnsetThenReleased};
  // Mode 1 gives 2 for both onset states and 1 for a held note; modes 0 and 2 give 3 for every
  // state but Off.
  const std::int32_t mode_one[] = {0, 2, 1, 2};
  const std::int32_t other_mode[] = {0, 3, 3, 3};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(detail::calculate_token(states[i], 1), mode_one[i]);
    EXPECT_EQ(detail::calculate_token(states[i], 0), other_mode[i]);
    EXPECT_EQ(detail::calculate_token(states[i], 2), other_mode[i]);
  }
}

TEST(ConditionTokens, WidthZeroMasksEveryNoteButTheActiveOnes) {
  MLXEngine::Impl impl;
  impl.note_tracker->noteOn(60);
  impl.note_tracker->noteOn(64);
  const Tokens tokens = NextFrame(impl);
  // Width 0 sets each active note to 10, and every other note and the drum entry to 6.
  for (int n = 0; n < 128; ++n) EXPECT_EQ(Note(tokens, n), (n == 60 || n == 64) ? 10 : 6) << n;
  EXPECT_EQ(tokens[140], 6);
}

TEST(ConditionTokens, WindowAroundAHeldNoteIsOffExceptTheNoteItself) {
  MLXEngine::Impl impl;
  impl.unmask_width = 2;
  impl.onset_mode = 1;
  impl.note_tracker->noteOn(60);
  // The first frame after noteOn reports the onset as 9; only the second frame shows the held
  // value 8.
  EXPECT_EQ(Note(NextFrame(impl), 60), 9);
  const Tokens tokens = NextFrame(impl);
  for (int n = 0; n < 128; ++n) {
    // With width 2, notes 58 to 62 around the held note give 7 and the rest give 6.
    const std::int32_t expected = n == 60 ? 8 : (n >= 58 && n <= 62) ? 7 : 6;
    EXPECT_EQ(Note(tokens, n), expected) << n;
  }
}

TEST(ConditionTokens, WindowsAreClippedAndKeepOtherActiveNotes) {
  MLXEngine::Impl impl;
  impl.unmask_width = 5;
  impl.note_tracker->noteOn(2);
  impl.note_tracker->noteOn(4);
  const Tokens tokens = NextFrame(impl);
  for (int n = 0; n < 128; ++n) {
    // Width 5 around notes 2 and 4 would reach down to -3; the window is cut at 0 and runs up to
    // 9, and the active notes keep 10.
    const std::int32_t expected = (n == 2 || n == 4) ? 10 : n <= 9 ? 7 : 6;
    EXPECT_EQ(Note(tokens, n), expected) << n;
  }
  // A large negative width yields no window, so note 3, between the two active notes, is 6 again.
  impl.unmask_width = -1000000000;  // behaves like 0
  EXPECT_EQ(Note(NextFrame(impl), 3), 6);
}

TEST(ConditionTokens, FullWidthMakesEveryNoteExplicit) {
  MLXEngine::Impl impl;
  impl.unmask_width = 127;
  impl.onset_mode = 1;
  impl.note_tracker->noteOn(10);
  impl.note_tracker->noteOn(20);
  NextFrame(impl);
  impl.note_tracker->noteOn(30);
  const Tokens tokens = NextFrame(impl);
  for (int n = 0; n < 128; ++n) {
    // Notes 10 and 20 were already held a frame earlier and give 8, the new note 30 gives its
    // onset value 9, and width 127 makes every other note 7.
    EXPECT_EQ(Note(tokens, n), (n == 10 || n == 20) ? 8 : n == 30 ? 9 : 7) << n;
  }
}

TEST(ConditionTokens, PressAndReleaseBetweenFramesGivesOneOnsetFrame) {
  for (int width : {127, 0}) {
    MLXEngine::Impl impl;
    impl.unmask_width = width;
    impl.onset_mode = 1;
    impl.note_tracker->noteOn(60);
    impl.note_tracker->noteOff(60);
    // A press and release inside one frame still gives one onset frame of 9; the next frame shows
    // the note as released, 7 with full width and 6 with width 0.
    EXPECT_EQ(Note(NextFrame(impl), 60), 9) << width;
    EXPECT_EQ(Note(NextFrame(impl), 60), width == 127 ? 7 : 6) << width;
  }
}

TEST(ConditionTokens, PressingAHeldNoteAgainGivesANewOnset) {
  MLXEngine::Impl impl;
  impl.onset_mode = 1;
  impl.note_tracker->noteOn(60);
  NextFrame(impl);
  EXPECT_EQ(Note(NextFrame(impl), 60), 8);
  // A second noteOn while the note is held turns it back into an onset.
  impl.note_tracker->noteOn(60);
  EXPECT_EQ(Note(NextFrame(impl), 60), 9);
}

TEST(ConditionTokens, DrumlessSetsTheDrumEntryOff) {
  MLXEngine::Impl impl;
  impl.drumless = true;
  EXPECT_EQ(NextFrame(impl)[140], 7);
}

class ProbeEngine : public ::testing::Test {
 protected:
  void Load(ProbeSlot slot = ProbeSlot::SameSlices, const mx::Shape& other_shape = {}) {
    testing::WriteProbeModel(dir_.file("probe.mlxfn"), slot, other_shape);
    ASSERT_TRUE(impl_.load_model(dir_.file("probe.mlxfn")));
  }

  bool Frame(std::int32_t* tokens_out = nullptr) {
    return impl_.generate_frame(left_.data(), right_.data(), tokens_out);
  }

  // One frame giving its codes; returns what it printed on standard error.
  std::string FrameWithCodes(std::array<std::int32_t, 12>& codes) {
    codes.fill(-1);
    CaptureStderr();
    EXPECT_TRUE(Frame(codes.data()));
    return GetCapturedStderr();
  }

  // What the probe model was last called with, through its state.
  std::unordered_map<std::string, mx::array> Seen() {
    const std::string path = dir_.file("seen.safetensors");
    EXPECT_TRUE(impl_.save_state(path));
    return ReadStateFile(path);
  }

  ScopedTempDir dir_;
  MLXEngine::Impl impl_;
  std::vector<float> left_ = std::vector<float>(kFrameSamples, -9.0f);
  std::vector<float> right_ = std::vector<float>(kFrameSamples, -9.0f);
};

TEST_F(ProbeEngine, ModelSeesStyleNoteAndDrumConditioningInItsThreeTokenInputs) {
  Load();
  impl_.note_tracker->noteOn(60);
  impl_.drumless = true;
  {
    std::lock_guard<std::mutex> lock(impl_.prompt_mutex);
    impl_.vesmer_tokens = {325, 98, 979, 657, -1, 453, 1, 2, 3, 4, 5, 6};
  }
  ASSERT_TRUE(Frame());
  const auto seen = Seen();
  const std::vector<std::int32_t> tokens = ToInt32(seen.at("state_0"));
  // Of the style values set, the first six come out raised by 7 except -1, which comes out as 6,
  // and the last six all come out as 6.
  EXPECT_THAT(std::vector<std::int32_t>(tokens.begin(), tokens.begin() + 12),
              ElementsAre(332, 105, 986, 664, 6, 460, 6, 6, 6, 6, 6, 6));
  EXPECT_EQ(tokens[12 + 60], 10);
  EXPECT_EQ(tokens[140], 7);

  // state_1 is the same input with the twelve style entries at 6, and state_2 is the same input
  // with the 128 note entries at 6.
  std::vector<std::int32_t> style_free = tokens;
  std::fill_n(style_free.begin(), 12, 6);
  EXPECT_EQ(ToInt32(seen.at("state_1")), style_free);
  std::vector<std::int32_t> note_free = tokens;
  std::fill_n(note_free.begin() + 12, 128, 6);
  EXPECT_EQ(ToInt32(seen.at("state_2")), note_free);
}

TEST_F(ProbeEngine, SettingsReachTheScalarInputsEachFrame) {
  Load();
  impl_.temperature = 0.5f;
  impl_.top_k = 42;
  impl_.cfg_vesmer = 2.0f;
  impl_.cfg_notes = 3.0f;
  impl_.cfg_drums = 4.0f;
  ASSERT_TRUE(Frame());
  auto seen = Seen();
  // state_3 carries temperature and the three guidance weights in that order, and state_4 carries
  // top_k; a change between frames shows up in the next frame.
  EXPECT_THAT(ToFloat(seen.at("state_3")), ElementsAre(0.5f, 2.0f, 3.0f, 4.0f));
  EXPECT_THAT(ToInt32(seen.at("state_4")), ElementsAre(42));
  impl_.cfg_notes = 50.0f;
  ASSERT_TRUE(Frame());
  EXPECT_THAT(ToFloat(Seen().at("state_3")), ElementsAre(0.5f, 2.0f, 50.0f, 4.0f));
}

TEST_F(ProbeEngine, DefaultStyleTokensConditionUntilAPromptIsCommitted) {
  Load();
  ASSERT_TRUE(Frame());
  const std::vector<std::int32_t> tokens = ToInt32(Seen().at("state_0"));
  // With nothing committed, the first six style entries show the default values.
  EXPECT_THAT(std::vector<std::int32_t>(tokens.begin(), tokens.begin() + 6), ElementsAre(332, 105, 986, 664, 809, 460));
}

TEST_F(ProbeEngine, LeadingInputsAreWrittenInPlaceAndNeverReallocated) {
  Load();
  std::vector<const void*> buffers;
  // Records the data addresses of the first nine persistent inputs; after three frames with new
  // notes they must be unchanged.
  for (int i = 0; i < 9; ++i) buffers.push_back(impl_.persistent_args[i].data<void>());
  for (int frame = 0; frame < 3; ++frame) {
    impl_.note_tracker->noteOn(40 + frame);
    ASSERT_TRUE(Frame());
  }
  for (int i = 0; i < 9; ++i) EXPECT_EQ(impl_.persistent_args[i].data<void>(), buffers[i]) << i;
}

TEST_F(ProbeEngine, TokensOutGivesTheCodesOfSliceZeroAndWarnsOnDivergingSlices) {
  Load(ProbeSlot::SplitSlices);
  std::array<std::int32_t, 12> codes;
  // SplitSlices makes slice 1 differ from slice 0 at codebook 3; the frame warns with both values
  // and still returns slice 0's codes.
  EXPECT_THAT(FrameWithCodes(codes),
              HasSubstr("[MLXEngine] WARNING: CFG-broadcast assumption violated in tokens_out \u2014 "
                        "CFG slice 1 codebook 3 differs from slice 0 (got 3743 vs 3742)."));
  EXPECT_THAT(codes, ElementsAre(332, 105, 986, 664, 809, 460, 6, 6, 6, 6, 6, 6));
}

// A broadcast slot holds one slice of values for its two slices.
TEST_F(ProbeEngine, TokensOutReadsABroadcastSlotInLogicalOrder) {
  Load(ProbeSlot::BroadcastView);
  std::array<std::int32_t, 12> codes;
  EXPECT_EQ(FrameWithCodes(codes), "");
  EXPECT_THAT(codes, ElementsAre(332, 105, 986, 664, 809, 460, 6, 6, 6, 6, 6, 6));
}

// The slot is found by its shape at load; a model that then returns it in
// another shape breaks its contract.
TEST(GenerateFrame, PreviousFrameSlotOfAnotherShapeFailsTheFrameAndChangesNoOutput) {
  for (const mx::Shape& shape :
       {mx::Shape{1, 2, 1, 4}, mx::Shape{1, 1, 5}, mx::Shape{2, 1, 12}, mx::Shape{1, 0, 1, 12}, mx::Shape{24}}) {
    // Each shape differs from the slot found at load; the frame must fail before writing codes or
    // audio, so the codes all stay -1 and the samples 9.
    SCOPED_TRACE(::testing::PrintToString(shape));
    ScopedTempDir dir;
    testing::WriteProbeModel(dir.file("probe.mlxfn"), ProbeSlot::OtherShape, shape);
    MLXEngine::Impl impl;
    ASSERT_TRUE(impl.load_model(dir.file("probe.mlxfn")));
    std::array<std::int32_t, 12> codes;
    codes.fill(-1);
    std::vector<float> left(kFrameSamples, 9.0f), right(kFrameSamples, 9.0f);
    EXPECT_FALSE(impl.generate_frame(left.data(), right.data(), codes.data()));
    EXPECT_THAT(codes, Each(-1));
    EXPECT_THAT(left, Each(9.0f));
    EXPECT_THAT(right, Each(9.0f));
  }
}

TEST_F(ProbeEngine, RecordsTheFrameTime) {
  Load();
  MLXEngine engine;
  // A freshly made MLXEngine reports zero metrics before any frame.
  EXPECT_EQ(engine.last_metrics(), std::make_pair(0.0f, 0.0f));
  ASSERT_TRUE(Frame());
  EXPECT_GT(impl_.transformer_ms, 0.0f);
  // The probe frame records transformer and total times that are equal and above zero.
  EXPECT_EQ(impl_.transformer_ms, impl_.total_ms);
}

TEST(GenerateFrame, ConvertsTheAudioOutputByElementType) {
  struct Case {
    AudioKind kind;
    float left;
    float right;
  };
  // Each output element type has its own expected left and right value from the same echo model.
  for (const Case& c : {Case{AudioKind::Float32, 0.25f, -0.25f}, Case{AudioKind::Int16, 0.5f, 0.5f},
                        Case{AudioKind::Int32, 0.0f, 0.0f}}) {
    ScopedTempDir dir;
    testing::WriteEchoModel(dir.file("m.mlxfn"), {mx::random::key(1)}, c.kind);
    MLXEngine engine;
    CaptureStderr();
    ASSERT_TRUE(engine.load_model(dir.file("m.mlxfn")));
    GetCapturedStderr();
    std::vector<float> left(kFrameSamples, 9.0f), right(kFrameSamples, 9.0f);
    ASSERT_TRUE(engine.generate_frame(left.data(), right.data()));
    EXPECT_THAT(left, Each(c.left));
    EXPECT_THAT(right, Each(c.right));
  }
}

// A state of another element type no longer fits the model's trace: the
// frame fails instead of throwing.
TEST(GenerateFrame, ModelErrorsFailTheFrame) {
  ScopedTempDir dir;
  testing::WriteEchoModel(dir.file("m.mlxfn"), {mx::zeros({3}, mx::float32)});
  MLXEngine::Impl engine;
  CaptureStderr();
  ASSERT_TRUE(engine.load_model(dir.file("m.mlxfn")));
  GetCapturedStderr();
  // Replacing the state with int32 zeros of the same shape no longer matches the traced float32
  // input.
  engine.current_state[0] = mx::zeros({3}, mx::int32);
  std::vector<float> left(kFrameSamples), right(kFrameSamples);
  EXPECT_FALSE(engine.generate_frame(left.data(), right.data(), nullptr));
  EXPECT_EQ(engine.transformer_ms, 0.0f);
  EXPECT_EQ(engine.total_ms, 0.0f);
}

TEST(GenerateFrame, FailsWithoutAModelAndChangesNothing) {
  MLXEngine::Impl impl;
  impl.note_tracker->noteOn(60);
  std::vector<float> left(kFrameSamples, 9.0f), right(kFrameSamples, 9.0f);
  EXPECT_FALSE(impl.generate_frame(left.data(), right.data(), nullptr));
  EXPECT_THAT(left, Each(9.0f));
  EXPECT_EQ(impl.transformer_ms, 0.0f);
  // The note is still pending, so a frame with no model consumes no note events.
  EXPECT_EQ(impl.note_tracker->evaluateAndUpdate(60), NoteState::OnsetPending);
}

}  // namespace
}  // namespace ilvarort::core
