#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine_constants.h"
#include "session/audio_prompt_identity.h"
#include "session/live_session.h"
#include "session/render_state.h"
#include "tests/engine/test_snapshot.h"
#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/platform/midi/jack_test_wait.h"
#include "tests/platform/midi/private_jack_server.h"
#include "tests/session/identity_of.h"

namespace {

namespace fs = std::filesystem;
using corvane::audio::AudioBufferList;
using corvane::testing::Eventually;

const std::string kSessionId = "session-3";
const std::string kModelId = "ilvaro-realtime-2-small";

TEST(RenderCallback, SoloReleaseFadesTheOutputAndRaisesTheNoteGuidance) {
  ilvarort::core::RealtimeRunner runner;
  std::atomic<bool> solo{true};
  std::atomic<float> guidance{2.4f};
  std::array<std::atomic<bool>, 128> notes{};
  auto state = std::make_unique<RenderState>();
  state->runner = &runner;
  state->solo = &solo;
  state->noteGuidance = &guidance;
  state->activeNotes = &notes;
  state->cfgRamp = 2.4f;
  std::vector<float> left(8193, 1.0f), right(8193, 1.0f);
  AudioBufferList list;
  list.mNumberBuffers = 2;
  list.mBuffers[0] = {1, 512 * sizeof(float), left.data()};
  list.mBuffers[1] = {1, 512 * sizeof(float), right.data()};
  bool silence = true;
  for (int call = 0; call < 94; ++call) {
    EXPECT_EQ(RenderLiveAudio(*state, &silence, 512, &list), 0);
    EXPECT_FALSE(silence);
  }
  EXPECT_NEAR(state->gain, 1.0 - 48128.0 / 96000.0, 1e-3);
  EXPECT_NEAR(state->cfgRamp, 2.4 + 47.6 * 48128.0 / 96000.0, 0.05);
  EXPECT_FLOAT_EQ(runner.engine.get_cfg_notes(), state->cfgRamp);
  for (int call = 0; call < 100; ++call) RenderLiveAudio(*state, &silence, 512, &list);
  EXPECT_EQ(state->gain, 0.0f);
  EXPECT_EQ(state->cfgRamp, 50.0f);

  notes[10].store(true);  // a held note restores full level and the weight at once
  RenderLiveAudio(*state, &silence, 512, &list);
  EXPECT_EQ(state->gain, 1.0f);
  EXPECT_FLOAT_EQ(runner.engine.get_cfg_notes(), 2.4f);

  list.mBuffers[0].mDataByteSize = 8193 * sizeof(float);
  list.mBuffers[1].mDataByteSize = 8193 * sizeof(float);
  RenderLiveAudio(*state, &silence, 8193, &list);
  EXPECT_TRUE(silence);
  EXPECT_EQ(left[8192], 0.0f);

  std::fill(left.begin(), left.end(), 1.0f);
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, 512 * sizeof(float), left.data()};
  RenderLiveAudio(*state, &silence, 256, &list);
  EXPECT_TRUE(silence);
  EXPECT_EQ(left[0], 0.0f);
}

class LiveAudioPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CorvaneDataRoot(root_));
    const fs::path banks = root_ / "Library" / "instruments" / "axo7" / "banks" / kModelId;
    fs::create_directories(banks);
    for (fs::path dir = banks; dir != root_.parent_path(); dir = dir.parent_path()) {
      chmod(dir.c_str(), 0700);
    }
    std::string error;
    ASSERT_TRUE(server_.Start(48000, &error)) << error;
    clip_ = scratch_ / "clip.wav";
    WritePcm16Wav(clip_, 16000, 1, SineSamples(16000, 1, 16000, 330.0, 0.5));
  }

  fs::path root_;
  corvane::testing::ScopedJackServer server_;
  ScratchDirectory scratch_;
  fs::path clip_;
};

TEST_F(LiveAudioPromptTest, SkivAudioPromptIsNamedByRevisionAndClearingReturnsToText) {
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  ASSERT_TRUE(session.StartSkiv(kSessionId, kModelId, snapshot.small_model, snapshot.resources,
                                "piano", Controls{}, false, true, code, message))
      << message;
  AudioPromptIdentity stale = IdentityOf(clip_);
  stale.size += 1;
  EXPECT_FALSE(session.SetSkivAudioPrompt(kSessionId, clip_, stale, code, message));
  EXPECT_EQ(session.promptRevision, 1u);

  ASSERT_TRUE(session.SetSkivAudioPrompt(kSessionId, clip_, IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(session.engineText, "corvane-audio-2");
  EXPECT_EQ(session.promptKind, PromptKind::Audio);
  ASSERT_TRUE(Eventually([&] {
    return *session.PromptJSON().at("status").AsString() == "ready";
  }));
  EXPECT_EQ(*session.PromptJSON().at("label").AsString(), "clip.wav");

  ASSERT_TRUE(session.ClearSkivAudioPrompt(kSessionId, code, message));
  EXPECT_EQ(session.promptRevision, 3u);
  EXPECT_EQ(session.engineText, "piano");
  EXPECT_EQ(session.PromptJSON().count("label"), 0u);
}

// What the engine's prompt slots hold: status, the text they report and
// the audio embedding, if any.
struct EngineSlots {
  std::vector<int> statuses;
  std::vector<std::string> texts;
  std::vector<std::vector<float>> embeddings;
  bool operator==(const EngineSlots&) const = default;
};

EngineSlots SlotsOf(const LiveSession& session) {
  EngineSlots slots;
  const auto& engine = session.runner->engine;
  for (int slot = 0; slot < ilvarort::core::kPromptSlotCount; ++slot) {
    slots.statuses.push_back(engine.get_prompt_status(slot));
    slots.texts.push_back(engine.get_cached_text(slot));
    std::vector<float> embedding(ilvarort::core::kEmbeddingSize);
    if (!engine.get_audio_embedding(slot, embedding.data())) embedding.clear();
    slots.embeddings.push_back(embedding);
  }
  return slots;
}

// A refused request leaves the roster, the revision and the engine as they were.
void ExpectUnchanged(const LiveSession& session, const std::vector<VortanPrompt>& roster,
                     std::uint64_t revision, const EngineSlots& slots) {
  EXPECT_EQ(session.promptRevision, revision);
  ASSERT_EQ(session.prompts.size(), roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) {
    EXPECT_EQ(session.prompts[i].id, roster[i].id);
    EXPECT_EQ(session.prompts[i].expectedKey, roster[i].expectedKey);
    EXPECT_EQ(session.prompts[i].label, roster[i].label);
  }
  const EngineSlots now = SlotsOf(session);
  EXPECT_EQ(now.statuses, slots.statuses);
  EXPECT_EQ(now.texts, slots.texts);
  EXPECT_TRUE(now.embeddings == slots.embeddings) << "an audio embedding changed";
}

VortanPrompt TextEntry(const std::string& id, const std::string& text) {
  VortanPrompt entry;
  entry.id = id;
  entry.text = text;
  return entry;
}

VortanPrompt AudioEntry(const std::string& id) {
  VortanPrompt entry;
  entry.id = id;
  entry.kind = PromptKind::Audio;
  return entry;
}

TEST_F(LiveAudioPromptTest, VortanHoldsOneAudioPromptInSlotZeroAndRefusesWhatBreaksThat) {
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  const VortanPrompt text = TextEntry("t", "warm piano");
  ASSERT_TRUE(session.StartVortan(kSessionId, kModelId, snapshot.small_model, snapshot.resources,
                                  1, 1, {text}, {1.0f}, Controls{}, true, code, message))
      << message;
  AudioPromptIdentity stale = IdentityOf(clip_);
  stale.mtimeNs += 1;

  struct Refusal {
    bool clear;
    std::string promptId;
    std::uint64_t promptRevision, blendRevision;
    std::vector<VortanPrompt> roster;
    bool staleIdentity;
    const char* code;
    const char* message;
  };
  const auto refuses = [&](const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.message);
      const auto before = session.prompts;
      const std::uint64_t revision = session.promptRevision;
      const EngineSlots slots = SlotsOf(session);
      const bool done =
          c.clear ? session.ClearVortanAudioPrompt(kSessionId, c.promptId, c.promptRevision,
                                                   c.blendRevision, c.roster, {0.5f, 0.5f}, code,
                                                   message)
                  : session.SetVortanAudioPrompt(kSessionId, c.promptId, c.promptRevision,
                                                 c.blendRevision, c.roster, {0.5f, 0.5f}, clip_,
                                                 c.staleIdentity ? stale : IdentityOf(clip_),
                                                 code, message);
      EXPECT_FALSE(done);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(message, c.message);
      ExpectUnchanged(session, before, revision, slots);
    }
  };
  const std::vector<VortanPrompt> withA = {AudioEntry("a"), text};
  refuses({
      {false, "a", 1, 2, withA, false, "stale_prompt_revision",
       "promptRevision must increase monotonically"},
      {false, "a", 2, 1, withA, false, "stale_blend_revision",
       "blendRevision must increase monotonically"},
      {false, "a", 2, 2, {text, AudioEntry("b")}, false, "audio_prompt_not_loaded",
       "promptId must identify the slot-zero audio prompt"},
      {false, "a", 2, 2, withA, true, "invalid_audio_prompt",
       "the audio prompt no longer matches the approved file"},
      {true, "a", 2, 2, {text}, false, "audio_prompt_not_loaded",
       "promptId must identify the current audio prompt and the replacement roster must be "
       "text-only"},
  });

  ASSERT_TRUE(session.SetVortanAudioPrompt(kSessionId, "a", 2, 2, withA, {0.5f, 0.5f}, clip_,
                                           IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(session.promptRevision, 2u);
  EXPECT_EQ(session.prompts[0].expectedKey, "corvane-audio-a-2");
  EXPECT_EQ(session.prompts[0].label, "clip.wav");
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return session.appliedPromptRevision == 2;
  }));

  refuses({
      {false, "b", 3, 3, {AudioEntry("b"), text}, false, "audio_prompt_not_loaded",
       "clear the current audio prompt before selecting another one"},
      {true, "b", 3, 3, {text}, false, "audio_prompt_not_loaded",
       "promptId must identify the current audio prompt and the replacement roster must be "
       "text-only"},
      {true, "a", 3, 3, withA, false, "audio_prompt_not_loaded",
       "promptId must identify the current audio prompt and the replacement roster must be "
       "text-only"},
      // Replacing the loaded prompt with a file that fails keeps the loaded one.
      {false, "a", 3, 3, withA, true, "invalid_audio_prompt",
       "the audio prompt no longer matches the approved file"},
  });
  // The same id replaces the loaded prompt under the new revision.
  ASSERT_TRUE(session.SetVortanAudioPrompt(kSessionId, "a", 3, 3, withA, {0.5f, 0.5f}, clip_,
                                           IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(session.prompts[0].expectedKey, "corvane-audio-a-3");

  ASSERT_TRUE(session.ClearVortanAudioPrompt(kSessionId, "a", 4, 4, {text}, {1.0f}, code, message))
      << message;
  EXPECT_EQ(session.prompts.size(), 1u);
  ASSERT_TRUE(session.SetVortanAudioPrompt(kSessionId, "b", 5, 5, {AudioEntry("b"), text},
                                           {0.5f, 0.5f}, clip_, IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(session.prompts[0].expectedKey, "corvane-audio-b-5");
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return session.appliedPromptRevision == 5;
  }));

}

TEST_F(LiveAudioPromptTest, Axo7AudioPromptMovesItsEmbeddingWhenTheRosterIsReordered) {
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  VortanPrompt text;
  text.id = "t";
  text.text = "warm piano";
  ASSERT_TRUE(session.StartAxo7(kSessionId, kModelId, snapshot.small_model, snapshot.resources, 1,
                                1, {text}, {1.0f}, Controls{}, false, Axo7Mode::List, true, code,
                                message))
      << message;
  EXPECT_FALSE(session.SetSkivAudioPrompt(kSessionId, clip_, IdentityOf(clip_), code, message));
  EXPECT_EQ(message, "Vortan audio prompts require a roster-bound prompt id");
  EXPECT_FALSE(session.ClearVortanAudioPrompt(kSessionId, "a", 2, 2, {text}, {1.0f}, code,
                                              message));
  EXPECT_EQ(message, "this operation requires a Vortan session");

  VortanPrompt audio;
  audio.id = "a";
  audio.kind = PromptKind::Audio;
  EXPECT_FALSE(session.SetAxo7Prompts(kSessionId, 2, 2, {text, audio}, {0.5f, 0.5f}, code,
                                      message));
  EXPECT_EQ(message, "new AXO7 audio prompts must use set_audio_prompt");
  ASSERT_TRUE(session.SetAxo7AudioPrompt(kSessionId, "a", 2, 2, {text, audio}, {0.5f, 0.5f},
                                         clip_, IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(session.prompts[1].expectedKey, "corvane-audio-a-2");
  // Still processing: moving it is refused and changes nothing.
  if (session.prompts[1].status == PromptStatus::Processing) {
    EXPECT_FALSE(session.SetAxo7Prompts(kSessionId, 3, 3, {audio, text}, {0.5f, 0.5f}, code,
                                        message));
    EXPECT_EQ(code, "audio_prompt_processing");
  }
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return session.appliedPromptRevision == 2;
  }));

  // A second audio prompt that is refused, after the checks or by its
  // decoding, moves nothing and clears nothing.
  VortanPrompt second = audio;
  second.id = "b";
  AudioPromptIdentity stale = IdentityOf(clip_);
  stale.ctimeNs += 1;
  struct Refusal {
    std::vector<VortanPrompt> roster;
    std::vector<float> weights;
    AudioPromptIdentity identity;
    const char* code;
  };
  for (const Refusal& c :
       {Refusal{{second, text, audio}, {0.4f, 0.3f, 0.3f}, stale, "invalid_audio_prompt"},
        Refusal{{second, text}, {0.5f, 0.5f}, IdentityOf(clip_), "audio_prompt_not_loaded"}}) {
    SCOPED_TRACE(c.code);
    const auto before = session.prompts;
    const EngineSlots slots = SlotsOf(session);
    EXPECT_FALSE(session.SetAxo7AudioPrompt(kSessionId, "b", 3, 3, c.roster, c.weights, clip_,
                                            c.identity, code, message));
    EXPECT_EQ(code, c.code);
    ExpectUnchanged(session, before, 2, slots);
  }

  ASSERT_TRUE(session.SetAxo7Prompts(kSessionId, 4, 4, {audio, text}, {0.5f, 0.5f}, code,
                                     message))
      << message;
  EXPECT_EQ(session.prompts[0].expectedKey, "audio");
  EXPECT_EQ(session.prompts[0].label, "clip.wav");
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return session.appliedPromptRevision == 4;
  }));

  // Prefill: too short, then long enough.
  const fs::path shortFile = scratch_ / "short.wav";
  WritePcm16Wav(shortFile, 48000, 2, SineSamples(48000, 2, 97919, 220.0, 0.5));
  EXPECT_FALSE(session.Prefill(kSessionId, shortFile, IdentityOf(shortFile), code, message));
  EXPECT_EQ(code, "prefill_audio_too_short");
  const fs::path longFile = scratch_ / "long.wav";
  WritePcm16Wav(longFile, 48000, 2, SineSamples(48000, 2, 97920, 220.0, 0.5));
  ASSERT_TRUE(session.Prefill(kSessionId, longFile, IdentityOf(longFile), code, message))
      << code << ": " << message;
  EXPECT_TRUE(session.running);
}

}  // namespace
