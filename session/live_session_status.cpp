#include "session/live_session.h"
#include "session/live_session_internal.h"

using corvane::json::Array;
using corvane::json::Object;
using corvane::json::Value;

Object LiveSession::Status() {
  if (!running) return Object{{"session", nullptr}};
  Tick();
  if (!running || !runner) return Object{{"session", nullptr}};
  const ilvarort::core::RunnerMetrics metrics = runner->get_metrics();
  const bool healthy = !runner->failed.load() && runner->running.load() && audioEngine && audioEngine->isRunning();

  Array notes;
  for (int note = 0; note < 128; ++note) {
    if (activeNotes[note].load()) notes.emplace_back(note);
  }
  float left = 0.0f;
  float right = 0.0f;
  if (renderState) {
    left = renderState->peakLeft.exchange(0.0f);
    right = renderState->peakRight.exchange(0.0f);
  }

  Array sources;
  {
    std::lock_guard<std::mutex> lock(midiMutex);
    const std::vector<MidiSource> enumerated = EnumerateMidiSources();
    ValidateSelectedMidiSourceLocked(enumerated);
    for (const MidiSource& source : enumerated) {
      sources.emplace_back(Object{{"id", source.id}, {"name", source.name}, {"connected", true}});
    }
  }
  Value selected;
  {
    std::lock_guard<std::mutex> lock(midiMutex);
    if (!midiSelection.activeSourceId.empty()) selected = midiSelection.activeSourceId;
  }

  Object session{
      {"sessionId", sessionId},
      {"instrumentId", NamesOf(instrument).id},
      {"status", healthy ? "running" : "failed"},
      {"transport", playing.load() ? "playing" : "paused"},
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
  const char* mode = solo.load() ? "solo" : "skiv";
  if (instrument == InstrumentId::Skiv) {
    session.emplace("mode", mode);
    session.emplace("prompt", PromptJSON());
  } else {
    session.emplace("promptRevision", promptRevision);
    session.emplace("blendRevision", blendRevision);
    session.emplace("prompts", VortanPromptsJSON());
    session.emplace("weights", VortanWeightsJSON());
  }
  if (instrument == InstrumentId::Axo7) {
    session.emplace("mode", mode);
    session.emplace("mixMode", mixMode == Axo7Mode::Surface ? "surface" : "list");
    session.emplace("midiGateEnabled", controls.midiGateEnabled);
  }
  return Object{{"session", std::move(session)}};
}
