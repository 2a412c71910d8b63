#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/process_flags.h"
#include "session/live_lease.h"
#include "session/live_session.h"
#include "tests/engine/runner_test_models.h"
#include "tests/engine/test_models.h"
#include "tests/engine/test_snapshot.h"
#include "tests/platform/midi/jack_seams.h"
#include "tests/platform/midi/jack_test_wait.h"
#include "tests/platform/midi/private_jack_server.h"
#include "tests/session/lease_in_child.h"
#include "tests/session/live_session_test_access.h"
#include "tests/session/output_capture.h"
#include "tests/session/snapshot_copy.h"

namespace {

using corvane::json::Object;
using corvane::testing::Eventually;
using corvane::testing::ScopedJackServer;

const std::string kSessionId = "session-1";
using corvane::snapshot::SnapshotLayout;

// Everything a failed start took is released again.
void ExpectNothingHeld(const LiveSession& session) {
  EXPECT_FALSE(LiveSessionTestAccess::running(session));
  EXPECT_FALSE(LiveSessionTestAccess::lease(session).held());
  EXPECT_FALSE(LiveSessionTestAccess::runner(session));
  EXPECT_EQ(LiveSessionTestAccess::midiClient(session), 0u);
  EXPECT_FALSE(LiveSessionTestAccess::audioEngine(session));
}

using corvane::testing::OutputCapture;

float Peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  float peak = 0.0f;
  for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(samples[i]));
  return peak;
}

// The pitch of what sounded: the rate over the median distance between
// rising passes through zero. A pass counts only from below -0.2 to above
// +0.2 of the peak, so silent stretches, and the small ringing the rate
// converter leaves at their edges, add none; the median leaves out the
// periods that span a gap.
double PitchOf(const std::vector<float>& samples, std::size_t end, double rate) {
  const float threshold = 0.2f * Peak(samples, 0, end);
  std::vector<std::size_t> periods;
  std::size_t lastPass = 0;
  bool below = false;
  for (std::size_t i = 0; i < end; ++i) {
    if (samples[i] < -threshold) {
      below = true;
    } else if (below && samples[i] > threshold) {
      if (lastPass != 0) periods.push_back(i - lastPass);
      lastPass = i;
      below = false;
    }
  }
  if (periods.empty()) return 0.0;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  return rate / static_cast<double>(periods[periods.size() / 2]);
}

// How many frames from `start` on stay within a fade-in that starts there,
// when nothing before it was louder than `peak`: the fade starts from 0 and
// climbs by its rate once per frame at most. `count` when all of them do.
std::size_t FirstAboveFade(const std::vector<float>& samples, std::size_t start, std::size_t count, float peak) {
  constexpr double kFadeRate = 0.0023956298828125;
  for (std::size_t offset = 0; offset < count; ++offset) {
    const double ceiling = (peak + 1e-4) * (1.0 - std::pow(1.0 - kFadeRate, offset + 1.0));
    if (std::fabs(samples[start + offset]) > ceiling) return offset;
  }
  return count;
}

// A generation model that answers every call with the same frame (0.25 on
// the left, -0.25 on the right) and keeps the snapshot's state unchanged.
// The snapshot's model synthesises all 128 notes in every frame: a
// sanitizer build of it on a loaded machine takes 200 ms and more for a
// 40 ms frame, so a test of how the output moves over time, which needs
// frames made faster than they play, uses this one.
const std::string& SteadyModel() {
  static const struct Holder {
    ilvarort::core::testing::ScopedTempDir dir;
    std::string path = dir.file("steady.mlxfn");
    Holder() {
      std::string statePath = ilvarort::core::testing::TestSnapshot().small_model;
      statePath.replace(statePath.size() - 6, 6, "_state.safetensors");
      const auto arrays = ilvarort::core::testing::ReadStateFile(statePath);
      std::vector<mlx::core::array> state;
      for (int i = 0; arrays.count("state_" + std::to_string(i)) != 0; ++i) {
        state.push_back(arrays.at("state_" + std::to_string(i)));
      }
      ilvarort::core::testing::WriteEchoModel(path, state);
    }
  } holder;
  return holder.path;
}

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(48000); }

  void StartServer(int sampleRate) {
    ASSERT_TRUE(CorvaneDataRoot(root_));
    std::filesystem::create_directories(root_);
    chmod(root_.c_str(), 0700);
    std::string error;
    ASSERT_TRUE(server_.Start(sampleRate, &error)) << error;
  }

  bool StartSkiv(LiveSession& session, bool playing, std::string& code, std::string& message,
                 const std::string& model = ilvarort::core::testing::TestSnapshot().small_model,
                 const std::string& resources = ilvarort::core::testing::TestSnapshot().resources) {
    return session.StartSkiv(kSessionId, "ilvaro-realtime-2-small", model, resources, "warm piano", Controls{}, false,
                             playing, code, message);
  }

  // Playing, with note 69 (440 Hz) held.
  void StartHoldingNote69(LiveSession& session) {
    std::string code, message;
    ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
    NoteSet notes;
    notes.set(69);
    ASSERT_TRUE(session.SetNotes(kSessionId, 1, notes, code, message)) << message;
  }

  bool Start(LiveSession& session, InstrumentId instrument, bool playing, std::string& code, std::string& message,
             const SnapshotLayout& snapshot = ilvarort::core::testing::TestSnapshot(),
             const std::string& text = "warm piano") {
    if (instrument == InstrumentId::Skiv) {
      return StartSkiv(session, playing, code, message, snapshot.small_model, snapshot.resources);
    }
    VortanPrompt entry;
    entry.id = "p0";
    entry.text = text;
    if (instrument == InstrumentId::Vortan) {
      return session.StartVortan(kSessionId, "ilvaro-realtime-2-small", snapshot.small_model, snapshot.resources, 1, 1,
                                 {entry}, {1.0f}, Controls{}, playing, code, message);
    }
    return session.StartAxo7(kSessionId, "ilvaro-realtime-2-small", snapshot.small_model, snapshot.resources, 1, 1,
                             {entry}, {1.0f}, Controls{}, false, Axo7Mode::List, playing, code, message);
  }

  std::filesystem::path root_;
  ScopedJackServer server_;
};

TEST_F(LiveSessionTest, SkivStartsOnceHoldsTheLeaseAndStopReleasesEverything) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, false, code, message)) << code << ": " << message;
  EXPECT_TRUE(LiveSessionTestAccess::running(session));
  EXPECT_TRUE(LiveSessionTestAccess::lease(session).held());
  EXPECT_EQ(LiveSessionTestAccess::promptStatus(session), PromptStatus::Ready);
  EXPECT_EQ(LiveSessionTestAccess::promptRevision(session), 1u);
  EXPECT_TRUE(LiveSessionTestAccess::runner(session)->paused.load());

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
  EXPECT_TRUE(LiveSessionTestAccess::running(session));

  EXPECT_FALSE(session.StopSession("other", code, message));
  EXPECT_EQ(code, "session_mismatch");
  EXPECT_TRUE(session.StopSession(kSessionId, code, message));
  EXPECT_FALSE(LiveSessionTestAccess::running(session));
  EXPECT_FALSE(LiveSessionTestAccess::runner(session));
  EXPECT_FALSE(LiveSessionTestAccess::audioEngine(session));
  EXPECT_EQ(LiveSessionTestAccess::midiClient(session), 0u);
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
  EXPECT_FALSE(session.StartSkiv(kSessionId, "ilvaro-realtime-2-small", snapshot.small_model, root_ / "no-resources",
                                 "x", Controls{}, false, true, code, message));
  EXPECT_EQ(code, "resources_load_failed");
  EXPECT_FALSE(LiveSessionTestAccess::lease(session).held());
  EXPECT_FALSE(LiveSessionTestAccess::runner(session));
  EXPECT_FALSE(StartSkiv(session, true, code, message));
  EXPECT_EQ(code, "session_already_started");
}

StartStep gFailingStep = StartStep::Lease;

bool FailAtTheChosenStep(StartStep step, std::string& code, std::string& message) {
  if (step != gFailingStep) return false;
  code = "injected_failure";
  message = "the start failed on purpose";
  return true;
}

// True when no JACK port of the helper is left on the server.
bool NoHelperPortsRemain() {
  jack_client_t* probe = jack_client_open("port-probe", JackNoStartServer, nullptr);
  if (probe == nullptr) return false;
  const bool none = Eventually([&] {
    const char** ports = jack_get_ports(probe, "^Corvane ", nullptr, 0);
    if (ports == nullptr) return true;
    jack_free(ports);
    return false;
  });
  jack_client_close(probe);
  return none;
}

TEST_F(LiveSessionTest, AStartThatFailsAfterAnyStepReleasesEverything) {
  struct Case {
    StartStep step;
    InstrumentId instrument;
  };
  const Case cases[] = {
      {StartStep::Lease, InstrumentId::Skiv},     {StartStep::BankCleanup, InstrumentId::Axo7},
      {StartStep::Resources, InstrumentId::Skiv}, {StartStep::Prompts, InstrumentId::Vortan},
      {StartStep::ModelLoad, InstrumentId::Axo7}, {StartStep::Midi, InstrumentId::Skiv},
      {StartStep::Audio, InstrumentId::Vortan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("failing step " + std::to_string(static_cast<int>(c.step)));
    std::string code, message;
    {
      LiveSession session;
      gFailingStep = c.step;
      LiveSessionTestAccess::hooks(session).failAfterStartStep = FailAtTheChosenStep;
      const bool started = Start(session, c.instrument, true, code, message);
      EXPECT_FALSE(started);
      EXPECT_EQ(code, "injected_failure");
      EXPECT_FALSE(LiveSessionTestAccess::running(session));
      EXPECT_FALSE(LiveSessionTestAccess::lease(session).held());
      EXPECT_FALSE(LiveSessionTestAccess::runner(session));
      EXPECT_EQ(LiveSessionTestAccess::midiClient(session), 0u);
      EXPECT_EQ(LiveSessionTestAccess::midiInputPort(session), 0u);
      EXPECT_EQ(LiveSessionTestAccess::midiVirtualInput(session), 0u);
      EXPECT_FALSE(LiveSessionTestAccess::audioEngine(session));
      EXPECT_FALSE(LiveSessionTestAccess::sourceNode(session));
      EXPECT_FALSE(LiveSessionTestAccess::renderState(session));
      EXPECT_TRUE(session.Status().at("session").IsNull());
      EXPECT_TRUE(NoHelperPortsRemain());
      EXPECT_FALSE(Start(session, c.instrument, true, code, message));
      EXPECT_EQ(code, "session_already_started");
    }
    // Nothing stays taken: a session of its own starts at once.
    LiveSession next;
    EXPECT_TRUE(Start(next, c.instrument, false, code, message)) << code << ": " << message;
  }
}

TEST_F(LiveSessionTest, ControlsTransportAndNoteSnapshotsFollowTheirRules) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, false, code, message)) << message;

  // A note while paused starts playback with one reset.
  LiveSessionTestAccess::runner(session)->pending_command.store(0);
  NoteSet notes;
  notes.set(69);
  ASSERT_TRUE(session.SetNotes(kSessionId, 0, notes, code, message));
  EXPECT_TRUE(LiveSessionTestAccess::playing(session).load());
  EXPECT_FALSE(LiveSessionTestAccess::runner(session)->paused.load());
  EXPECT_EQ(LiveSessionTestAccess::runner(session)->fade_gain.load(), 0.0f);
  EXPECT_TRUE(LiveSessionTestAccess::activeNotes(session)[69].load());
  EXPECT_FALSE(session.SetNotes(kSessionId, 0, notes, code, message));
  EXPECT_EQ(code, "stale_note_sequence");
  EXPECT_TRUE(session.SetNotes(kSessionId, 1, NoteSet{}, code, message));
  EXPECT_FALSE(LiveSessionTestAccess::activeNotes(session)[69].load());

  // Solo changes the engine text of a text prompt and raises the revision once.
  LiveSessionTestAccess::promptText(session) = "  warm piano ";
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code, message));
  EXPECT_EQ(LiveSessionTestAccess::engineText(session), "SOLO warm piano");
  EXPECT_EQ(LiveSessionTestAccess::promptRevision(session), 2u);
  EXPECT_EQ(LiveSessionTestAccess::runner(session)->engine.get_unmask_width(), 127);
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code, message));
  EXPECT_EQ(LiveSessionTestAccess::promptRevision(session), 2u);
  ASSERT_TRUE(session.Update(kSessionId, std::string(" \n"), std::nullopt, std::nullopt, std::nullopt, code, message));
  EXPECT_EQ(LiveSessionTestAccess::engineText(session), "silence");
  EXPECT_FALSE(session.Update(kSessionId, std::nullopt, std::nullopt, std::nullopt, Axo7Mode::Surface, code, message) &&
               LiveSessionTestAccess::mixMode(session) == Axo7Mode::Surface);

  Controls controls;
  controls.temperature = 0.9;
  controls.bufferFrames = 100000;
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, controls, false, std::nullopt, code, message));
  EXPECT_FLOAT_EQ(LiveSessionTestAccess::runner(session)->engine.get_temperature(), 0.9f);
  EXPECT_EQ(LiveSessionTestAccess::runner(session)->requested_buffer_frames.load(), 8192u);

  ASSERT_TRUE(session.SetTransport(kSessionId, false, code, message));
  EXPECT_TRUE(LiveSessionTestAccess::runner(session)->paused.load());
  LiveSessionTestAccess::runner(session)->fade_gain.store(1.0f);
  ASSERT_TRUE(session.SetTransport(kSessionId, true, code, message));
  EXPECT_EQ(LiveSessionTestAccess::runner(session)->fade_gain.load(), 0.0f);
  LiveSessionTestAccess::runner(session)->fade_gain.store(1.0f);
  ASSERT_TRUE(session.SetTransport(kSessionId, true, code, message));
  EXPECT_EQ(LiveSessionTestAccess::runner(session)->fade_gain.load(), 1.0f);  // already playing: no reset
}

// One note-on or note-off as the MIDI layer delivers it.
corvane::midi::MIDIEventList NoteEvent(int note, bool on) {
  corvane::midi::MIDIEventList list{};
  list.protocol = corvane::midi::kMIDIProtocol_1_0;
  list.numPackets = 1;
  list.packet[0].wordCount = 1;
  list.packet[0].words[0] = (on ? 0x20900064u : 0x20800000u) | (static_cast<std::uint32_t>(note) << 8);
  return list;
}

// The MIDI receive thread of the race below: it plays one note on the
// virtual input while the transport is between its two stores.
LiveSession* gRacingSession = nullptr;
int gRacingNote = 0;
std::atomic<bool> gRaceArmed{false};
std::thread gRacingThread;

// Starts the racing note, once per arming, and gives it time to finish
// unless something holds it back.
void RaceANoteAgainstTheTransport() {
  if (!gRaceArmed.exchange(false)) return;  // the racing note's own auto-play
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  gRacingThread = std::thread([done = std::move(done)]() mutable {
    const corvane::midi::MIDIEventList on = NoteEvent(gRacingNote, true);
    gRacingSession->HandleMidiEvents(&on, true);
    done.set_value();
  });
  finished.wait_for(std::chrono::milliseconds(300));
}

TEST_F(LiveSessionTest, APauseRacingANoteLeavesTheTransportAndTheRunnerAgreed) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code, message));
  gRacingSession = &session;
  LiveSessionTestAccess::hooks(session).betweenTransportStores = RaceANoteAgainstTheTransport;
  struct Case {
    const char* pause;
    int note;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"set_transport paused", 60, [&] { ASSERT_TRUE(session.SetTransport(kSessionId, false, code, message)); }},
      {"the solo auto-pause", 62,
       [&] {
         LiveSessionTestAccess::lastNoteActivityMs(session).store(
             LiveSessionTestAccess::lastNoteActivityMs(session).load() - 30000);
         session.Tick();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    ASSERT_TRUE(LiveSessionTestAccess::playing(session).load());
    gRacingNote = c.note;
    gRaceArmed.store(true);
    c.run();
    ASSERT_TRUE(gRacingThread.joinable());
    gRacingThread.join();
    // The note came first or last; either way it leaves playback running.
    EXPECT_TRUE(LiveSessionTestAccess::activeNotes(session)[c.note].load());
    EXPECT_TRUE(LiveSessionTestAccess::playing(session).load());
    EXPECT_FALSE(LiveSessionTestAccess::runner(session)->paused.load()) << "playing, yet the runner stays paused";
    const corvane::midi::MIDIEventList off = NoteEvent(c.note, false);
    session.HandleMidiEvents(&off, true);
  }
}

// The session always renders 48 kHz; a server at another rate gets it converted.
class LiveSessionAtServerRateTest : public LiveSessionTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { StartServer(GetParam()); }
};

TEST_P(LiveSessionAtServerRateTest, AHeldNoteIsHeardAtItsPitch) {
  LiveSession session;
  ASSERT_NO_FATAL_FAILURE(StartHoldingNote69(session));
  OutputCapture capture(48000 * 20);
  ASSERT_TRUE(capture.Open(LiveSessionTestAccess::audioEngine(session)->clientName() + ":left"));
  ASSERT_EQ(capture.sampleRate(), GetParam());
  // A sanitizer build of the snapshot's model on a loaded machine makes
  // frames slower than they play, so the first sound may come late and
  // with gaps: the pitch is taken over 36000 frames from the first sound.
  std::size_t first = 0;
  ASSERT_TRUE(capture.WaitForSound(&first));
  ASSERT_TRUE(capture.WaitFor(first + 36000));
  if (corvane::testing::kRealTimePaceHolds) {
    EXPECT_NEAR(PitchOf(capture.samples(), first + 36000, GetParam()), 440.0, 15.0);
  }
  const Object status = session.Status();
  const Object& report = *status.at("session").AsObject();
  EXPECT_EQ(report.at("activeNotes"), corvane::json::Value(corvane::json::Array{69}));
  EXPECT_GT(report.at("audioLevels").AsObject()->at("left").DoubleValue(), 0.0);
}

INSTANTIATE_TEST_SUITE_P(ServerRates, LiveSessionAtServerRateTest, ::testing::Values(48000, 44100));

TEST_F(LiveSessionTest, PauseIsSilentAndAResetFadesTheOutputBackIn) {
  constexpr bool kPaceHolds = corvane::testing::kRealTimePaceHolds;
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, true, code, message, SteadyModel())) << message;
  OutputCapture capture(48000 * 40);  // room for slow turns of this thread under load
  ASSERT_TRUE(capture.Open(LiveSessionTestAccess::audioEngine(session)->clientName() + ":left"));
  const std::vector<float>& output = capture.samples();
  ASSERT_TRUE(capture.WaitFor(24000));

  ASSERT_TRUE(session.SetTransport(kSessionId, false, code, message));
  // Past the cycles that may have begun before the pause, even with the
  // capture running late.
  const std::size_t paused = capture.position() + 4096;
  ASSERT_TRUE(capture.WaitFor(paused + 12000));
  if (kPaceHolds) {
    EXPECT_EQ(Peak(output, paused, paused + 12000), 0.0f);
  }

  ASSERT_TRUE(session.SetTransport(kSessionId, true, code, message));
  ASSERT_TRUE(capture.WaitFor(capture.position() + 48000));
  // What is queued when a reset lands was made before it, so nothing
  // after it may be louder than this.
  const std::size_t resumed = capture.position();
  const float peak = Peak(output, resumed - 48000, resumed);
  if (kPaceHolds) {
    ASSERT_GT(peak, 0.05f);
  }

  // The first cycle after a reset plays queued sound fading in, unless the
  // drain comes first (about one reset in seven); resets go on until the
  // fade was heard twice or six were judged, so one that is never heard
  // fails. The fade starts at the first cycle the session rendered after
  // the reset, which is the capture's mark or, when the capture ran late,
  // a few cycles later.
  constexpr std::size_t kPeriod = 256;
  constexpr std::size_t kClimb = 4096;  // the fade is within 0.01 % of full level by then
  constexpr std::size_t kChecked = 24000;
  int heardFading = 0;
  int judged = 0;
  for (int attempt = 0; attempt < 40 && heardFading < 2 && judged < 6; ++attempt) {
    const std::size_t irregular = capture.irregularCycles();
    const std::size_t reset = capture.RunBetweenCycles([&] { session.RequestResetWithFade(); });
    ASSERT_GT(reset, 0u);
    // A cycle skipped while the fade climbs leaves frames out, so the fade
    // would seem to climb faster than it did; such a reset proves nothing.
    ASSERT_TRUE(capture.WaitFor(reset + kClimb + 3 * kPeriod));
    if (!kPaceHolds || capture.irregularCycles() != irregular) continue;
    ASSERT_TRUE(capture.WaitFor(reset + kChecked + 3 * kPeriod));
    ++judged;
    std::size_t fadeStart = reset;
    while (fadeStart <= reset + 3 * kPeriod && FirstAboveFade(output, fadeStart, kChecked, 1.1f * peak) < kChecked) {
      fadeStart += kPeriod;
    }
    if (fadeStart > reset + 3 * kPeriod) {
      const std::size_t above = reset + FirstAboveFade(output, reset, kChecked, 1.1f * peak);
      ADD_FAILURE() << "the output rises faster than the fade: " << output[above] << " at frame " << above - reset
                    << " after the reset (loudest before: " << peak << ")";
      continue;
    }
    if (Peak(output, fadeStart, fadeStart + kPeriod) > 0.0f) ++heardFading;
    EXPECT_GT(Peak(output, reset + kChecked / 2, reset + kChecked), 0.5f * peak);  // full level again
  }
  if (kPaceHolds) {
    EXPECT_GT(heardFading, 0) << "of " << judged << " resets on regular cycles";
  }
}

TEST_F(LiveSessionTest, AnOutputThatStopsOnItsOwnFailsTheHealthCheck) {
  {
    LiveSession session;
    std::string code, message;
    ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
    ASSERT_TRUE(session.RequireHealthySession(kSessionId, code, message));
    LiveSessionTestAccess::runner(session)->failed.store(true);
    EXPECT_FALSE(session.RequireHealthySession(kSessionId, code, message));
    EXPECT_EQ(code, "generation_failed");
    EXPECT_EQ(*session.Status().at("session").AsObject()->at("status").AsString(), "failed");
  }
  struct Case {
    const char* how;
    std::function<void()> stopOutput;
  };
  const Case cases[] = {
      {"the server changes its sample rate",
       [] {
         const auto told = corvane::testing::LastSampleRateCallback();
         ASSERT_NE(told.callback, nullptr);
         told.callback(44100, told.arg);
       }},
      {"the server goes away", [&] { server_.Kill(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    LiveSession session;
    std::string code, message;
    ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
    ASSERT_TRUE(session.RequireHealthySession(kSessionId, code, message));
    c.stopOutput();
    ASSERT_TRUE(Eventually([&] { return !LiveSessionTestAccess::audioEngine(session)->isRunning(); }));
    EXPECT_EQ(*session.Status().at("session").AsObject()->at("status").AsString(), "failed");
    EXPECT_FALSE(session.SetTransport(kSessionId, false, code, message));
    EXPECT_EQ(code, "generation_failed");
    EXPECT_TRUE(session.StopSession(kSessionId, code, message));
  }
}

TEST_F(LiveSessionTest, AStopRequestDuringThePromptWaitEndsTheStart) {
  LiveSession session;
  std::string code, message;
  gStopRequested.store(true);
  EXPECT_FALSE(StartSkiv(session, true, code, message));
  gStopRequested.store(false);
  EXPECT_EQ(code, "shutting_down");
  EXPECT_EQ(message, "the helper is shutting down");
  EXPECT_FALSE(LiveSessionTestAccess::lease(session).held());
  EXPECT_FALSE(LiveSessionTestAccess::runner(session));
}

TEST_F(LiveSessionTest, SoloSkivPausesAfterThirtySecondsWithoutNotes) {
  LiveSession session;
  std::string code, message;
  ASSERT_TRUE(StartSkiv(session, true, code, message)) << message;
  ASSERT_TRUE(session.Update(kSessionId, std::nullopt, std::nullopt, true, std::nullopt, code, message));
  LiveSessionTestAccess::lastNoteActivityMs(session).store(LiveSessionTestAccess::lastNoteActivityMs(session).load() -
                                                           29000);
  session.Tick();
  EXPECT_TRUE(LiveSessionTestAccess::playing(session).load());
  LiveSessionTestAccess::lastNoteActivityMs(session).store(LiveSessionTestAccess::lastNoteActivityMs(session).load() -
                                                           1000);
  session.Tick();
  EXPECT_FALSE(LiveSessionTestAccess::playing(session).load());
  EXPECT_TRUE(LiveSessionTestAccess::runner(session)->paused.load());
}

TEST(LiveSessionWithoutJack, StartFailsWithMidiUnavailableAndReleasesEverything) {
  std::filesystem::path root;
  ASSERT_TRUE(CorvaneDataRoot(root));
  std::filesystem::create_directories(root);
  corvane::testing::UseServerThatIsNotRunning();
  LiveSession session;
  std::string code, message;
  const auto& snapshot = ilvarort::core::testing::TestSnapshot();
  EXPECT_FALSE(session.StartSkiv(kSessionId, "ilvaro-realtime-2-small", snapshot.small_model, snapshot.resources,
                                 "piano", Controls{}, false, true, code, message));
  EXPECT_EQ(code, "midi_unavailable");
  EXPECT_EQ(message, "CoreMIDI could not create the Corvane instrument client");
  EXPECT_FALSE(LiveSessionTestAccess::lease(session).held());
  EXPECT_FALSE(LiveSessionTestAccess::runner(session));
  EXPECT_EQ(LiveSessionTestAccess::midiClient(session), 0u);
  EXPECT_TRUE(session.Status().at("session").IsNull());
}

// Each failure code of the start comes from what causes it in use.
TEST_F(LiveSessionTest, DamagedSnapshotFilesFailTheStartWithTheirOwnCodes) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    InstrumentId instrument;
    std::function<void(const SnapshotLayout&)> damage;
    const char* code;
    const char* message;
  };
  const auto otherModelAsTextEncoder = [](const SnapshotLayout& copy) {
    fs::copy_file(copy.vesmer + "/mapper.tflite", copy.vesmer + "/text_encoder.tflite",
                  fs::copy_options::overwrite_existing);
  };
  const Case cases[] = {
      {"a truncated model file", InstrumentId::Skiv,
       [](const SnapshotLayout& copy) { fs::resize_file(copy.small_model, fs::file_size(copy.small_model) / 2); },
       "model_load_failed", "the Ilvaro model could not be loaded"},
      {"a text encoder that is another model", InstrumentId::Skiv, otherModelAsTextEncoder, "prompt_encoding_failed",
       "the initial prompt could not be encoded"},
      {"a text encoder that is another model", InstrumentId::Axo7, otherModelAsTextEncoder, "prompt_encoding_failed",
       "the initial AXO7 prompts could not be encoded"},
      // Priming at the default ring size makes two frames.
      {"a model that fails on its second frame", InstrumentId::Vortan,
       [](const SnapshotLayout& copy) {
         ilvarort::core::testing::WriteCountingModel(copy.small_model, 3, /*successful_calls=*/1);
       },
       "generation_failed", "Ilvaro failed while priming its audio stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", instrument " + std::to_string(static_cast<int>(c.instrument)));
    SnapshotCopy copy;
    c.damage(copy.layout);
    LiveSession session;
    std::string code, message;
    EXPECT_FALSE(Start(session, c.instrument, true, code, message, copy.layout));
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(message, c.message);
    ExpectNothingHeld(session);
  }
}

TEST_F(LiveSessionTest, ALeaseHeldElsewhereOrAnUnsafeDataDirectoryFailsTheStart) {
  const auto expectStartFails = [&](const char* expectedCode, const char* expectedMessage) {
    LiveSession session;
    std::string code, message;
    EXPECT_FALSE(StartSkiv(session, true, code, message));
    EXPECT_EQ(code, expectedCode);
    EXPECT_EQ(message, expectedMessage);
    ExpectNothingHeld(session);
  };
  {
    // Another process holds the lease, as the plug-in or another helper would.
    ScopedLeaseInChild other(root_, "corvane-helper-trenn");
    ASSERT_TRUE(other.held());
    expectStartFails("live_session_busy", "another Corvane or AXO7 Audio Unit instance owns AXO7");
  }
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  expectStartFails("lease_unavailable", "the Corvane data directory is not a safe owned directory");
  ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
}

TEST_F(LiveSessionTest, AServerWithoutPlaybackPortsFailsTheStartWithAudioOutputUnavailable) {
  server_.Kill();
  std::string error;
  ASSERT_TRUE(server_.Start(48000, &error, /*playbackPorts=*/0)) << error;
  LiveSession session;
  std::string code, message;
  EXPECT_FALSE(StartSkiv(session, true, code, message));
  EXPECT_EQ(code, "audio_output_unavailable");
  EXPECT_EQ(message, "the default audio output could not start");
  ExpectNothingHeld(session);
  EXPECT_TRUE(NoHelperPortsRemain());
}

// No model encodes a prompt past a short deadline on demand, so the wait
// is shortened, and the entry is one the engine never encodes (an empty
// text, which the dispatcher would refuse).
TEST_F(LiveSessionTest, InitialPromptsThatDoNotBecomeReadyInTimeFailTheStart) {
  LiveSession session;
  LiveSessionTestAccess::hooks(session).startPromptWait = std::chrono::milliseconds(50);
  std::string code, message;
  const bool started =
      Start(session, InstrumentId::Vortan, true, code, message, ilvarort::core::testing::TestSnapshot(), "");
  EXPECT_FALSE(started);
  EXPECT_EQ(code, "prompt_encoding_timeout");
  EXPECT_EQ(message, "the initial Vortan prompts did not become ready");
  ExpectNothingHeld(session);
}

}  // namespace
