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
#include "session/render_state.h"
#include "session/types.h"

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
  // dataRoot, when given, receives the data root the lease lives under.
  bool AcquireLiveLease(const std::string& owner, std::string& code, std::string& message,
                        std::filesystem::path* dataRoot);
  void Tick();
  // Idempotent.
  void Stop();
  bool StopSession(const std::string& sessionId, std::string& code, std::string& message);
  bool RequireHealthySession(const std::string& sessionId, std::string& code, std::string& message) const;
  // pending_command, then the fade level: the runner drains, resets and fades in.
  void RequestResetWithFade();

  // Controls, update, transport and notes.
  void ApplyControls();
  bool Update(const std::string& sessionId, const std::optional<std::string>& prompt,
              const std::optional<Controls>& controls, std::optional<bool> solo, std::optional<Axo7Mode> mixMode,
              std::string& code, std::string& message);
  void SetTextPrompt(const std::string& text);
  std::string EngineTextPrompt() const;
  bool SetTransport(const std::string& sessionId, bool playing, std::string& code, std::string& message);
  bool SetNotes(const std::string& sessionId, std::uint64_t sequence, const NoteSet& notes, std::string& code,
                std::string& message);
  // notesMutex held and a runner present.
  void ApplyMergedNotesLocked();
  // The transport's one change: `playing` and the runner's pause together,
  // under notesMutex so no other change lands between the two; returns
  // the old `playing`. A runner present.
  bool ExchangePlayingLocked(bool newPlaying);

  // MIDI input.
  bool StartMidi(std::string& code, std::string& message);
  void HandleMidiEvents(const corvane::midi::MIDIEventList* list, bool fromVirtualInput);
  // midiMutex held.
  std::vector<MidiSource> EnumerateMidiSources();
  void ValidateSelectedMidiSourceLocked(const std::vector<MidiSource>& sources);
  // No id: no source is selected.
  bool SetMidiSource(const std::string& sessionId, const std::optional<std::string>& sourceId, std::string& code,
                     std::string& message);

  // Audio output.
  bool StartAudio(std::string& code, std::string& message);

  // Prompt rosters and blend weights.
  bool SetVortanPrompts(const std::string& sessionId, std::uint64_t promptRevision, std::uint64_t blendRevision,
                        std::vector<VortanPrompt> roster, std::vector<float> weights, std::string& code,
                        std::string& message);
  bool SetAxo7Prompts(const std::string& sessionId, std::uint64_t promptRevision, std::uint64_t blendRevision,
                      std::vector<VortanPrompt> roster, std::vector<float> weights, std::string& code,
                      std::string& message);
  bool SetVortanBlendWeights(const std::string& sessionId, std::uint64_t promptRevision, std::uint64_t blendRevision,
                             std::vector<float> weights, std::string& code, std::string& message);
  void CommitVortanRoster(std::uint64_t promptRevision, std::uint64_t blendRevision, std::vector<VortanPrompt> roster,
                          std::vector<float> weights);
  void PublishBlendWeights();
  std::vector<std::string> VortanEngineTexts() const;
  void RefreshVortanPromptStatus(bool publish);
  void RefreshPromptStatus();
  bool RemapAxo7AudioEmbeddings(const std::vector<VortanPrompt>& current, std::vector<VortanPrompt>& replacement,
                                const std::optional<std::string>& promptId, std::string& code, std::string& message);
  corvane::json::Object VortanStateJSON();
  corvane::json::Array VortanPromptsJSON() const;
  corvane::json::Array VortanWeightsJSON() const;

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

  // Data model. Written on the main thread unless said otherwise.
  bool started = false;
  bool running = false;
  InstrumentId instrument = InstrumentId::Skiv;
  std::string sessionId;
  std::string modelId;
  std::string promptText;
  std::string audioLabel;
  std::string engineText;
  std::uint64_t promptRevision = 0;
  PromptKind promptKind = PromptKind::Text;
  PromptStatus promptStatus = PromptStatus::Ready;
  std::uint64_t blendRevision = 0;
  std::uint64_t appliedPromptRevision = 0;
  std::vector<VortanPrompt> prompts;
  std::vector<float> weights;
  Axo7Mode mixMode = Axo7Mode::List;
  Controls controls;
  std::atomic<bool> playing{false};
  // Read by the render callback, so atomic (relaxed single-word values).
  std::atomic<bool> solo{false};
  std::atomic<float> noteGuidance{2.4f};
  // Written by the main thread and the MIDI receive thread.
  std::atomic<std::int64_t> lastNoteActivityMs{0};
  std::array<std::atomic<bool>, 128> activeNotes{};
  // Guards the four note sets, the snapshot fields, the runner's note calls
  // and every change of the transport.
  std::mutex notesMutex;
  NoteSet appNotes;
  NoteSet sourceNotes;
  NoteSet virtualNotes;
  NoteSet appliedNotes;
  bool hasNoteSnapshot = false;
  std::uint64_t lastNoteSequence = 0;
  // Guards enumeration, midiSelection and port connections; before notesMutex.
  std::mutex midiMutex;
  std::atomic<bool> midiStopping{true};
  std::atomic<bool> midiRescanRequested{false};
  std::atomic<bool> midiSetupChanged{false};
  corvane::midi::MIDIClientRef midiClient = 0;
  corvane::midi::MIDIPortRef midiInputPort = 0;
  corvane::midi::MIDIEndpointRef midiVirtualInput = 0;
  MidiSourceSelection midiSelection;
  corvane::axo7::LiveLease lease;
  std::unique_ptr<ilvarort::core::RealtimeRunner> runner;
  std::mutex workingDirectoryMutex;
  std::filesystem::path bankRoot;
  std::filesystem::path resourcesPath;
  bool prefillModelLoaded = false;
  std::shared_ptr<RenderState> renderState;
  std::unique_ptr<corvane::audio::AVAudioEngine> audioEngine;
  std::shared_ptr<corvane::audio::AVAudioSourceNode> sourceNode;
};
