#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace ilvarort::core {

// One byte per note; the values are what the conditioning maps to tokens.
enum class NoteState : std::uint8_t {
  Off = 0,
  OnsetPending = 1,       // pressed since the last frame
  Held = 2,               // sounding, onset already reported
  OnsetThenReleased = 3,  // pressed and released since the last frame
};

// Turns note-on/off events from any thread into one state per note and frame,
// so that a note pressed and released between two frames still gives one
// onset. Lock-free: each cell is its own state machine, so relaxed order is
// enough.
class MidiNoteTracker {
 public:
  static constexpr int kNoteCount = 132;

  MidiNoteTracker();
  MidiNoteTracker(const MidiNoteTracker&) = delete;
  MidiNoteTracker& operator=(const MidiNoteTracker&) = delete;

  void noteOn(int note);
  void noteOff(int note);
  // Returns this frame's state of the note and advances its cell. The caller
  // passes notes 0 to 127 only.
  NoteState evaluateAndUpdate(int note);

 private:
  std::array<std::atomic<NoteState>, kNoteCount> cells_;
};

}  // namespace ilvarort::core
