/*
 * Starts a live session for one of three instruments and reports any failure through a code and
 * message pair filled by Fail. Each public start goes through GuardedStart, which allows one start
 * per process and calls Stop when the start fails. RunStart then runs a fixed chain: the lease
 * (and for AXO7 a staging cleanup), a fresh runner with its resources, the instrument's prepare
 * step, a poll until the prompts are encoded, the model load, the recorded identity, MIDI, then
 * audio. After each step a test hook may force a failure.
 */
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine/engine_constants.h"
#include "platform/core/process_flags.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/stale_staging_cleanup.h"

namespace {

// With a prompt wait of two seconds, the loop polls about two hundred times before the deadline
// passes.
constexpr std::chrono::milliseconds kPromptPoll{10};

// Either the stop flag or any nonzero signal number ends the prompt wait early.
bool ShutdownRequested() { return gStopRequested.load() || gSignalReceived.load() != 0; }

}  // namespace

// With no hook installed, no step fails here; an installed hook fills code and message itself and
// returns true to fail the start right after step.
bool LiveSession::FailsAfter(StartStep step, std::string& code, std::string& message) const {
  return hooks_.failAfterStartStep != nullptr && hooks_.failAfterStartStep(step, code, message);
}

// busy separates another holder of the lease (live_session_busy) from any other lease failure
// (lease_unavailable).
bool LiveSession::AcquireLiveLease(const std::string& owner, std::string& code, std::string& message,
                                   std::filesystem::path* dataRoot) {
  std::filesystem::path root;
  if (!CorvaneDataRoot(root)) {
    return Fail(code, message, "lease_unavailable", "the canonical user home directory could not be resolved");
  }
  bool busy = false;
  std::string leaseMessage;
  if (!lease_.TryAcquire(root, owner, busy, leaseMessage)) {
    return Fail(code, message, busy ? "live_session_busy" : "lease_unavailable", leaseMessage);
  }
  // dataRoot is written only on success, so callers must not read it after a false return.
  if (dataRoot != nullptr) *dataRoot = root;
  return true;
}

// What the three starts share; `prepare` stores the instrument's controls
// and hands over its prompts, `ready` tells whether they are encoded (and
// fills code and message when they failed).
struct LiveSession::StartSteps {
  std::function<void()> prepare;
  std::function<bool(bool& failed, std::string& code, std::string& message)> ready;
  // Used only when the wait runs out with the prompts still unready and none in error.
  std::string timeoutMessage;
};

// The lease, then for AXO7 the removal of staging files an unfinished save
// left behind.
bool LiveSession::AcquireStartLease(const std::string& modelId, std::filesystem::path& dataRoot, std::string& code,
                                    std::string& message) {
  // NamesOf reads instrument_, so GuardedStart must set it before this runs.
  if (!AcquireLiveLease(NamesOf(instrument_).leaseOwner, code, message, &dataRoot) ||
      FailsAfter(StartStep::Lease, code, message)) {
    return false;
  }
  // Only AXO7 runs the staging cleanup, so the BankCleanup hook step is reached only for AXO7.
  if (instrument_ != InstrumentId::Axo7) return true;
  std::string cleanupMessage;
  // The cleanup runs only while the lease is held and is handed the lease.
  if (!CleanupStaleAxo7BankStagingFiles(lease_, dataRoot, modelId, cleanupMessage)) {
    return Fail(code, message, "bank_cleanup_failed", cleanupMessage);
  }
  return !FailsAfter(StartStep::BankCleanup, code, message);
}

// A fresh runner whose engine has loaded the resources folder.
bool LiveSession::LoadEngineResources(const std::filesystem::path& resourcesPath, std::string& code,
                                      std::string& message) {
  // reset destroys the old runner before the new one is built, so two runners never exist at once.
  runner_.reset();
  runner_ = std::make_unique<ilvarort::core::RealtimeRunner>();
  if (!runner_->engine.init_assets(resourcesPath.c_str(), "vesmer")) {
    return Fail(code, message, "resources_load_failed", "Ilvaro resources could not be loaded");
  }
  return !FailsAfter(StartStep::Resources, code, message);
}

// Polls until the prompts handed over are encoded, one fails, the wait runs
// out or the helper is asked to shut down; then marks them applied.
bool LiveSession::AwaitInitialPrompts(const StartSteps& steps, std::string& code, std::string& message) {
  // The deadline is fixed once, so time spent inside ready also counts against the wait.
  const auto deadline = std::chrono::steady_clock::now() + hooks_.startPromptWait;
  bool failed = false;
  while (!ShutdownRequested()) {
    // Readiness is checked before failure, and both are checked before sleeping, so a prompt that
    // is already encoded costs no poll interval.
    if (steps.ready(failed, code, message)) break;
    if (failed) return false;
    std::this_thread::sleep_for(kPromptPoll);
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  // Shutdown wins even when the loop ended because the prompts became ready.
  if (ShutdownRequested()) {
    return Fail(code, message, "shutting_down", "the helper is shutting down");
  }
  // This second check lets prompts that finish just as the deadline passes still count.
  if (!steps.ready(failed, code, message)) {
    if (failed) return false;
    return Fail(code, message, "prompt_encoding_timeout", steps.timeoutMessage);
  }
  // Skiv tracks one prompt status, while the roster instruments record that the current revision
  // is applied.
  if (instrument_ == InstrumentId::Skiv) {
    promptStatus_ = PromptStatus::Ready;
  } else {
    appliedPromptRevision_ = promptRevision_;
  }
  return !FailsAfter(StartStep::Prompts, code, message);
}

// Loading primes the stream, so a failure there is one of generation.
bool LiveSession::LoadStartModel(const std::filesystem::path& modelPath, std::string& code, std::string& message) {
  // runner_->failed separates a stream that failed while priming from a model that never loaded.
  if (!runner_->load_model(modelPath.string())) {
    if (runner_->failed.load()) {
      return Fail(code, message, "generation_failed", "Ilvaro failed while priming its audio stream");
    }
    return Fail(code, message, "model_load_failed", "the Ilvaro model could not be loaded");
  }
  return !FailsAfter(StartStep::ModelLoad, code, message);
}

void LiveSession::RecordSessionIdentity(const std::string& sessionId, const std::string& modelId,
                                        const std::filesystem::path& dataRoot,
                                        const std::filesystem::path& resourcesPath, bool playing) {
  sessionId_ = sessionId;
  modelId_ = modelId;
  // Only AXO7 keeps the bank root and resources path; other instruments leave them as they were.
  if (instrument_ == InstrumentId::Axo7) {
    bankRoot_ = dataRoot;
    resourcesPath_ = resourcesPath;
  }
  playing_.store(playing);
  // paused is always the inverse of playing, so a paused start renders nothing until transport
  // starts.
  runner_->paused.store(!playing);
  // This seeds the solo auto-pause timer, so its thirty seconds count from the start.
  lastNoteActivityMs_.store(MonotonicNowMs());
}

bool LiveSession::StartMidiAndAudio(std::string& code, std::string& message) {
  // Short-circuit order: audio is never started when MIDI or its hook step fails.
  return StartMidi(code, message) && !FailsAfter(StartStep::Midi, code, message) && StartAudio(code, message) &&
         !FailsAfter(StartStep::Audio, code, message);
}

// Everything a start does once the caller has claimed the one start: each
// step runs only when the one before it succeeded, and a playing start
// begins with a fade in.
bool LiveSession::RunStart(const std::string& sessionId, const std::string& modelId,
                           const std::filesystem::path& modelPath, const std::filesystem::path& resourcesPath,
                           bool playing, const StartSteps& steps, std::string& code, std::string& message) {
  std::filesystem::path dataRoot;
  if (!AcquireStartLease(modelId, dataRoot, code, message) || !LoadEngineResources(resourcesPath, code, message)) {
    return false;
  }
  // prepare calls into runner_->engine, so it must follow LoadEngineResources.
  steps.prepare();
  if (!AwaitInitialPrompts(steps, code, message) || !LoadStartModel(modelPath, code, message)) {
    return false;
  }
  // Identity is recorded only after the model has loaded, so an earlier failure leaves the
  // previous identity fields in place.
  RecordSessionIdentity(sessionId, modelId, dataRoot, resourcesPath, playing);
  if (!StartMidiAndAudio(code, message)) return false;
  // Status reports a null session until this line, so a start that fails at MIDI or audio is never
  // reported as running.
  running_ = true;
  if (playing) RequestResetWithFade();
  return true;
}

// The start's frame: the one-start rule, and Stop after any later failure.
bool LiveSession::GuardedStart(InstrumentId instrument, std::string& code, std::string& message,
                               const std::function<bool()>& run) {
  // started_ is never cleared, so even a failed start uses up the process's one start and any
  // later call gets session_already_started.
  if (started_) {
    return Fail(code, message, "session_already_started", "this helper process accepts one live session");
  }
  started_ = true;
  // instrument_ must be set before run, since the lease owner, the AXO7 cleanup and the roster
  // messages all read it.
  instrument_ = instrument;
  if (run()) return true;
  // Stop runs whichever step failed.
  Stop();
  return false;
}

bool LiveSession::StartSkiv(const std::string& id, const std::string& model, const std::filesystem::path& modelPath,
                            const std::filesystem::path& resources, const std::string& prompt,
                            const Controls& startControls, bool startSolo, bool startPlaying, std::string& code,
                            std::string& message) {
  // prepare installs the controls and a single text prompt at revision 1, then hands that prompt
  // to the engine, which encodes it while the start polls.
  const StartSteps steps{[&] {
                           controls_ = startControls;
                           solo_.store(startSolo);
                           // Note guidance starts from the controls' cfgNotes value, converted to
                           // float.
                           noteGuidance_.store(static_cast<float>(controls_.cfgNotes));
                           ApplyControls();
                           promptText_ = prompt;
                           promptKind_ = PromptKind::Text;
                           promptRevision_ = 1;
                           engineText_ = EngineTextPrompt();
                           promptStatus_ = PromptStatus::Processing;
                           runner_->engine.set_text_prompt(engineText_);
                         },
                         [&](bool& failed, std::string& failCode, std::string& failMessage) {
                           const auto& engine = runner_->engine;
                           const int encoder = engine.get_text_encoder_status();
                           const int quantizer = engine.get_quantizer_status();
                           // An error from either the encoder or the quantizer fails the start at
                           // once, even when the other one is still working.
                           if (encoder == ilvarort::core::kStatusError || quantizer == ilvarort::core::kStatusError) {
                             failed = true;
                             return Fail(failCode, failMessage, "prompt_encoding_failed",
                                         "the initial prompt could not be encoded");
                           }
                           // Requiring slot 0's cached text to equal engineText_ keeps an earlier
                           // completion from being taken for this prompt.
                           return encoder == ilvarort::core::kStatusReady &&
                                  quantizer == ilvarort::core::kStatusReady && engine.get_cached_text(0) == engineText_;
                         },
                         "the initial prompt did not become ready"};
  return GuardedStart(InstrumentId::Skiv, code, message,
                      [&] { return RunStart(id, model, modelPath, resources, startPlaying, steps, code, message); });
}

// The roster start's readiness: a refresh without publication, then every
// entry ready; an entry in error fails the start.
LiveSession::StartSteps LiveSession::RosterStartSteps(std::function<void()> prepare) {
  // The timeout message is built here, inside the run lambda, after GuardedStart has already set
  // instrument_, so the word belongs to the right instrument.
  return StartSteps{std::move(prepare),
                    [this](bool& failed, std::string& code, std::string& message) {
                      RefreshVortanPromptStatus(false);
                      // With an empty roster, allReady stays true and the start counts as ready at
                      // the first poll.
                      bool allReady = true;
                      bool anyError = false;
                      for (const VortanPrompt& entry : prompts_) {
                        // An entry in error also makes allReady false, so the error branch below
                        // is always reached when any entry failed.
                        allReady = allReady && entry.status == PromptStatus::Ready;
                        anyError = anyError || entry.status == PromptStatus::Error;
                      }
                      if (allReady) return true;
                      if (anyError) {
                        failed = true;
                        return Fail(
                            code, message, "prompt_encoding_failed",
                            std::string("the initial ") + NamesOf(instrument_).word + " prompts could not be encoded");
                      }
                      return false;
                    },
                    std::string("the initial ") + NamesOf(instrument_).word + " prompts did not become ready"};
}

// roster and weights are moved from, so the caller's vectors are left moved-from. Every entry
// starts Processing with its text as its expected key, before the engine receives the texts and
// weights.
void LiveSession::StoreInitialRoster(std::uint64_t promptRevision, std::uint64_t blendRevision,
                                     std::vector<VortanPrompt>& roster, std::vector<float>& weights) {
  prompts_ = std::move(roster);
  weights_ = std::move(weights);
  promptRevision_ = promptRevision;
  blendRevision_ = blendRevision;
  for (VortanPrompt& entry : prompts_) {
    entry.status = PromptStatus::Processing;
    entry.expectedKey = entry.text;
  }
  runner_->engine.set_text_prompts(VortanEngineTexts(), weights_);
  PublishBlendWeights();
}

// Vortan has no solo and no note guidance, and its controls pass through VortanControls first.
bool LiveSession::StartVortan(const std::string& id, const std::string& model, const std::filesystem::path& modelPath,
                              const std::filesystem::path& resources, std::uint64_t startPromptRevision,
                              std::uint64_t startBlendRevision, std::vector<VortanPrompt> roster,
                              std::vector<float> startWeights, const Controls& startControls, bool startPlaying,
                              std::string& code, std::string& message) {
  return GuardedStart(InstrumentId::Vortan, code, message, [&] {
    // roster and startWeights are captured by reference and moved into the session only when
    // prepare runs.
    const StartSteps steps = RosterStartSteps([&] {
      controls_ = VortanControls(startControls);
      solo_.store(false);
      noteGuidance_.store(0.0f);
      ApplyControls();
      StoreInitialRoster(startPromptRevision, startBlendRevision, roster, startWeights);
    });
    return RunStart(id, model, modelPath, resources, startPlaying, steps, code, message);
  });
}

// AXO7 takes its controls as given, as Skiv does, and also keeps solo, cfgNotes guidance and the
// mix mode, along with a roster like Vortan's.
bool LiveSession::StartAxo7(const std::string& id, const std::string& model, const std::filesystem::path& modelPath,
                            const std::filesystem::path& resources, std::uint64_t startPromptRevision,
                            std::uint64_t startBlendRevision, std::vector<VortanPrompt> roster,
                            std::vector<float> startWeights, const Controls& startControls, bool startSolo,
                            Axo7Mode startMixMode, bool startPlaying, std::string& code, std::string& message) {
  return GuardedStart(InstrumentId::Axo7, code, message, [&] {
    const StartSteps steps = RosterStartSteps([&] {
      controls_ = startControls;
      solo_.store(startSolo);
      noteGuidance_.store(static_cast<float>(controls_.cfgNotes));
      ApplyControls();
      mixMode_ = startMixMode;
      StoreInitialRoster(startPromptRevision, startBlendRevision, roster, startWeights);
    });
    return RunStart(id, model, modelPath, resources, startPlaying, steps, code, message);
  });
}
