/*
 * Builds the status JSON; the session is null when nothing is running. Otherwise Tick runs first,
 * and the report then gathers runner metrics, a health flag, the held notes, the audio peaks, the
 * MIDI sources and the selection, plus fields that depend on the instrument.
 */
#include "session/live_session.h"
#include "session/live_session_internal.h"

using corvane::json::Array;
using corvane::json::Object;
using corvane::json::Value;

Object LiveSession::Status() {
  if (!running_) return Object{{"session", nullptr}};
  Tick();
  // The check runs again after Tick, because the report must reflect the state that Tick leaves
  // behind.
  if (!running_ || !runner_) return Object{{"session", nullptr}};
  const ilvarort::core::RunnerMetrics metrics = runner_->get_metrics();
  // A session is healthy only when the runner has not failed, is still running, and has an audio
  // engine that is running.
  const bool healthy = !runner_->failed.load() && runner_->running.load() && audioEngine_ && audioEngine_->isRunning();

  Array notes;
  // Lists all 128 MIDI note numbers that are currently held.
  for (int note = 0; note < 128; ++note) {
    if (activeNotes_[note].load()) notes.emplace_back(note);
  }
  float left = 0.0f;
  float right = 0.0f;
  if (renderState_) {
    // exchange resets each peak to zero, so every report gives the peak since the previous Status
    // call.
    left = renderState_->peakLeft.exchange(0.0f);
    right = renderState_->peakRight.exchange(0.0f);
  }

  Array sources;
  {
    std::lock_guard<std::mutex> lock(midiMutex_);
    const std::vector<MidiSource> enumerated = EnumerateMidiSources();
    // The selection is checked against the fresh enumeration under the same lock, so the source
    // listed below cannot disagree with it.
    ValidateSelectedMidiSourceLocked(enumerated);
    for (const MidiSource& source : enumerated) {
      sources.emplace_back(Object{{"id", source.id}, {"name", source.name}, {"connected", true}});
    }
  }
  Value selected;
  {
    std::lock_guard<std::mutex> lock(midiMutex_);
    // selected stays JSON null when no source is active.
    if (!midiSelection_.activeSourceId.empty()) selected = midiSelection_.activeSourceId;
  }

  Object session{
      {"sessionId", sessionId_},
      {"instrumentId", NamesOf(instrument_).id},
      {"status", healthy ? "running" : "failed"},
      {"transport", playing_.load() ? "playing" : "paused"},
      {"activeNotes", std::move(notes)},
      {"audioLevels", Object{{"left", left}, {"right", right}}},
      {"midiSources", std::move(sources)},
      {"selectedMidiSourceId", std::move(selected)},
      {"sampleRate", 48000},
      {"channels", 2},
      {"outputDevice", "system-default"},
      {"metrics", Object{{"transformerMs", metrics.transformerMs},
                         {"totalMs", metrics.totalMs},
                         {"bufferAvailable", metrics.bufferAvailable},
                         {"bufferCapacity", metrics.bufferCapacity},
                         {"droppedFrames", metrics.droppedFrames}}},
  };
  // Vortan reports no mode at all; AXO7 reaches the roster branch below and then adds mode,
  // mixMode and the MIDI gate.
  const char* mode = solo_.load() ? "solo" : "skiv";
  if (instrument_ == InstrumentId::Skiv) {
    session.emplace("mode", mode);
    session.emplace("prompt", PromptJSON());
  } else {
    session.emplace("promptRevision", promptRevision_);
    session.emplace("blendRevision", blendRevision_);
    session.emplace("prompts", VortanPromptsJSON());
    session.emplace("weights", VortanWeightsJSON());
  }
  if (instrument_ == InstrumentId::Axo7) {
    session.emplace("mode", mode);
    session.emplace("mixMode", mixMode_ == Axo7Mode::Surface ? "surface" : "list");
    session.emplace("midiGateEnabled", controls_.midiGateEnabled);
  }
  return Object{{"session", std::move(session)}};
}
