// The one live instrument session of the helper process: the runner with
// its engine, the MIDI inputs, the audio output, the prompts and the
// transport. Every operation runs on the main thread, returns whether it
// succeeded and on failure fills a snake_case code and a one-sentence
// message. The MIDI receive thread and the render callback touch only the
// members their comments say.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/realtime_runner.h"
#include "platform/audio_output/audio_engine.h"
#include "platform/json/json.h"
#include "platform/midi/midi.h"
#include "session/live_lease.h"
#include "session/live_session_hooks.h"
#include "session/render_state.h"
#include "session/types.h"

struct RetainedBankDirectory;

class LiveSession {
 public:
  LiveSession() = default;
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Lifecycle.
  bool StartSkiv(const std::string& sessionId, const std::string& modelId, const std::filesystem::path& modelPath,
                 const std::filesystem::path& resourcesPath, const std::string& prompt, const Controls& controls,
                 bool solo, bool playing, std::string& code, std::string& message);
  bool StartVortan(const std::string& sessionId, const std::string& modelId, const std::filesystem::path& modelPath,
                   const std::filesystem::path& resourcesPath, std::uint64_t promptRevision,
                   std::uint64_t blendRevision, std::vector<VortanPrompt> roster, std::vector<float> weights,
                   const Controls& controls, bool playing, std::string& code, std::string& message);
  bool StartAxo7(const std::string& sessionId, const std::string& modelId, const std::filesystem::path& modelPath,
                 const std::filesystem::path& resourcesPath, std::uint64_t promptRevision, std::uint64_t blendRevision,
                 std::vector<VortanPrompt> roster, std::vector<float> weights, const Controls& controls, bool solo,
                 Axo7Mode mixMode, bool playing, std::string& code, std::string& message);
  void Tick();
  // Idempotent.
  void Stop();
  bool StopSession(const std::string& sessionId, std::string& code, std::string& message);
  bool RequireHealthySession(const std::string& sessionId, std::string& code, std::string& message) const;
  // pending_command, then the fade level: the runner drains, resets and fades in.
  void RequestResetWithFade();

  // Controls, update, transport and notes.
  bool Update(const std::string& sessionId, const std::optional<std::string>& prompt,
              const std::optional<Controls>& controls, std::optional<bool> solo, std::optional<Axo7Mode> mixMode,
              std::string& code, std::string& message);
  bool SetTransport(const std::string& sessionId, bool playing, std::string& code, std::string& message);
  bool SetNotes(const std::string& sessionId, std::uint64_t sequence, const NoteSet& notes, std::string& code,
                std::string& message);

  // MIDI input.
  void HandleMidiEvents(const corvane::midi::MIDIEventList* list, bool fromVirtualInput);
  // No id: no source is selected.
  bool SetMidiSource(const std::string& sessionId, const std::optional<std::string>& sourceId, std::string& code,
                     std::string& message);

  // Prompt rosters and blend weights.
  bool SetVortanPrompts(const std::string& sessionId, std::uint64_t promptRevision, std::uint64_t blendRevision,
                        std::vector<VortanPrompt> roster, std::vector<float> weights, std::string& code,
                        std::string& message);
  bool SetAxo7Prompts(const std::string& sessionId, std::uint64_t promptRevision, std::uint64_t blendRevision,
                      std::vector<VortanPrompt> roster, std::vector<float> weights, std::string& code,
                      std::string& message);
  bool SetVortanBlendWeights(const std::string& sessionId, std::uint64_t promptRevision, std::uint64_t blendRevision,
                             std::vector<float> weights, std::string& code, std::string& message);
  corvane::json::Object VortanStateJSON();

  // Audio prompts.
  bool SetSkivAudioPrompt(const std::string& sessionId, const std::filesystem::path& path,
                          const AudioPromptIdentity& identity, std::string& code, std::string& message);
  bool ClearSkivAudioPrompt(const std::string& sessionId, std::string& code, std::string& message);
  bool SetVortanAudioPrompt(const std::string& sessionId, const std::string& promptId, std::uint64_t promptRevision,
                            std::uint64_t blendRevision, std::vector<VortanPrompt> roster, std::vector<float> weights,
                            const std::filesystem::path& path, const AudioPromptIdentity& identity, std::string& code,
                            std::string& message);
  bool SetAxo7AudioPrompt(const std::string& sessionId, const std::string& promptId, std::uint64_t promptRevision,
                          std::uint64_t blendRevision, std::vector<VortanPrompt> roster, std::vector<float> weights,
                          const std::filesystem::path& path, const AudioPromptIdentity& identity, std::string& code,
                          std::string& message);
  bool ClearVortanAudioPrompt(const std::string& sessionId, const std::string& promptId, std::uint64_t promptRevision,
                              std::uint64_t blendRevision, std::vector<VortanPrompt> roster, std::vector<float> weights,
                              std::string& code, std::string& message);
  bool ClearAxo7AudioPrompt(const std::string& sessionId, const std::string& promptId, std::uint64_t promptRevision,
                            std::uint64_t blendRevision, std::vector<VortanPrompt> roster, std::vector<float> weights,
                            std::string& code, std::string& message);
  corvane::json::Object PromptJSON();

  // The "status" result: {"session": null} or {"session": {...}}.
  corvane::json::Object Status();

  // AXO7 state banks and prefill.
  bool SaveBank(const std::string& sessionId, int slot, const std::filesystem::path& file, std::string& code,
                std::string& message);
  bool LoadBank(const std::string& sessionId, int slot, const std::filesystem::path& file,
                const AudioPromptIdentity& expected, std::string& code, std::string& message);
  bool FactoryReset(const std::string& sessionId, std::string& code, std::string& message);
  bool Prefill(const std::string& sessionId, const std::filesystem::path& file, const AudioPromptIdentity& expected,
               std::string& code, std::string& message);

  // What the dispatcher reads to check a request against the session.
  InstrumentId instrument() const { return instrument_; }
  const std::vector<VortanPrompt>& roster() const { return prompts_; }
  // An update's controls start from these.
  const Controls& controls() const { return controls_; }

 private:
  friend struct LiveSessionTestAccess;
  struct StartSteps;

  // Start steps (live_session_start.cpp).
  // dataRoot, when given, receives the data root the lease lives under.
  bool AcquireLiveLease(const std::string& owner, std::string& code, std::string& message,
                        std::filesystem::path* dataRoot);
  bool FailsAfter(StartStep step, std::string& code, std::string& message) const;
  bool AcquireStartLease(const std::string& modelId, std::filesystem::path& dataRoot, std::string& code,
                         std::string& message);
  bool LoadEngineResources(const std::filesystem::path& resourcesPath, std::string& code, std::string& message);
  bool AwaitInitialPrompts(const StartSteps& steps, std::string& code, std::string& message);
  bool LoadStartModel(const std::filesystem::path& modelPath, std::string& code, std::string& message);
  void RecordSessionIdentity(const std::string& sessionId, const std::string& modelId,
                             const std::filesystem::path& dataRoot, const std::filesystem::path& resourcesPath,
                             bool playing);
  bool StartMidiAndAudio(std::string& code, std::string& message);
  bool RunStart(const std::string& sessionId, const std::string& modelId, const std::filesystem::path& modelPath,
                const std::filesystem::path& resourcesPath, bool playing, const StartSteps& steps, std::string& code,
                std::string& message);
  bool GuardedStart(InstrumentId instrument, std::string& code, std::string& message, const std::function<bool()>& run);
  StartSteps RosterStartSteps(std::function<void()> prepare);
  void StoreInitialRoster(std::uint64_t promptRevision, std::uint64_t blendRevision, std::vector<VortanPrompt>& roster,
                          std::vector<float>& weights);

  // Stop's steps (live_session.cpp).
  void DisposeMidi();
  void ReleaseAllNotes();
  void TearDownAudioOutput();
  void TearDownRunner();
  void ForgetSessionState();

  // Controls, prompt text and notes (live_session_controls.cpp).
  void ApplyControls();
  void SetTextPrompt(const std::string& text);
  std::string EngineTextPrompt() const;
  // notesMutex_ held and a runner present.
  void ApplyMergedNotesLocked();
  // The transport's one change: `playing` and the runner's pause together,
  // under notesMutex_ so no other change lands between the two; returns
  // the old `playing`. A runner present.
  bool ExchangePlayingLocked(bool newPlaying);

  // MIDI input (live_session_midi.cpp).
  bool StartMidi(std::string& code, std::string& message);
  // midiMutex_ held.
  std::vector<MidiSource> EnumerateMidiSources();
  void ValidateSelectedMidiSourceLocked(const std::vector<MidiSource>& sources);

  // Audio output (live_session_audio.cpp).
  bool StartAudio(std::string& code, std::string& message);

  // Rosters (live_session_prompts.cpp).
  // Both revisions of a roster replacement must grow.
  bool CheckRosterRevisions(std::uint64_t promptRevision, std::uint64_t blendRevision, std::string& code,
                            std::string& message) const;
  // The checks that open every roster audio prompt operation: a healthy
  // session (of Vortan when vortanOnly), then both revisions growing.
  bool CheckRosterOperation(const std::string& sessionId, bool vortanOnly, std::uint64_t promptRevision,
                            std::uint64_t blendRevision, std::string& code, std::string& message) const;
  void CommitVortanRoster(std::uint64_t promptRevision, std::uint64_t blendRevision, std::vector<VortanPrompt> roster,
                          std::vector<float> weights);
  void PublishBlendWeights();
  std::vector<std::string> VortanEngineTexts() const;
  void RefreshVortanPromptStatus(bool publish);
  void RefreshPromptStatus();
  bool RemapAxo7AudioEmbeddings(const std::vector<VortanPrompt>& current, std::vector<VortanPrompt>& replacement,
                                const std::optional<std::string>& promptId, std::string& code, std::string& message);
  corvane::json::Array VortanPromptsJSON() const;
  corvane::json::Array VortanWeightsJSON() const;

  // Banks (live_session_banks.cpp).
  // What a bank save and load check first: a healthy AXO7 session, then a
  // file that names the slot's bank (to save or to load) in the model's bank
  // directory, which stays open in `retained`.
  bool OpenBankPathOfSession(const std::string& requestedSessionId, const std::filesystem::path& file, int slot,
                             bool forSave, RetainedBankDirectory& retained, std::string& code,
                             std::string& message) const;

  LiveSessionHooks hooks_;

  // Data model. Written on the main thread unless said otherwise.
  bool started_ = false;
  bool running_ = false;
  InstrumentId instrument_ = InstrumentId::Skiv;
  std::string sessionId_;
  std::string modelId_;
  std::string promptText_;
  std::string audioLabel_;
  std::string engineText_;
  std::uint64_t promptRevision_ = 0;
  PromptKind promptKind_ = PromptKind::Text;
  PromptStatus promptStatus_ = PromptStatus::Ready;
  std::uint64_t blendRevision_ = 0;
  std::uint64_t appliedPromptRevision_ = 0;
  std::vector<VortanPrompt> prompts_;
  std::vector<float> weights_;
  Axo7Mode mixMode_ = Axo7Mode::List;
  Controls controls_;
  std::atomic<bool> playing_{false};
  // Read by the render callback, so atomic (relaxed single-word values).
  std::atomic<bool> solo_{false};
  std::atomic<float> noteGuidance_{2.4f};
  // Written by the main thread and the MIDI receive thread.
  std::atomic<std::int64_t> lastNoteActivityMs_{0};
  std::array<std::atomic<bool>, 128> activeNotes_{};
  // Guards the four note sets, the snapshot fields, the runner's note calls
  // and every change of the transport.
  std::mutex notesMutex_;
  NoteSet appNotes_;
  NoteSet sourceNotes_;
  NoteSet virtualNotes_;
  NoteSet appliedNotes_;
  bool hasNoteSnapshot_ = false;
  std::uint64_t lastNoteSequence_ = 0;
  // Guards enumeration, midiSelection_ and port connections; before notesMutex_.
  std::mutex midiMutex_;
  std::atomic<bool> midiStopping_{true};
  std::atomic<bool> midiRescanRequested_{false};
  std::atomic<bool> midiSetupChanged_{false};
  corvane::midi::MIDIClientRef midiClient_ = 0;
  corvane::midi::MIDIPortRef midiInputPort_ = 0;
  corvane::midi::MIDIEndpointRef midiVirtualInput_ = 0;
  MidiSourceSelection midiSelection_;
  corvane::axo7::LiveLease lease_;
  std::unique_ptr<ilvarort::core::RealtimeRunner> runner_;
  std::mutex workingDirectoryMutex_;
  std::filesystem::path bankRoot_;
  std::filesystem::path resourcesPath_;
  bool prefillModelLoaded_ = false;
  std::shared_ptr<RenderState> renderState_;
  std::unique_ptr<corvane::audio::AVAudioEngine> audioEngine_;
  std::shared_ptr<corvane::audio::AVAudioSourceNode> sourceNode_;
};
