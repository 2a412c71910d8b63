/*
 * Tests the live audio path at two levels. RenderBench wires a RenderState to a bare
 * RealtimeRunner whose rings the test fills directly, so RenderLiveAudio can be checked for the
 * solo release fade, the note guidance ramp, peak metering, non-finite samples and unusual buffer
 * layouts. LiveAudioPromptTest starts a private JACK server and writes a short WAV clip, then
 * drives LiveSession's Skiv, Vortan and AXO7 audio prompt calls. It checks that each refusal
 * leaves the roster, the prompt revision and the engine slots untouched, and that accepted prompts
 * get revision-tagged keys and are applied through Tick.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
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
#include "tests/session/live_session_test_access.h"

namespace {

namespace fs = std::filesystem;
using corvane::audio::AudioBufferList;
using corvane::testing::Eventually;

const std::string kSessionId = "session-3";
// Also names the banks directory that SetUp creates under the data root.
const std::string kModelId = "ilvaro-realtime-2-small";

// A render state over a runner whose rings the test fills, as the
// inference thread would, so the callback shapes and meters real samples.
// The runner's own shaping is at rest: full volume, no fade, no gate.
struct RenderBench {
  // The rings hold exactly kMax frames, the largest count RenderState defines, and the output
  // vectors get one float more than that.
  static constexpr std::uint32_t kMax = RenderState::kMaxFrames;

  ilvarort::core::RealtimeRunner runner;
  std::atomic<bool> solo{false};
  std::atomic<float> guidance{2.4f};
  std::array<std::atomic<bool>, 128> notes{};
  RenderState state;
  std::vector<float> left = std::vector<float>(kMax + 1);
  std::vector<float> right = std::vector<float>(kMax + 1);
  // Reset to true before each render, so only a callback that reports sound can clear it.
  bool silence = false;

  // The state only points at this bench's atomics and runner; the atomics make the bench
  // non-copyable, which keeps those pointers from being left on a copy.
  RenderBench() {
    state.runner = &runner;
    state.solo = &solo;
    state.noteGuidance = &guidance;
    state.activeNotes = &notes;
    // With capacity kMax, a single Render can queue at most kMax frames, and the ASSERTs in Render
    // stop the test if a block does not fit.
    runner.ring_left.set_capacity(kMax);
    runner.ring_right.set_capacity(kMax);
  }

  // Queues the samples and renders as many frames into two channel buffers.
  void Render(const std::vector<float>& queuedLeft, const std::vector<float>& queuedRight) {
    ASSERT_EQ(queuedLeft.size(), queuedRight.size());
    ASSERT_TRUE(runner.ring_left.write(queuedLeft.data(), queuedLeft.size()));
    ASSERT_TRUE(runner.ring_right.write(queuedRight.data(), queuedRight.size()));
    // The left block's length sets how many frames are rendered; both rings must take the whole
    // block first.
    RenderQueued(static_cast<std::uint32_t>(queuedLeft.size()));
  }
  void Render(std::uint32_t frames, float leftLevel, float rightLevel) {
    Render(std::vector<float>(frames, leftLevel), std::vector<float>(frames, rightLevel));
  }

  // Renders frames of what is queued into two channel buffers.
  void RenderQueued(std::uint32_t frames) {
    AudioBufferList list;
    list.mNumberBuffers = 2;
    // Each channel gets its own non-interleaved buffer of frames times sizeof(float) bytes,
    // pointing into left or right.
    list.mBuffers[0] = {1, frames * static_cast<std::uint32_t>(sizeof(float)), left.data()};
    list.mBuffers[1] = {1, frames * static_cast<std::uint32_t>(sizeof(float)), right.data()};
    silence = true;
    // The callback is expected to return 0 for every render the bench makes.
    EXPECT_EQ(RenderLiveAudio(state, &silence, frames, &list), 0);
  }
};

TEST(RenderCallback, SoloReleaseFadesTheOutputAndRaisesTheNoteGuidance) {
  auto bench = std::make_unique<RenderBench>();
  RenderState& state = bench->state;
  bench->solo.store(true);
  state.cfgRamp = 2.4f;  // the last note was just released
  // 94 callbacks of 512 frames: 48128 frames into the 2 s release.
  for (int call = 0; call < 94; ++call) {
    bench->Render(512, 0.8f, -0.4f);
    ASSERT_FALSE(bench->silence);
    // The level falls frame by frame within a callback, on both channels alike.
    EXPECT_NEAR(bench->left[0] - bench->left[511], 0.8 * 511 / 96000.0, 1e-5);
    // Right is queued at -0.4, minus half of left's 0.8, and both channels get the same gain, so
    // each right sample stays -0.5 times the left one.
    EXPECT_FLOAT_EQ(bench->right[300], -0.5f * bench->left[300]);
  }
  // After 48128 of the 96000 release frames the gain is 1 - 0.50133 = 0.49867, so left[511] should
  // be about 0.8 × 0.49867 ≈ 0.399.
  const double half = 1.0 - 48128.0 / 96000.0;
  EXPECT_NEAR(bench->left[511], 0.8 * half, 1e-3);  // single-precision steps drift a little
  // Guidance ramps linearly from 2.4 toward 50 over the same 96000 frames: 2.4 + 47.6 × 0.50133 ≈
  // 26.26 at this point.
  EXPECT_NEAR(state.cfgRamp, 2.4 + 47.6 * 48128.0 / 96000.0, 0.05);
  // The engine's note guidance must equal the ramped value after each callback.
  EXPECT_FLOAT_EQ(bench->runner.engine.get_cfg_notes(), state.cfgRamp);
  // Only the shaped output is metered: the loudest frame was the first.
  EXPECT_NEAR(state.peakLeft.exchange(0.0f), 0.8f, 1e-4);
  EXPECT_NEAR(state.peakRight.exchange(0.0f), 0.4f, 1e-4);

  // Another 48128 frames brings the total to 96256, past the 96000-frame release, so the gain
  // reaches zero and the ramp settles at its ceiling of 50.
  for (int call = 0; call < 94; ++call) bench->Render(512, 0.8f, -0.4f);
  EXPECT_EQ(bench->left[511], 0.0f);  // silent 96000 frames after the release
  EXPECT_EQ(state.cfgRamp, 50.0f);
  state.peakLeft.exchange(0.0f);
  // Louder input after the release still renders as zeros and leaves the cleared peak at zero,
  // because metering reads the shaped output.
  bench->Render(512, 0.9f, 0.9f);
  for (std::uint32_t i = 0; i < 512; ++i) ASSERT_EQ(bench->left[i], 0.0f) << i;
  EXPECT_EQ(state.peakLeft.load(), 0.0f);

  // A held note restores full level and the weight at once.
  bench->notes[10].store(true);
  bench->Render(512, 0.8f, -0.4f);
  EXPECT_NEAR(bench->left[0], 0.8f, 1e-5);
  EXPECT_NEAR(bench->left[511], 0.8f, 1e-5);
  // Gain is exactly 1 again, and the engine's guidance drops back to the 2.4 held in guidance
  // instead of the ramped 50.
  EXPECT_EQ(state.gain, 1.0f);
  EXPECT_FLOAT_EQ(bench->runner.engine.get_cfg_notes(), 2.4f);

  // Outside solo mode nothing is released, with no note held either.
  bench->notes[10].store(false);
  bench->solo.store(false);
  bench->guidance.store(3.0f);
  // With solo off, the newly stored guidance 3.0 reaches the engine directly and the level stays
  // at 0.8.
  bench->Render(512, 0.8f, -0.4f);
  EXPECT_NEAR(bench->left[511], 0.8f, 1e-5);
  EXPECT_FLOAT_EQ(bench->runner.engine.get_cfg_notes(), 3.0f);
}

TEST(RenderCallback, PeaksAreTheLoudestAbsoluteSampleClampedToOneAndOnlyRise) {
  auto bench = std::make_unique<RenderBench>();
  RenderState& state = bench->state;
  std::vector<float> left(256, 0.1f), right(256, 0.2f);
  // 1.5 is above the clamp at one, and the negative -0.7 checks that the peak uses the absolute
  // value.
  left[100] = 1.5f;
  right[7] = -0.7f;
  bench->Render(left, right);
  EXPECT_EQ(state.peakLeft.load(), 1.0f);
  EXPECT_NEAR(state.peakRight.load(), 0.7f, 1e-5);
  EXPECT_NEAR(bench->left[100], 1.5f, 1e-5);  // the output itself is not clipped

  bench->Render(256, 0.3f, -0.3f);  // quieter: the peaks stay
  EXPECT_EQ(state.peakLeft.load(), 1.0f);
  EXPECT_NEAR(state.peakRight.load(), 0.7f, 1e-5);

  state.peakLeft.exchange(0.0f);  // as the status report takes them
  state.peakRight.exchange(0.0f);
  bench->Render(256, 0.3f, -0.3f);
  // Once the peaks have been taken, the next quieter block sets them afresh at 0.3.
  EXPECT_NEAR(state.peakLeft.load(), 0.3f, 1e-5);
  EXPECT_NEAR(state.peakRight.load(), 0.3f, 1e-5);
}

// A model (or a bank) that yields NaN or infinity: those samples play as
// silence, also through the note gate, and the peaks stay those of the rest.
TEST(RenderCallback, NonFiniteModelSamplesPlayAsSilenceAndKeepThePeaksFinite) {
  auto bench = std::make_unique<RenderBench>();
  ilvarort::core::RealtimeRunner& runner = bench->runner;
  runner.midi_gate_enabled.store(true);
  // The note gate is on and note 60 is held, so the finite samples pass the gate and the test
  // isolates the handling of the non-finite ones.
  runner.set_note_on(60);
  const float kNonFinite[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity()};
  for (int i = 0; i < ilvarort::core::kFrameSamples; ++i) {
    runner.frame_left[i] = i % 4 == 3 ? 0.5f : kNonFinite[i % 4];
    // Right uses (i + 1) % 4 % 3, giving +inf, -inf, NaN and then the finite -0.5, so each channel
    // meets every non-finite kind at a different position.
    runner.frame_right[i] = i % 4 == 3 ? -0.5f : kNonFinite[(i + 1) % 4 % 3];
  }
  // Queues the prepared frame in the rings, so RenderQueued reads exactly kFrameSamples of it.
  ASSERT_TRUE(runner.write_stereo_frame());
  bench->RenderQueued(ilvarort::core::kFrameSamples);
  float loudest = 0.0f;
  for (int i = 0; i < ilvarort::core::kFrameSamples; ++i) {
    SCOPED_TRACE(i);
    if (i % 4 == 3) {
      EXPECT_GT(bench->left[i], 0.0f);
      // Finite samples come out positive on the left and exactly negated on the right, after
      // whatever gating the runner applies.
      EXPECT_EQ(bench->right[i], -bench->left[i]);
      loudest = std::max(loudest, bench->left[i]);
    } else {
      EXPECT_EQ(bench->left[i], 0.0f);
      EXPECT_EQ(bench->right[i], 0.0f);
    }
  }
  // Exact equality with the largest finite output shows that no NaN or infinity reached either
  // meter.
  EXPECT_EQ(bench->state.peakLeft.load(), loudest);
  EXPECT_EQ(bench->state.peakRight.load(), loudest);
}

TEST(RenderCallback, UnusableRequestsAreSilentAndAnInterleavedBufferGetsBothChannels) {
  auto bench = std::make_unique<RenderBench>();
  RenderState& state = bench->state;
  std::vector<float> queued(1024), negated(1024);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    // A ramp 0, 0.001, 0.002 and so on, with its negation on the right, so each output value shows
    // which queued frame it came from.
    queued[i] = 0.001f * static_cast<float>(i);
    negated[i] = -queued[i];
  }
  ASSERT_TRUE(bench->runner.ring_left.write(queued.data(), queued.size()));
  ASSERT_TRUE(bench->runner.ring_right.write(negated.data(), negated.size()));
  // Prefilled with 1.0 so that any zeroing is visible; it holds two channels of 8193 frames.
  std::vector<float> out(2 * 8193, 1.0f);

  // More than 8192 frames: zeroed buffers, the silence flag, nothing read.
  AudioBufferList list;
  list.mNumberBuffers = 2;
  list.mBuffers[0] = {1, 8193 * sizeof(float), out.data()};
  list.mBuffers[1] = {1, 8193 * sizeof(float), out.data() + 8193};
  bool silence = false;
  RenderLiveAudio(state, &silence, 8193, &list);
  EXPECT_TRUE(silence);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), 2 * 8193);
  EXPECT_EQ(bench->runner.ring_left.available(), 1024u);
  EXPECT_EQ(state.peakLeft.load(), 0.0f);

  // One buffer of one channel: zeroed, silent.
  std::fill(out.begin(), out.end(), 1.0f);
  list.mNumberBuffers = 1;
  list.mBuffers[0] = {1, 256 * sizeof(float), out.data()};
  RenderLiveAudio(state, &silence, 256, &list);
  EXPECT_TRUE(silence);
  // Only the first 256 floats are checked, because the request covered only that buffer.
  EXPECT_EQ(std::count(out.begin(), out.begin() + 256, 0.0f), 256);

  // One buffer of two channels: the frames interleaved.
  list.mBuffers[0] = {2, 2 * 512 * sizeof(float), out.data()};
  RenderLiveAudio(state, &silence, 512, &list);
  EXPECT_FALSE(silence);
  for (std::uint32_t i = 0; i < 512; ++i) {
    // The read starts at frame 256: the one-buffer request above zeroed its output yet still
    // consumed 256 frames from the rings, while the oversized request consumed none.
    EXPECT_NEAR(out[2 * i], queued[256 + i], 1e-6) << i;
    EXPECT_NEAR(out[2 * i + 1], negated[256 + i], 1e-6) << i;
  }
}

class LiveAudioPromptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Uses the real per-user data root and creates the bank directory for kModelId under it.
    ASSERT_TRUE(CorvaneDataRoot(root_));
    const fs::path banks = root_ / "Library" / "instruments" / "axo7" / "banks" / kModelId;
    fs::create_directories(banks);
    // Sets 0700 on every directory from banks up to and including root_; the loop stops at root_'s
    // parent.
    for (fs::path dir = banks; dir != root_.parent_path(); dir = dir.parent_path()) {
      chmod(dir.c_str(), 0700);
    }
    std::string error;
    // A private JACK server at 48000 Hz for the session to run against.
    ASSERT_TRUE(server_.Start(48000, &error)) << error;
    clip_ = scratch_.path() / "clip.wav";
    // The clip that every prompt test in this fixture approves and loads.
    WritePcm16Wav(clip_, 16000, 1, SineSamples(16000, 1, 16000, 330.0, 0.5));
  }

  fs::path root_;
  corvane::testing::ScopedJackServer server_;
  ScopedTempDir scratch_;
  fs::path clip_;
};

TEST_F(LiveAudioPromptTest, SkivAudioPromptIsNamedByRevisionAndClearingReturnsToText) {
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  ASSERT_TRUE(session.StartSkiv(kSessionId, kModelId, snapshot.small_model, snapshot.resources, "piano", Controls{},
                                false, true, code, message))
      << message;
  // Adding one to size makes the identity disagree with the file on disk, so the set is refused
  // and the revision stays at 1.
  AudioPromptIdentity stale = IdentityOf(clip_);
  stale.size += 1;
  EXPECT_FALSE(session.SetSkivAudioPrompt(kSessionId, clip_, stale, code, message));
  EXPECT_EQ(LiveSessionTestAccess::promptRevision(session), 1u);

  // An accepted set raises the revision to 2, and the engine text becomes corvane-audio-2,
  // carrying that revision.
  ASSERT_TRUE(session.SetSkivAudioPrompt(kSessionId, clip_, IdentityOf(clip_), code, message)) << message;
  EXPECT_EQ(LiveSessionTestAccess::engineText(session), "corvane-audio-2");
  EXPECT_EQ(LiveSessionTestAccess::promptKind(session), PromptKind::Audio);
  // The prompt status turns ready asynchronously, so it is polled.
  ASSERT_TRUE(Eventually([&] { return *session.PromptJSON().at("status").AsString() == "ready"; }));
  EXPECT_EQ(*session.PromptJSON().at("label").AsString(), "clip.wav");

  // Clearing raises the revision again, to 3, and restores the text prompt piano; the label
  // disappears from the prompt report.
  ASSERT_TRUE(session.ClearSkivAudioPrompt(kSessionId, code, message));
  EXPECT_EQ(LiveSessionTestAccess::promptRevision(session), 3u);
  EXPECT_EQ(LiveSessionTestAccess::engineText(session), "piano");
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

// Reads every engine prompt slot through test access; a slot without an audio embedding records an
// empty vector, so a gained or lost embedding also compares unequal.
EngineSlots SlotsOf(const LiveSession& session) {
  EngineSlots slots;
  const auto& engine = LiveSessionTestAccess::runner(session)->engine;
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
void ExpectUnchanged(const LiveSession& session, const std::vector<VortanPrompt>& roster, std::uint64_t revision,
                     const EngineSlots& slots) {
  EXPECT_EQ(LiveSessionTestAccess::promptRevision(session), revision);
  ASSERT_EQ(session.roster().size(), roster.size());
  for (std::size_t i = 0; i < roster.size(); ++i) {
    EXPECT_EQ(session.roster()[i].id, roster[i].id);
    EXPECT_EQ(session.roster()[i].expectedKey, roster[i].expectedKey);
    EXPECT_EQ(session.roster()[i].label, roster[i].label);
  }
  const EngineSlots now = SlotsOf(session);
  EXPECT_EQ(now.statuses, slots.statuses);
  EXPECT_EQ(now.texts, slots.texts);
  // The embeddings are compared as one bool, so a mismatch prints a short note instead of every
  // float.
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
  // The session starts with the single text prompt t, with both the prompt revision and the blend
  // revision at 1.
  ASSERT_TRUE(session.StartVortan(kSessionId, kModelId, snapshot.small_model, snapshot.resources, 1, 1, {text}, {1.0f},
                                  Controls{}, true, code, message))
      << message;
  AudioPromptIdentity stale = IdentityOf(clip_);
  // Shifting mtime by one makes this identity stale for the clip.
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
  // Each case records the roster, the revision and the engine slots first, then expects the call
  // to fail with the given code and message and to change none of them.
  const auto refuses = [&](const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.message);
      const auto before = session.roster();
      const std::uint64_t revision = LiveSessionTestAccess::promptRevision(session);
      const EngineSlots slots = SlotsOf(session);
      const bool done = c.clear ? session.ClearVortanAudioPrompt(kSessionId, c.promptId, c.promptRevision,
                                                                 c.blendRevision, c.roster, {0.5f, 0.5f}, code, message)
                                : session.SetVortanAudioPrompt(
                                      kSessionId, c.promptId, c.promptRevision, c.blendRevision, c.roster, {0.5f, 0.5f},
                                      clip_, c.staleIdentity ? stale : IdentityOf(clip_), code, message);
      EXPECT_FALSE(done);
      EXPECT_EQ(code, c.code);
      EXPECT_EQ(message, c.message);
      ExpectUnchanged(session, before, revision, slots);
    }
  };
  const std::vector<VortanPrompt> withA = {AudioEntry("a"), text};
  // Before any audio is loaded: a prompt revision of 1 or a blend revision of 1 fails the
  // monotonic checks, audio listed outside slot zero is refused, a stale identity fails the file
  // check, and clearing is refused.
  refuses({
      {false, "a", 1, 2, withA, false, "stale_prompt_revision", "promptRevision must increase monotonically"},
      {false, "a", 2, 1, withA, false, "stale_blend_revision", "blendRevision must increase monotonically"},
      {false,
       "a",
       2,
       2,
       {text, AudioEntry("b")},
       false,
       "audio_prompt_not_loaded",
       "promptId must identify the slot-zero audio prompt"},
      {false, "a", 2, 2, withA, true, "invalid_audio_prompt", "the audio prompt no longer matches the approved file"},
      {true,
       "a",
       2,
       2,
       {text},
       false,
       "audio_prompt_not_loaded",
       "promptId must identify the current audio prompt and the replacement roster must be "
       "text-only"},
  });

  // With revisions 2 and 2 and audio a first, the set succeeds, and the slot-zero key joins the id
  // and the revision as corvane-audio-a-2.
  ASSERT_TRUE(
      session.SetVortanAudioPrompt(kSessionId, "a", 2, 2, withA, {0.5f, 0.5f}, clip_, IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(LiveSessionTestAccess::promptRevision(session), 2u);
  EXPECT_EQ(session.roster()[0].expectedKey, "corvane-audio-a-2");
  EXPECT_EQ(session.roster()[0].label, "clip.wav");
  // The new prompt is applied through Tick, which is polled until the applied revision reaches 2.
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return LiveSessionTestAccess::appliedPromptRevision(session) == 2;
  }));

  // With a loaded, selecting b, clearing b, or clearing while the roster still lists a are all
  // refused, and a stale file for a keeps the loaded embedding.
  refuses({
      {false,
       "b",
       3,
       3,
       {AudioEntry("b"), text},
       false,
       "audio_prompt_not_loaded",
       "clear the current audio prompt before selecting another one"},
      {true,
       "b",
       3,
       3,
       {text},
       false,
       "audio_prompt_not_loaded",
       "promptId must identify the current audio prompt and the replacement roster must be "
       "text-only"},
      {true, "a", 3, 3, withA, false, "audio_prompt_not_loaded",
       "promptId must identify the current audio prompt and the replacement roster must be "
       "text-only"},
      // Replacing the loaded prompt with a file that fails keeps the loaded one.
      {false, "a", 3, 3, withA, true, "invalid_audio_prompt", "the audio prompt no longer matches the approved file"},
  });
  // The same id replaces the loaded prompt under the new revision.
  ASSERT_TRUE(
      session.SetVortanAudioPrompt(kSessionId, "a", 3, 3, withA, {0.5f, 0.5f}, clip_, IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(session.roster()[0].expectedKey, "corvane-audio-a-3");

  // Clearing at revision 4 leaves the text-only roster, after which a different id, b, can be
  // selected at revision 5.
  ASSERT_TRUE(session.ClearVortanAudioPrompt(kSessionId, "a", 4, 4, {text}, {1.0f}, code, message)) << message;
  EXPECT_EQ(session.roster().size(), 1u);
  ASSERT_TRUE(session.SetVortanAudioPrompt(kSessionId, "b", 5, 5, {AudioEntry("b"), text}, {0.5f, 0.5f}, clip_,
                                           IdentityOf(clip_), code, message))
      << message;
  EXPECT_EQ(session.roster()[0].expectedKey, "corvane-audio-b-5");
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return LiveSessionTestAccess::appliedPromptRevision(session) == 5;
  }));
}

TEST_F(LiveAudioPromptTest, Axo7AudioPromptMovesItsEmbeddingWhenTheRosterIsReordered) {
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  VortanPrompt text;
  text.id = "t";
  text.text = "warm piano";
  ASSERT_TRUE(session.StartAxo7(kSessionId, kModelId, snapshot.small_model, snapshot.resources, 1, 1, {text}, {1.0f},
                                Controls{}, false, Axo7Mode::List, true, code, message))
      << message;
  // An AXO7 session refuses both the Skiv call and the Vortan clear, each with its own message.
  EXPECT_FALSE(session.SetSkivAudioPrompt(kSessionId, clip_, IdentityOf(clip_), code, message));
  EXPECT_EQ(message, "Vortan audio prompts require a roster-bound prompt id");
  EXPECT_FALSE(session.ClearVortanAudioPrompt(kSessionId, "a", 2, 2, {text}, {1.0f}, code, message));
  EXPECT_EQ(message, "this operation requires a Vortan session");

  VortanPrompt audio;
  audio.id = "a";
  audio.kind = PromptKind::Audio;
  // SetAxo7Prompts may not bring in a new audio prompt; only SetAxo7AudioPrompt loads one.
  EXPECT_FALSE(session.SetAxo7Prompts(kSessionId, 2, 2, {text, audio}, {0.5f, 0.5f}, code, message));
  EXPECT_EQ(message, "new AXO7 audio prompts must use set_audio_prompt");
  ASSERT_TRUE(session.SetAxo7AudioPrompt(kSessionId, "a", 2, 2, {text, audio}, {0.5f, 0.5f}, clip_, IdentityOf(clip_),
                                         code, message))
      << message;
  // The audio entry sits at roster index 1 here, and its key still joins the id and revision 2.
  EXPECT_EQ(session.roster()[1].expectedKey, "corvane-audio-a-2");
  // Still processing: moving it is refused and changes nothing.
  if (session.roster()[1].status == PromptStatus::Processing) {
    EXPECT_FALSE(session.SetAxo7Prompts(kSessionId, 3, 3, {audio, text}, {0.5f, 0.5f}, code, message));
    EXPECT_EQ(code, "audio_prompt_processing");
  }
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return LiveSessionTestAccess::appliedPromptRevision(session) == 2;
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
  // The first case sends a stale ctime, the second leaves the loaded audio a out of the roster;
  // both use revision 3 and must leave revision 2 and the slots as they were.
  for (const Refusal& c : {Refusal{{second, text, audio}, {0.4f, 0.3f, 0.3f}, stale, "invalid_audio_prompt"},
                           Refusal{{second, text}, {0.5f, 0.5f}, IdentityOf(clip_), "audio_prompt_not_loaded"}}) {
    SCOPED_TRACE(c.code);
    const auto before = session.roster();
    const EngineSlots slots = SlotsOf(session);
    EXPECT_FALSE(
        session.SetAxo7AudioPrompt(kSessionId, "b", 3, 3, c.roster, c.weights, clip_, c.identity, code, message));
    EXPECT_EQ(code, c.code);
    ExpectUnchanged(session, before, 2, slots);
  }

  // Reordering an already loaded audio prompt through SetAxo7Prompts is accepted; the moved
  // entry's key becomes audio and it keeps its label.
  ASSERT_TRUE(session.SetAxo7Prompts(kSessionId, 4, 4, {audio, text}, {0.5f, 0.5f}, code, message)) << message;
  EXPECT_EQ(session.roster()[0].expectedKey, "audio");
  EXPECT_EQ(session.roster()[0].label, "clip.wav");
  ASSERT_TRUE(Eventually([&] {
    session.Tick();
    return LiveSessionTestAccess::appliedPromptRevision(session) == 4;
  }));

  // Prefill: too short, then long enough.
  const fs::path shortFile = scratch_.path() / "short.wav";
  // The two files differ only by one in SineSamples' count; the shorter must be refused as too
  // short and the longer accepted, which pins the boundary between them.
  WritePcm16Wav(shortFile, 48000, 2, SineSamples(48000, 2, 97919, 220.0, 0.5));
  EXPECT_FALSE(session.Prefill(kSessionId, shortFile, IdentityOf(shortFile), code, message));
  EXPECT_EQ(code, "prefill_audio_too_short");
  const fs::path longFile = scratch_.path() / "long.wav";
  WritePcm16Wav(longFile, 48000, 2, SineSamples(48000, 2, 97920, 220.0, 0.5));
  ASSERT_TRUE(session.Prefill(kSessionId, longFile, IdentityOf(longFile), code, message)) << code << ": " << message;
  // A successful prefill leaves the session running.
  EXPECT_TRUE(LiveSessionTestAccess::running(session));
}

}  // namespace
