#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/process_flags.h"
#include "session/live_lease.h"
#include "session/live_session.h"
#include "tests/engine/test_snapshot.h"
#include "tests/platform/midi/jack_test_wait.h"
#include "tests/platform/midi/private_jack_server.h"

namespace {

using corvane::json::Object;
using corvane::testing::Eventually;
using corvane::testing::ScopedJackServer;

const std::string kSessionId = "session-1";

// Records the session's left output while it sounds.
class LeftChannelCapture {
 public:
  explicit LeftChannelCapture(std::size_t frames) : samples_(frames) {}
  ~LeftChannelCapture() {
    if (jack_ != nullptr) jack_client_close(jack_);
  }
  bool Open(const std::string& sourcePort) {
    jack_ = jack_client_open("session-capture", JackNoStartServer, nullptr);
    if (jack_ == nullptr) return false;
    port_ = jack_port_register(jack_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(jack_, OnProcess, this);
    return port_ != nullptr && jack_activate(jack_) == 0 &&
           jack_connect(jack_, sourcePort.c_str(), jack_port_name(port_)) == 0;
  }
  bool Full() const { return recorded_.load() == samples_.size(); }
  const std::vector<float>& samples() const { return samples_; }

 private:
  static int OnProcess(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<LeftChannelCapture*>(arg);
    const auto* in = static_cast<const float*>(jack_port_get_buffer(self->port_, frames));
    std::size_t at = self->recorded_.load();
    for (jack_nframes_t i = 0; i < frames && at < self->samples_.size(); ++i) {
      if (in[i] != 0.0f) self->samples_[at++] = in[i];  // skip underrun gaps
    }
    self->recorded_.store(at);
    return 0;
  }
  jack_client_t* jack_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::atomic<std::size_t> recorded_{0};
};

double RisingCrossingsPerSecond(const std::vector<float>& samples) {
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    crossings += samples[i - 1] < 0.0f && samples[i] >= 0.0f;
  }
  return crossings * 48000.0 / static_cast<double>(samples.size());
}

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CorvaneDataRoot(root_));
    std::filesystem::create_directories(root_);
    chmod(root_.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(server_.Start(48000, &error)) << error;
  }

  bool StartSkiv(LiveSession& session, bool playing, std::string& code, std::string& message) {
    const auto& snapshot = ilvarort::core::testing::TestSnapshot();
    return session.StartSkiv(kSessionId, "ilvaro-realtime-2-small", snapshot.small_model,
                             snapshot.resources, "warm piano", Controls{}, false, playing, code,
                             message);
  }

  std::filesystem::path root_;
  ScopedJackServer server_;
};

TEST_F(LiveSessionTest, SkivStartsOnceHoldsTheLeaseAndStopReleasesEverything) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, false, code, message)) << code << ": " << message;
  EXPECT_TRUE(session.running);
  EXPECT_TRUE(session.lease.held());
  EXPECT_EQ(session.promptStatus, PromptStatus::Ready);
  EXPECT_EQ(session.promptRevision, 1u);
  EXPECT_TRUE(session.runner->paused.load());

  const Object status = session.Status();
  const Object& report = *status.at("session").AsObject();
  EXPECT_EQ(*report.at("instrumentId").AsString(), "skiv");
  EXPECT_EQ(*report.at("status").AsString(), "running");
  EXPECT_EQ(*report.at("transport").AsString(), "paused");
  EXPECT_EQ(*report.at("mode").AsString(), "skiv");
  EXPECT_TRUE(report.at("selectedMidiSourceId").IsNull());
  EXPECT_EQ(report.count("prompts"), 0u);
  EXPECT_EQ(*report.at("prompt").AsObject()->at("status").AsString(), "ready");

  LiveSession second;
  EXPECT_FALSE(StartSkiv(session, true, code, message));
  EXPECT_EQ(code, "session_already_started");
  EXPECT_TRUE(session.running);

  EXPECT_FALSE(session.StopSession("other", code, message));
  EXPECT_EQ(code, "session_mismatch");
  EXPECT_TRUE(session.StopSession(kSessionId, code, message));
  EXPECT_FALSE(session.running);
  EXPECT_FALSE(session.runner);
  EXPECT_FALSE(session.audioEngine);
  EXPECT_EQ(session.midiClient, 0u);
  session.Stop();  // idempotent
  EXPECT_TRUE(session.Status().at("session").IsNull());
  EXPECT_FALSE(session.RequireHealthySession(kSessionId, code, message));
  EXPECT_EQ(code, "no_active_session");

  corvane::axo7::LiveLease other;
  bool busy = false;
  EXPECT_TRUE(other.TryAcquire(root_, "other", busy, message)) << message;
}

TEST_F(LiveSessionTest, AFailedStartReleasesTheLeaseAndRefusesAnotherStart) {
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  EXPECT_FALSE(session.StartSkiv(kSessionId, "ilvaro-realtime-2-small", snapshot.small_model,
                                 root_ / "no-resources", "x", Controls{}, false, true, code,
                                 message));
  EXPECT_EQ(code, "resources_load_failed");
  EXPECT_FALSE(session.lease.held());
  EXPECT_FALSE(session.runner);
  EXPECT_FALSE(StartSkiv(session, true, code, message));
  EXPECT_EQ(code, "session_already_started");
}

TEST_F(LiveSessionTest, ControlsTransportAndNoteSnapshotsFollowTheirRules) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, false, code, message)) << message;

  // A note while paused starts playback with one reset.
  session.runner->pending_command.store(0);
  NoteSet notes;
  notes.set(69);
  ASSERT_TRUE(session.SetNotes(kSessionId, 0, notes, code, message));
  EXPECT_TRUE(session.playing.load());
  EXPECT_FALSE(session.runner->paused.load());
  EXPECT_EQ(session.runner->fade_gain.load(), 0.0f);
  EXPECT_TRUE(session.activeNotes[69].load());
  EXPECT_FALSE(session.SetNotes(kSessionId, 0, notes, code, message));
  EXPECT_EQ(code, "stale_note_sequence");
  EXPECT_TRUE(session.SetNotes(kSessionId, 1, NoteSet{}, code, message));
  EXPECT_FALSE(session.activeNotes[69].load());

  // Solo changes the engine text of a text prompt and raises the revision once.
  session.promptText = "  warm piano ";
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code,
                             message));
  EXPECT_EQ(session.engineText, "SOLO warm piano");
  EXPECT_EQ(session.promptRevision, 2u);
  EXPECT_EQ(session.runner->engine.get_unmask_width(), 127);
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code,
                             message));
  EXPECT_EQ(session.promptRevision, 2u);
  ASSERT_TRUE(session.Update(kSessionId, std::string(" \n"), std::nullopt, std::nullopt,
                             std::nullopt, code, message));
  EXPECT_EQ(session.engineText, "silence");
  EXPECT_FALSE(session.Update(kSessionId, std::nullopt, std::nullopt, std::nullopt,
                              Axo7Mode::Surface, code, message) &&
               session.mixMode == Axo7Mode::Surface);

  Controls controls;
  controls.temperature = 0.9;
  controls.bufferFrames = 100000;
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, controls, false, std::nullopt, code,
                             message));
  EXPECT_FLOAT_EQ(session.runner->engine.get_temperature(), 0.9f);
  EXPECT_EQ(session.runner->requested_buffer_frames.load(), 8192u);

  ASSERT_TRUE(session.SetTransport(kSessionId, false, code, message));
  EXPECT_TRUE(session.runner->paused.load());
  session.runner->fade_gain.store(1.0f);
  ASSERT_TRUE(session.SetTransport(kSessionId, true, code, message));
  EXPECT_EQ(session.runner->fade_gain.load(), 0.0f);
  session.runner->fade_gain.store(1.0f);
  ASSERT_TRUE(session.SetTransport(kSessionId, true, code, message));
  EXPECT_EQ(session.runner->fade_gain.load(), 1.0f);  // already playing: no reset
}

TEST_F(LiveSessionTest, AHeldNoteIsHeardAtItsPitch) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
  NoteSet notes;
  notes.set(69);
  ASSERT_TRUE(session.SetNotes(kSessionId, 1, notes, code, message));
  LeftChannelCapture capture(24000);
  ASSERT_TRUE(capture.Open(session.audioEngine->clientName() + ":left"));
  ASSERT_TRUE(Eventually([&] { return capture.Full(); }));
  if (corvane::testing::kRealTimePaceHolds) {
    EXPECT_NEAR(RisingCrossingsPerSecond(capture.samples()), 440.0, 15.0);
  }
  const Object status = session.Status();
  const Object& report = *status.at("session").AsObject();
  EXPECT_EQ(report.at("activeNotes"), corvane::json::Value(corvane::json::Array{69}));
  EXPECT_GT(report.at("audioLevels").AsObject()->at("left").DoubleValue(), 0.0);
}

TEST_F(LiveSessionTest, AnOutputThatStopsOnItsOwnFailsTheHealthCheck) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
  ASSERT_TRUE(session.RequireHealthySession(kSessionId, code, message));
  session.runner->failed.store(true);
  EXPECT_FALSE(session.RequireHealthySession(kSessionId, code, message));
  EXPECT_EQ(code, "generation_failed");
  EXPECT_EQ(*session.Status().at("session").AsObject()->at("status").AsString(), "failed");
  session.runner->failed.store(false);

  server_.Kill();
  ASSERT_TRUE(Eventually([&] { return !session.audioEngine->isRunning(); }));
  EXPECT_FALSE(session.SetTransport(kSessionId, false, code, message));
  EXPECT_EQ(code, "generation_failed");
  EXPECT_TRUE(session.StopSession(kSessionId, code, message));
}

TEST_F(LiveSessionTest, AStopRequestDuringThePromptWaitEndsTheStart) {
  LiveSession session;
  std::string code, message;
  gStopRequested.store(true);
  EXPECT_FALSE(StartSkiv(session, true, code, message));
  gStopRequested.store(false);
  EXPECT_EQ(code, "shutting_down");
  EXPECT_EQ(message, "the helper is shutting down");
  EXPECT_FALSE(session.lease.held());
  EXPECT_FALSE(session.runner);
}

TEST_F(LiveSessionTest, SoloSkivPausesAfterThirtySecondsWithoutNotes) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code,
                             message));
  session.lastNoteActivityMs.store(session.lastNoteActivityMs.load() - 29000);
  session.Tick();
  EXPECT_TRUE(session.playing.load());
  session.lastNoteActivityMs.store(session.lastNoteActivityMs.load() - 1000);
  session.Tick();
  EXPECT_FALSE(session.playing.load());
  EXPECT_TRUE(session.runner->paused.load());
}

TEST(LiveSessionWithoutJack, StartFailsWithMidiUnavailableAndReleasesEverything) {
  std::filesystem::path root;
  ASSERT_TRUE(CorvaneDataRoot(root));
  std::filesystem::create_directories(root);
  corvane::testing::UseServerThatIsNotRunning();
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  EXPECT_FALSE(session.StartSkiv(kSessionId, "ilvaro-realtime-2-small", snapshot.small_model,
                                 snapshot.resources, "piano", Controls{}, false, true, code,
                                 message));
  EXPECT_EQ(code, "midi_unavailable");
  EXPECT_EQ(message, "CoreMIDI could not create the Corvane instrument client");
  EXPECT_FALSE(session.lease.held());
  EXPECT_FALSE(session.runner);
  EXPECT_EQ(session.midiClient, 0u);
  EXPECT_TRUE(session.Status().at("session").IsNull());
}

}  // namespace
