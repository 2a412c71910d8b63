/*
 * Keeps one atomic state per note so that events from any thread and the once-per-frame read
 * agree. noteOn marks OnsetPending; noteOff ends a Held note or turns a pending onset into
 * OnsetThenReleased. evaluateAndUpdate returns the state, then moves OnsetPending to Held and
 * OnsetThenReleased to Off.
 */
#include "engine/midi_note_tracker.h"

namespace ilvarort::core {

namespace {

// Notes 0 to 131 are tracked; other notes are ignored.
bool IsTrackedNote(int note) { return note >= 0 && note < MidiNoteTracker::kNoteCount; }

}  // namespace

MidiNoteTracker::MidiNoteTracker() {
  for (auto& cell : cells_) cell.store(NoteState::Off, std::memory_order_relaxed);
}

void MidiNoteTracker::noteOn(int note) {
  if (!IsTrackedNote(note)) return;
  cells_[note].store(NoteState::OnsetPending, std::memory_order_relaxed);
}

void MidiNoteTracker::noteOff(int note) {
  if (!IsTrackedNote(note)) return;
  std::atomic<NoteState>& cell = cells_[note];
  NoteState current = cell.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so a concurrent noteOn or frame
  // update is never overwritten with a stale result.
  for (;;) {
    NoteState next;
    if (current == NoteState::Held) {
      next = NoteState::Off;
    } else if (current == NoteState::OnsetPending) {
      next = NoteState::OnsetThenReleased;
    } else {
      // Off and OnsetThenReleased are left unchanged.
      return;
    }
    if (cell.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

// Unlike noteOn and noteOff, this does not check the index.
NoteState MidiNoteTracker::evaluateAndUpdate(int note) {
  std::atomic<NoteState>& cell = cells_[note];
  NoteState current = cell.load(std::memory_order_relaxed);
  for (;;) {
    NoteState next;
    if (current == NoteState::OnsetPending) {
      next = NoteState::Held;
    } else if (current == NoteState::OnsetThenReleased) {
      next = NoteState::Off;
    } else {
      return current;
    }
    if (cell.compare_exchange_weak(current, next, std::memory_order_relaxed)) return current;
  }
}

}  // namespace ilvarort::core
