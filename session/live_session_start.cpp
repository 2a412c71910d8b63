#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/engine_constants.h"
#include "platform/core/process_flags.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/start_fault_hook.h"
#include "session/stale_staging_cleanup.h"

StartFaultHook gStartFaultHook = nullptr;
std::chrono::nanoseconds gStartPromptWait{60'000'000'000};

namespace {

constexpr std::chrono::milliseconds kPromptPoll{10};

bool ShutdownRequested() { return gStopRequested.load() || gSignalReceived.load() != 0; }

bool FailsAfter(StartStep step, std::string& code, std::string& message) {
  return gStartFaultHook != nullptr && gStartFaultHook(step, code, message);
}

}  // namespace

bool LiveSession::AcquireLiveLease(const std::string& owner, std::string& code, std::string& message,
                                   std::filesystem::path* dataRoot) {
  std::filesystem::path root;
  if (!CorvaneDataRoot(root)) {
    return Fail(code, message, "lease_unavailable", "the canonical user home directory could not be resolved");
  }
  bool busy = false;
  std::string leaseMessage;
  if (!lease.TryAcquire(root, owner, busy, leaseMessage)) {
    return Fail(code, message, busy ? "live_session_busy" : "lease_unavailable", leaseMessage);
  }
  if (dataRoot != nullptr) *dataRoot = root;
  return true;
}

namespace {

// What the three starts share; `prepare` stores the instrument's controls
// and hands over its prompts, `ready` tells whether they are encoded (and
// fills code and message when they failed).
struct StartSteps {
  std::function<void()> prepare;
  std::function<bool(bool& failed, std::string& code, std::string& message)> ready;
  std::string timeoutMessage;
};

// The lease, then for AXO7 the removal of staging files an unfinished save
// left behind.
bool AcquireStartLease(LiveSession& session, const std::string& modelId, std::filesystem::path& dataRoot,
                       std::string& code, std::string& message) {
  if (!session.AcquireLiveLease(NamesOf(session.instrument).leaseOwner, code, message, &dataRoot) ||
      FailsAfter(StartStep::Lease, code, message)) {
    return false;
  }
  if (session.instrument != InstrumentId::Axo7) return true;
  std::string cleanupMessage;
  if (!CleanupStaleAxo7BankStagingFiles(session.lease, dataRoot, modelId, cleanupMessage)) {
    return Fail(code, message, "bank_cleanup_failed", cleanupMessage);
  }
  return !FailsAfter(StartStep::BankCleanup, code, message);
}

// A fresh runner whose engine has loaded the resources folder.
bool LoadEngineResources(LiveSession& session, const std::filesystem::path& resourcesPath, std::string& code,
                         std::string& message) {
  session.runner.reset();
  session.runner = std::make_unique<ilvarort::core::RealtimeRunner>();
  if (!session.runner->engine.init_assets(resourcesPath.c_str(), "vesmer")) {
    return Fail(code, message, "resources_load_failed", "Ilvaro resources could not be loaded");
  }
  return !FailsAfter(StartStep::Resources, code, message);
}

// Polls until the prompts handed over are encoded, one fails, the wait runs
// out or the helper is asked to shut down; then marks them applied.
bool AwaitInitialPrompts(LiveSession& session, const StartSteps& steps, std::string& code, std::string& message) {
  const auto deadline = std::chrono::steady_clock::now() + gStartPromptWait;
  bool failed = false;
  while (!ShutdownRequested()) {
    if (steps.ready(failed, code, message)) break;
    if (failed) return false;
    std::this_thread::sleep_for(kPromptPoll);
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  if (ShutdownRequested()) {
    return Fail(code, message, "shutting_down", "the helper is shutting down");
  }
  if (!steps.ready(failed, code, message)) {
    if (failed) return false;
    return Fail(code, message, "prompt_encoding_timeout", steps.timeoutMessage);
  }
  if (session.instrument == InstrumentId::Skiv) {
    session.promptStatus = PromptStatus::Ready;
  } else {
    session.appliedPromptRevision = session.promptRevision;
  }
  return !FailsAfter(StartStep::Prompts, code, message);
}

// Loading primes the stream, so a failure there is one of generation.
bool LoadStartModel(LiveSession& session, const std::filesystem::path& modelPath, std::string& code,
                    std::string& message) {
  if (!session.runner->load_model(modelPath.string())) {
    if (session.runner->failed.load()) {
      return Fail(code, message, "generation_failed", "Ilvaro failed while priming its audio stream");
    }
    return Fail(code, message, "model_load_failed", "the Ilvaro model could not be loaded");
  }
  return !FailsAfter(StartStep::ModelLoad, code, message);
}

void RecordSessionIdentity(LiveSession& session, const std::string& sessionId, const std::string& modelId,
                           const std::filesystem::path& dataRoot, const std::filesystem::path& resourcesPath,
                           bool playing) {
  session.sessionId = sessionId;
  session.modelId = modelId;
  if (session.instrument == InstrumentId::Axo7) {
    session.bankRoot = dataRoot;
    session.resourcesPath = resourcesPath;
  }
  session.playing.store(playing);
  session.runner->paused.store(!playing);
  session.lastNoteActivityMs.store(MonotonicNowMs());
}

bool StartMidiAndAudio(LiveSession& session, std::string& code, std::string& message) {
  return session.StartMidi(code, message) && !FailsAfter(StartStep::Midi, code, message) &&
         session.StartAudio(code, message) && !FailsAfter(StartStep::Audio, code, message);
}

}  // namespace

// Everything a start does once the caller has claimed the one start: each
// step runs only when the one before it succeeded, and a playing start
// begins with a fade in.
static bool RunStart(LiveSession& session, const std::string& sessionId, const std::string& modelId,
                     const std::filesystem::path& modelPath, const std::filesystem::path& resourcesPath, bool playing,
                     const StartSteps& steps, std::string& code, std::string& message) {
  std::filesystem::path dataRoot;
  if (!AcquireStartLease(session, modelId, dataRoot, code, message) ||
      !LoadEngineResources(session, resourcesPath, code, message)) {
    return false;
  }
  steps.prepare();
  if (!AwaitInitialPrompts(session, steps, code, message) || !LoadStartModel(session, modelPath, code, message)) {
    return false;
  }
  RecordSessionIdentity(session, sessionId, modelId, dataRoot, resourcesPath, playing);
  if (!StartMidiAndAudio(session, code, message)) return false;
  session.running = true;
  if (playing) session.RequestResetWithFade();
  return true;
}

// The start's frame: the one-start rule, and Stop after any later failure.
template <typename Steps>
static bool GuardedStart(LiveSession& session, InstrumentId instrument, std::string& code, std::string& message,
                         Steps&& run) {
  if (session.started) {
    return Fail(code, message, "session_already_started", "this helper process accepts one live session");
  }
  session.started = true;
  session.instrument = instrument;
  if (run()) return true;
  session.Stop();
  return false;
}

bool LiveSession::StartSkiv(const std::string& id, const std::string& model, const std::filesystem::path& modelPath,
                            const std::filesystem::path& resources, const std::string& prompt,
                            const Controls& startControls, bool startSolo, bool startPlaying, std::string& code,
                            std::string& message) {
  const StartSteps steps{[&] {
                           controls = startControls;
                           solo.store(startSolo);
                           noteGuidance.store(static_cast<float>(controls.cfgNotes));
                           ApplyControls();
                           promptText = prompt;
                           promptKind = PromptKind::Text;
                           promptRevision = 1;
                           engineText = EngineTextPrompt();
                           promptStatus = PromptStatus::Processing;
                           runner->engine.set_text_prompt(engineText);
                         },
                         [&](bool& failed, std::string& failCode, std::string& failMessage) {
                           const auto& engine = runner->engine;
                           const int encoder = engine.get_text_encoder_status();
                           const int quantizer = engine.get_quantizer_status();
                           if (encoder == ilvarort::core::kStatusError || quantizer == ilvarort::core::kStatusError) {
                             failed = true;
                             return Fail(failCode, failMessage, "prompt_encoding_failed",
                                         "the initial prompt could not be encoded");
                           }
                           return encoder == ilvarort::core::kStatusReady &&
                                  quantizer == ilvarort::core::kStatusReady && engine.get_cached_text(0) == engineText;
                         },
                         "the initial prompt did not become ready"};
  return GuardedStart(*this, InstrumentId::Skiv, code, message, [&] {
    return RunStart(*this, id, model, modelPath, resources, startPlaying, steps, code, message);
  });
}

namespace {

// The roster start's readiness: a refresh without publication, then every
// entry ready; an entry in error fails the start.
StartSteps RosterStartSteps(LiveSession& session, std::function<void()> prepare) {
  return StartSteps{
      std::move(prepare),
      [&session](bool& failed, std::string& code, std::string& message) {
        session.RefreshVortanPromptStatus(false);
        bool allReady = true;
        bool anyError = false;
        for (const VortanPrompt& entry : session.prompts) {
          allReady = allReady && entry.status == PromptStatus::Ready;
          anyError = anyError || entry.status == PromptStatus::Error;
        }
        if (allReady) return true;
        if (anyError) {
          failed = true;
          return Fail(code, message, "prompt_encoding_failed",
                      std::string("the initial ") + NamesOf(session.instrument).word + " prompts could not be encoded");
        }
        return false;
      },
      std::string("the initial ") + NamesOf(session.instrument).word + " prompts did not become ready"};
}

}  // namespace

static void StoreInitialRoster(LiveSession& session, std::uint64_t promptRevision, std::uint64_t blendRevision,
                               std::vector<VortanPrompt>& roster, std::vector<float>& weights) {
  session.prompts = std::move(roster);
  session.weights = std::move(weights);
  session.promptRevision = promptRevision;
  session.blendRevision = blendRevision;
  for (VortanPrompt& entry : session.prompts) {
    entry.status = PromptStatus::Processing;
    entry.expectedKey = entry.text;
  }
  session.runner->engine.set_text_prompts(session.VortanEngineTexts(), session.weights);
  session.PublishBlendWeights();
}

bool LiveSession::StartVortan(const std::string& id, const std::string& model, const std::filesystem::path& modelPath,
                              const std::filesystem::path& resources, std::uint64_t startPromptRevision,
                              std::uint64_t startBlendRevision, std::vector<VortanPrompt> roster,
                              std::vector<float> startWeights, const Controls& startControls, bool startPlaying,
                              std::string& code, std::string& message) {
  return GuardedStart(*this, InstrumentId::Vortan, code, message, [&] {
    const StartSteps steps = RosterStartSteps(*this, [&] {
      controls = VortanControls(startControls);
      solo.store(false);
      noteGuidance.store(0.0f);
      ApplyControls();
      StoreInitialRoster(*this, startPromptRevision, startBlendRevision, roster, startWeights);
    });
    return RunStart(*this, id, model, modelPath, resources, startPlaying, steps, code, message);
  });
}

bool LiveSession::StartAxo7(const std::string& id, const std::string& model, const std::filesystem::path& modelPath,
                            const std::filesystem::path& resources, std::uint64_t startPromptRevision,
                            std::uint64_t startBlendRevision, std::vector<VortanPrompt> roster,
                            std::vector<float> startWeights, const Controls& startControls, bool startSolo,
                            Axo7Mode startMixMode, bool startPlaying, std::string& code, std::string& message) {
  return GuardedStart(*this, InstrumentId::Axo7, code, message, [&] {
    const StartSteps steps = RosterStartSteps(*this, [&] {
      controls = startControls;
      solo.store(startSolo);
      noteGuidance.store(static_cast<float>(controls.cfgNotes));
      ApplyControls();
      mixMode = startMixMode;
      StoreInitialRoster(*this, startPromptRevision, startBlendRevision, roster, startWeights);
    });
    return RunStart(*this, id, model, modelPath, resources, startPlaying, steps, code, message);
  });
}

void LiveSession::Tick() {
  if (!running || !runner) return;
  if (midiRescanRequested.exchange(false)) {
    std::lock_guard<std::mutex> midiLock(midiMutex);
    ValidateSelectedMidiSourceLocked(EnumerateMidiSources());
    if (midiSetupChanged.exchange(false)) {
      std::lock_guard<std::mutex> notesLock(notesMutex);
      virtualNotes.reset();
      ApplyMergedNotesLocked();
    }
  }
  if (instrument == InstrumentId::Skiv) {
    RefreshPromptStatus();
  } else {
    RefreshVortanPromptStatus(true);
  }
  if (instrument == InstrumentId::Skiv && solo.load() && playing.load()) {
    // Decided and done under notesMutex, so a note that enters meanwhile
    // either comes first and keeps playback or comes after and restarts it.
    std::lock_guard<std::mutex> lock(notesMutex);
    bool anyHeld = false;
    for (const auto& flag : activeNotes) anyHeld = anyHeld || flag.load();
    if (playing.load() && !anyHeld && MonotonicNowMs() - lastNoteActivityMs.load() >= 30000) {
      ExchangePlayingLocked(false);
    }
  }
}
