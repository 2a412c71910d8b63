// The main loop's upkeep between requests: MIDI rescans, prompt status and
// the solo auto-pause.
#include <mutex>

#include "session/live_session.h"
#include "session/live_session_internal.h"

void LiveSession::Tick() {
  if (!running_ || !runner_) return;
  if (midiRescanRequested_.exchange(false)) {
    std::lock_guard<std::mutex> midiLock(midiMutex_);
    ValidateSelectedMidiSourceLocked(EnumerateMidiSources());
    if (midiSetupChanged_.exchange(false)) {
      std::lock_guard<std::mutex> notesLock(notesMutex_);
      virtualNotes_.reset();
      ApplyMergedNotesLocked();
    }
  }
  if (instrument_ == InstrumentId::Skiv) {
    RefreshPromptStatus();
  } else {
    RefreshVortanPromptStatus(true);
  }
  if (instrument_ == InstrumentId::Skiv && solo_.load() && playing_.load()) {
    // Decided and done under notesMutex, so a note that enters meanwhile
    // either comes first and keeps playback or comes after and restarts it.
    std::lock_guard<std::mutex> lock(notesMutex_);
    bool anyHeld = false;
    for (const auto& flag : activeNotes_) anyHeld = anyHeld || flag.load();
    if (playing_.load() && !anyHeld && MonotonicNowMs() - lastNoteActivityMs_.load() >= 30000) {
      ExchangePlayingLocked(false);
    }
  }
}
