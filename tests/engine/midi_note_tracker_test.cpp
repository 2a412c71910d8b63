#include "engine/midi_note_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ilvarort::core {
namespace {

constexpr NoteState kOff = NoteState::Off;
constexpr NoteState kPending = NoteState::OnsetPending;
constexpr NoteState kHeld = NoteState::Held;
constexpr NoteState kReleased = NoteState::OnsetThenReleased;

// Drives a cell of a fresh tracker to `state` through the public operations.
void Reach(MidiNoteTracker& tracker, int note, NoteState state) {
  switch (state) {
    case NoteState::Off: break;
    case NoteState::OnsetPending: tracker.noteOn(note); break;
    case NoteState::Held:
      tracker.noteOn(note);
      tracker.evaluateAndUpdate(note);
      break;
    case NoteState::OnsetThenReleased:
      tracker.noteOn(note);
      tracker.noteOff(note);
      break;
  }
}

// Reads a cell without advancing it from Off or Held: those states report
// themselves and stay.
NoteState Peek(MidiNoteTracker& tracker, int note) { return tracker.evaluateAndUpdate(note); }

TEST(MidiNoteTracker, EveryTransitionOfTheStateTable) {
  struct Row {
    NoteState before, after_on, after_off, after_frame, reported;
  };
  const Row rows[] = {
      {kOff, kPending, kOff, kOff, kOff},
      {kPending, kPending, kReleased, kHeld, kPending},
      {kHeld, kPending, kOff, kHeld, kHeld},
      {kReleased, kPending, kReleased, kOff, kReleased},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.before));
    {
      MidiNoteTracker tracker;
      Reach(tracker, 60, row.before);
      tracker.noteOn(60);
      EXPECT_EQ(tracker.evaluateAndUpdate(60), kPending);  // on always means a new onset
    }
    {
      MidiNoteTracker tracker;
      Reach(tracker, 60, row.before);
      tracker.noteOff(60);
      MidiNoteTracker expected;
      Reach(expected, 60, row.after_off);
      EXPECT_EQ(tracker.evaluateAndUpdate(60), expected.evaluateAndUpdate(60));
      EXPECT_EQ(tracker.evaluateAndUpdate(60), expected.evaluateAndUpdate(60));
    }
    {
      MidiNoteTracker tracker;
      Reach(tracker, 60, row.before);
      EXPECT_EQ(tracker.evaluateAndUpdate(60), row.reported);
      MidiNoteTracker expected;
      Reach(expected, 60, row.after_frame);
      EXPECT_EQ(Peek(tracker, 60), Peek(expected, 60));
    }
  }
}

TEST(MidiNoteTracker, PressAndReleaseBetweenFramesGivesOneOnset) {
  MidiNoteTracker tracker;
  tracker.noteOn(60);
  tracker.noteOff(60);
  EXPECT_EQ(tracker.evaluateAndUpdate(60), kReleased);
  EXPECT_EQ(tracker.evaluateAndUpdate(60), kOff);
}

TEST(MidiNoteTracker, HeldNoteReportsItsOnsetInOneFrameOnly) {
  MidiNoteTracker tracker;
  tracker.noteOn(60);
  EXPECT_EQ(tracker.evaluateAndUpdate(60), kPending);
  EXPECT_EQ(tracker.evaluateAndUpdate(60), kHeld);
  EXPECT_EQ(tracker.evaluateAndUpdate(60), kHeld);
  tracker.noteOn(60);  // pressed again while held
  EXPECT_EQ(tracker.evaluateAndUpdate(60), kPending);
  tracker.noteOff(60);
  EXPECT_EQ(tracker.evaluateAndUpdate(60), kOff);
}

TEST(MidiNoteTracker, NotesOutsideTheCellsAreIgnored) {
  MidiNoteTracker tracker;
  tracker.noteOn(131);
  EXPECT_EQ(tracker.evaluateAndUpdate(131), kPending);
  for (int note : {132, -1, 1000, -1000}) {
    tracker.noteOn(note);
    tracker.noteOff(note);
  }
  for (int note = 0; note < MidiNoteTracker::kNoteCount; ++note) {
    EXPECT_EQ(tracker.evaluateAndUpdate(note), note == 131 ? kHeld : kOff) << note;
  }
}

// Several event threads against one frame thread: every sequence a cell
// reports must be one the state machine allows, and once the events stop the
// cells drain to off.
TEST(MidiNoteTracker, ConcurrentEventsKeepEveryCellConsistent) {
  constexpr int kNotes = 8;
  constexpr int kEventThreads = 3;
  constexpr int kRounds = 20000;
  MidiNoteTracker tracker;
  std::atomic<bool> events_done{false};
  std::atomic<int> event_threads_left{kEventThreads};

  std::vector<std::thread> threads;
  for (int t = 0; t < kEventThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int note = (round + t) % kNotes;
        tracker.noteOn(note);
        if ((round + t) % 3 != 0) tracker.noteOff(note);
      }
      for (int note = 0; note < kNotes; ++note) tracker.noteOff(note);
      if (event_threads_left.fetch_sub(1) == 1) events_done.store(true);
    });
  }

  std::vector<NoteState> last(kNotes, kOff);
  long onsets = 0;
  bool valid = true;
  auto frame = [&] {
    for (int note = 0; note < kNotes; ++note) {
      const NoteState now = tracker.evaluateAndUpdate(note);
      // Held follows only a reported onset or another held frame.
      if (now == kHeld && (last[note] == kOff || last[note] == kReleased)) valid = false;
      if (now == kPending || now == kReleased) ++onsets;
      last[note] = now;
    }
  };
  while (!events_done.load()) frame();
  for (auto& thread : threads) thread.join();
  // The last event of every note was a noteOff: at most two frames to settle.
  frame();
  frame();

  EXPECT_TRUE(valid);
  EXPECT_GT(onsets, 0);
  for (int note = 0; note < kNotes; ++note) EXPECT_EQ(tracker.evaluateAndUpdate(note), kOff) << note;
}

}  // namespace
}  // namespace ilvarort::core
