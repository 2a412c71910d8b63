/*
 * Pushes the session's controls, note input and transport into the runner and its engine. Update
 * changes controls, solo, mix mode and the text prompt, and ApplyControls copies the stored
 * controls into the engine. Notes from the app, a MIDI source and the virtual input are kept as
 * separate sets under notesMutex_. ApplyMergedNotesLocked sends only the differences of their
 * union. Starting the transport from a stopped state, whether by request or by a new note, asks
 * for a reset with fade.
 */
#include <algorithm>

#include "platform/core/strings.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"

void LiveSession::ApplyControls() {
  auto& engine = runner_->engine;
  const bool soloMode = solo_.load();
  engine.set_temperature(static_cast<float>(controls_.temperature));
  engine.set_top_k(controls_.topK);
  engine.set_cfg_vesmer(static_cast<float>(controls_.cfgVesmer));
  engine.set_cfg_notes(static_cast<float>(controls_.cfgNotes));
  engine.set_cfg_drums(static_cast<float>(controls_.cfgDrums));
  engine.set_drumless(controls_.drumless);
  // Onset mode is 0 with auto-strum on and 1 with it off.
  engine.set_onset_mode(controls_.autoStrumEnabled ? 0 : 1);
  runner_->volume_db.store(static_cast<float>(controls_.volumeDb));
  runner_->muted.store(controls_.muted);
  runner_->midi_gate_enabled.store(controls_.midiGateEnabled);
  // The buffer request is clamped to 0 through 8192: -5 becomes 0 and 10000 becomes 8192.
  const std::uint64_t frames = controls_.bufferFrames < 0 ? 0 : static_cast<std::uint64_t>(controls_.bufferFrames);
  runner_->requested_buffer_frames.store(std::min<std::uint64_t>(frames, 8192), std::memory_order_release);
  // Outside solo mode, note guidance replaces the cfgNotes value set above. Solo keeps the raw
  // cfgNotes.
  engine.set_unmask_width(soloMode ? 127 : 0);
  if (!soloMode) engine.set_cfg_notes(noteGuidance_.load());
}

bool LiveSession::Update(const std::string& requestedSessionId, const std::optional<std::string>& prompt,
                         const std::optional<Controls>& newControls, std::optional<bool> newSolo,
                         std::optional<Axo7Mode> newMixMode, std::string& code, std::string& message) {
  // Every rejection comes before any state changes, so a refused update leaves the session as it
  // was.
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  const bool vortan = instrument_ == InstrumentId::Vortan;
  if (instrument_ != InstrumentId::Skiv && prompt) {
    return Fail(code, message, "unsupported_instrument_operation", "multi-prompt instruments use set_prompts");
  }
  if (vortan && newSolo) {
    return Fail(code, message, "unsupported_instrument_operation", "solo mode requires a Skiv or AXO7 session");
  }
  if (newControls) {
    // Vortan controls are passed through VortanControls, and their note guidance is forced to 0.
    controls_ = vortan ? VortanControls(*newControls) : *newControls;
    noteGuidance_.store(vortan ? 0.0f : static_cast<float>(controls_.cfgNotes));
    // ApplyControls reads solo_ before the solo block below runs. When both change in one update,
    // that block sets the unmask width and note guidance again for the new solo value.
    ApplyControls();
  }
  // A mix mode for another instrument is ignored without error.
  if (newMixMode && instrument_ == InstrumentId::Axo7) mixMode_ = *newMixMode;
  bool soloChanged = false;
  if (newSolo) {
    soloChanged = solo_.exchange(*newSolo) != *newSolo;
    runner_->engine.set_unmask_width(*newSolo ? 127 : 0);
    if (!*newSolo) runner_->engine.set_cfg_notes(noteGuidance_.load());
  }
  if (prompt) {
    SetTextPrompt(*prompt);
  } else if (instrument_ == InstrumentId::Skiv && promptKind_ == PromptKind::Text && soloChanged) {
    SetTextPrompt(promptText_);
  }
  return true;
}

void LiveSession::SetTextPrompt(const std::string& text) {
  // Leaving an audio prompt clears audio slot 0 before the text takes over.
  if (promptKind_ == PromptKind::Audio) {
    runner_->engine.set_audio_prompt_samples(0, "", nullptr, 0);
  }
  promptText_ = text;
  promptKind_ = PromptKind::Text;
  audioLabel_.clear();
  // The status stays Processing until RefreshPromptStatus sees the engine finish this text.
  promptRevision_ += 1;
  engineText_ = EngineTextPrompt();
  promptStatus_ = PromptStatus::Processing;
  runner_->engine.set_text_prompt(engineText_);
}

// Blank text becomes "silence". In solo, " rain \n" becomes "SOLO rain".
std::string LiveSession::EngineTextPrompt() const {
  const std::string trimmed = ToUTF8(TrimWhitespaceAndNewlines(promptText_));
  if (trimmed.empty()) return "silence";
  return solo_.load() ? "SOLO " + trimmed : trimmed;
}

bool LiveSession::SetTransport(const std::string& requestedSessionId, bool newPlaying, std::string& code,
                               std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  std::lock_guard<std::mutex> lock(notesMutex_);
  const bool wasPlaying = ExchangePlayingLocked(newPlaying);
  if (newPlaying) {
    lastNoteActivityMs_.store(MonotonicNowMs());
    // The activity time is refreshed on every play request, but the fade reset happens only on a
    // change from stopped.
    if (!wasPlaying) RequestResetWithFade();
  }
  return true;
}

bool LiveSession::SetNotes(const std::string& requestedSessionId, std::uint64_t sequence, const NoteSet& notes,
                           std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  std::lock_guard<std::mutex> lock(notesMutex_);
  // After the first snapshot, the sequence must strictly increase. The first one is accepted with
  // any value, including 0.
  if (hasNoteSnapshot_ && sequence <= lastNoteSequence_) {
    return Fail(code, message, "stale_note_sequence", "the note snapshot sequence is stale");
  }
  hasNoteSnapshot_ = true;
  lastNoteSequence_ = sequence;
  appNotes_ = notes;
  ApplyMergedNotesLocked();
  return true;
}

// The caller must hold notesMutex_. Only notes whose merged state differs from appliedNotes_ are
// sent. For example, if the app and a source both hold 60 and the source releases it, 60 stays on
// and no note-off is sent.
void LiveSession::ApplyMergedNotesLocked() {
  const NoteSet merged = appNotes_ | sourceNotes_ | virtualNotes_;
  bool changed = false;
  bool entered = false;
  for (int note = 0; note < 128; ++note) {
    if (merged.test(note) == appliedNotes_.test(note)) continue;
    changed = true;
    if (merged.test(note)) {
      entered = true;
      runner_->set_note_on(note);
      activeNotes_[note].store(true);
    } else {
      runner_->set_note_off(note);
      activeNotes_[note].store(false);
    }
  }
  appliedNotes_ = merged;
  if (changed) lastNoteActivityMs_.store(MonotonicNowMs());
  // Any newly entered note starts a stopped transport, with the same fade reset as SetTransport.
  if (entered && !playing_.load()) {
    const bool wasPlaying = ExchangePlayingLocked(true);
    lastNoteActivityMs_.store(MonotonicNowMs());
    if (!wasPlaying) RequestResetWithFade();
  }
}

// The playing flag is stored before the runner's pause flag. The test hook runs between the two
// stores.
bool LiveSession::ExchangePlayingLocked(bool newPlaying) {
  const bool wasPlaying = playing_.exchange(newPlaying);
  if (hooks_.betweenTransportStores != nullptr) hooks_.betweenTransportStores();
  runner_->paused.store(!newPlaying);
  return wasPlaying;
}
