#include <algorithm>

#include "platform/core/strings.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/transport_seam.h"

TransportSeam gBetweenTransportStores = nullptr;

void LiveSession::ApplyControls() {
  auto& engine = runner->engine;
  const bool soloMode = solo.load();
  engine.set_temperature(static_cast<float>(controls.temperature));
  engine.set_top_k(controls.topK);
  engine.set_cfg_vesmer(static_cast<float>(controls.cfgVesmer));
  engine.set_cfg_notes(static_cast<float>(controls.cfgNotes));
  engine.set_cfg_drums(static_cast<float>(controls.cfgDrums));
  engine.set_drumless(controls.drumless);
  engine.set_onset_mode(controls.autoStrumEnabled ? 0 : 1);
  runner->volume_db.store(static_cast<float>(controls.volumeDb));
  runner->muted.store(controls.muted);
  runner->midi_gate_enabled.store(controls.midiGateEnabled);
  const std::uint64_t frames = controls.bufferFrames < 0 ? 0 : static_cast<std::uint64_t>(controls.bufferFrames);
  runner->requested_buffer_frames.store(std::min<std::uint64_t>(frames, 8192), std::memory_order_release);
  engine.set_unmask_width(soloMode ? 127 : 0);
  if (!soloMode) engine.set_cfg_notes(noteGuidance.load());
}

bool LiveSession::Update(const std::string& requestedSessionId, const std::optional<std::string>& prompt,
                         const std::optional<Controls>& newControls, std::optional<bool> newSolo,
                         std::optional<Axo7Mode> newMixMode, std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  const bool vortan = instrument == InstrumentId::Vortan;
  if (instrument != InstrumentId::Skiv && prompt) {
    return Fail(code, message, "unsupported_instrument_operation", "multi-prompt instruments use set_prompts");
  }
  if (vortan && newSolo) {
    return Fail(code, message, "unsupported_instrument_operation", "solo mode requires a Skiv or AXO7 session");
  }
  if (newControls) {
    controls = vortan ? VortanControls(*newControls) : *newControls;
    noteGuidance.store(vortan ? 0.0f : static_cast<float>(controls.cfgNotes));
    ApplyControls();
  }
  if (newMixMode && instrument == InstrumentId::Axo7) mixMode = *newMixMode;
  bool soloChanged = false;
  if (newSolo) {
    soloChanged = solo.exchange(*newSolo) != *newSolo;
    runner->engine.set_unmask_width(*newSolo ? 127 : 0);
    if (!*newSolo) runner->engine.set_cfg_notes(noteGuidance.load());
  }
  if (prompt) {
    SetTextPrompt(*prompt);
  } else if (instrument == InstrumentId::Skiv && promptKind == PromptKind::Text && soloChanged) {
    SetTextPrompt(promptText);
  }
  return true;
}

void LiveSession::SetTextPrompt(const std::string& text) {
  if (promptKind == PromptKind::Audio) {
    runner->engine.set_audio_prompt_samples(0, "", nullptr, 0);
  }
  promptText = text;
  promptKind = PromptKind::Text;
  audioLabel.clear();
  promptRevision += 1;
  engineText = EngineTextPrompt();
  promptStatus = PromptStatus::Processing;
  runner->engine.set_text_prompt(engineText);
}

std::string LiveSession::EngineTextPrompt() const {
  const std::string trimmed = ToUTF8(TrimWhitespaceAndNewlines(promptText));
  if (trimmed.empty()) return "silence";
  return solo.load() ? "SOLO " + trimmed : trimmed;
}

bool LiveSession::SetTransport(const std::string& requestedSessionId, bool newPlaying, std::string& code,
                               std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  std::lock_guard<std::mutex> lock(notesMutex);
  const bool wasPlaying = ExchangePlayingLocked(newPlaying);
  if (newPlaying) {
    lastNoteActivityMs.store(MonotonicNowMs());
    if (!wasPlaying) RequestResetWithFade();
  }
  return true;
}

bool LiveSession::SetNotes(const std::string& requestedSessionId, std::uint64_t sequence, const NoteSet& notes,
                           std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  std::lock_guard<std::mutex> lock(notesMutex);
  if (hasNoteSnapshot && sequence <= lastNoteSequence) {
    return Fail(code, message, "stale_note_sequence", "the note snapshot sequence is stale");
  }
  hasNoteSnapshot = true;
  lastNoteSequence = sequence;
  appNotes = notes;
  ApplyMergedNotesLocked();
  return true;
}

void LiveSession::ApplyMergedNotesLocked() {
  const NoteSet merged = appNotes | sourceNotes | virtualNotes;
  bool changed = false;
  bool entered = false;
  for (int note = 0; note < 128; ++note) {
    if (merged.test(note) == appliedNotes.test(note)) continue;
    changed = true;
    if (merged.test(note)) {
      entered = true;
      runner->set_note_on(note);
      activeNotes[note].store(true);
    } else {
      runner->set_note_off(note);
      activeNotes[note].store(false);
    }
  }
  appliedNotes = merged;
  if (changed) lastNoteActivityMs.store(MonotonicNowMs());
  if (entered && !playing.load()) {
    const bool wasPlaying = ExchangePlayingLocked(true);
    lastNoteActivityMs.store(MonotonicNowMs());
    if (!wasPlaying) RequestResetWithFade();
  }
}

bool LiveSession::ExchangePlayingLocked(bool newPlaying) {
  const bool wasPlaying = playing.exchange(newPlaying);
  if (gBetweenTransportStores != nullptr) gBetweenTransportStores();
  runner->paused.store(!newPlaying);
  return wasPlaying;
}
