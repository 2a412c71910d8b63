// The checks that need no files: the line reader, the field, decimal and
// roster readers, the capability list, and the session's and runner's rules
// that work without a session. Each check's failure text is its condition.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sample_ring_buffer.h"
#include "platform/json/json.h"
#include "service/capabilities.h"
#include "service/decimal_parsers.h"
#include "service/field_readers.h"
#include "service/line_reader.h"
#include "service/protocol_test_checks.h"
#include "service/roster_readers.h"
#include "session/midi_source_selection.h"
#include "session/prompt_completion.h"
#include "session/retained_audio_prompts.h"
#include "session/types.h"

namespace json = corvane::json;
using ilvarort::core::SampleRingBuffer;

namespace {

// The MIDI connect statuses the selection functions are given.
constexpr std::int32_t noErr = 0;

// Yields an empty object when the text fails to parse or is not an object, so a broken fixture
// shows up as a failing reader check rather than a crash.
json::Object ObjectFromText(std::string_view text) {
  std::optional<json::Value> value = json::Parse(text);
  if (!value || !value->IsObject()) return {};
  return std::move(*value->AsObject());
}

// Uses positional aggregate initialisation, so the parameter order must follow the member
// declaration order of VortanPrompt.
VortanPrompt Entry(std::string id, PromptKind kind, std::string text, std::string label, std::string expectedKey,
                   PromptStatus status) {
  return VortanPrompt{std::move(id), kind, std::move(text), std::move(label), std::move(expectedKey), status};
}

// Treats a null result from a lookup as a mismatch, so it can be given FindMidiSourceById's result
// directly.
bool SourceIs(const MidiSource* source, std::string_view name, MidiEndpointRef endpoint) {
  return source != nullptr && source->name == name && source->endpoint == endpoint;
}

// Compares all three selection fields at once, so each check also catches a field changed by
// mistake.
bool SelectionIs(const MidiSourceSelection& selection, std::string_view requested, std::string_view active,
                 MidiEndpointRef endpoint) {
  return selection.requestedSourceId == requested && selection.activeSourceId == active &&
         selection.activeEndpoint == endpoint;
}

// Exact float comparison holds here because the values are small whole numbers copied through the
// ring unchanged.
bool SamplesEqual(const float (&a)[4], const float (&b)[4]) {
  for (int i = 0; i < 4; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Confirms a read that was expected to fail left its zero-initialised output untouched.
bool AllZero(const float (&samples)[4]) {
  for (float sample : samples) {
    if (sample != 0.0f) return false;
  }
  return true;
}

// Used for normalised weights, whose float division need not reproduce 0.2 or 0.6 exactly.
bool Near(double value, double expected, double tolerance) { return std::fabs(value - expected) <= tolerance; }

// Skips non-string elements, and the capability list may hold other entries in any order.
bool Contains(const json::Array& strings, std::string_view wanted) {
  for (const json::Value& value : strings) {
    if (const std::string* text = value.AsString(); text != nullptr && *text == wanted) return true;
  }
  return false;
}

// A pipe given only "partial", with no line terminator, must make ReadLine give up at its 10 ms
// deadline with Error instead of waiting or returning a Line.
void CheckLineReader(ProtocolTestRecord& record) {
  int deadlinePipe[2] = {-1, -1};
  // Records whether the pipe opened, so a failed pipe2 makes the final check fail rather than
  // being skipped.
  const bool deadlinePipeReady = ::pipe2(deadlinePipe, O_CLOEXEC) == 0;
  bool partialWritten = false;
  // Starts at Line rather than Error so the check cannot pass unless ReadLine actually ran and
  // returned Error.
  ReadResult deadlineResult = ReadResult::Line;
  if (deadlinePipeReady) {
    // Seven bytes with no newline; a short write also makes the check fail.
    partialWritten = ::write(deadlinePipe[1], "partial", 7) == 7;
    std::string line;
    deadlineResult = ReadLine(deadlinePipe[0], kMaxLineBytes, line, false, std::chrono::milliseconds(10));
    ::close(deadlinePipe[0]);
    ::close(deadlinePipe[1]);
  }
  PROTOCOL_TEST_CHECK(record, deadlinePipeReady && partialWritten && deadlineResult == ReadResult::Error);
}

// Returns the controls read in full, which the Vortan check reuses.
Controls CheckControls(ProtocolTestRecord& record, std::string& error) {
  // Sets every control key, so it can be read with true; the one- and two-key objects below are
  // read with false.
  const json::Object controlObject = ObjectFromText(
      R"({"autoStrumEnabled": true, "bufferFrames": 2048, "cfgDrums": 4.0, "cfgVesmer": 1.6, "cfgNotes": 2.4,)"
      R"( "drumless": false, "midiGateEnabled": false, "muted": false, "temperature": 1.1, "topK": 50,)"
      R"( "volumeDb": 0.0})");
  Controls controls;
  Controls boundaryControls;

  error.clear();
  PROTOCOL_TEST_CHECK(record, ParseControls(controlObject, true, controls, error));
  // The default bufferFrames of 4096 is checked on a fresh Controls, separately from the 2048 in
  // the object.
  PROTOCOL_TEST_CHECK(record, controls.autoStrumEnabled && controls.cfgNotes == 2.4 && !controls.midiGateEnabled &&
                                  Controls{}.bufferFrames == 4096);

  // Both ranges are inclusive: temperature 0 to 3 and topK 1 to 1024. Each object pairs one end of
  // one range with the opposite end of the other.
  const json::Object lowestSampling = ObjectFromText(R"({"temperature": 0.0, "topK": 1024})");
  const json::Object highestSampling = ObjectFromText(R"({"temperature": 3.0, "topK": 1})");
  // Each out-of-range object sits one step past a bound: 0.01 below or above for temperature, and
  // 1 below or above for topK.
  const json::Object temperatureBelowRange = ObjectFromText(R"({"temperature": -0.01})");
  const json::Object temperatureAboveRange = ObjectFromText(R"({"temperature": 3.01})");
  const json::Object topKBelowRange = ObjectFromText(R"({"topK": 0})");
  const json::Object topKAboveRange = ObjectFromText(R"({"topK": 1025})");
  // error is cleared before each call so a message from an earlier failure cannot remain.
  error.clear();
  PROTOCOL_TEST_CHECK(record, ParseControls(lowestSampling, false, boundaryControls, error) &&
                                  boundaryControls.temperature == 0.0 && boundaryControls.topK == 1024);
  error.clear();
  PROTOCOL_TEST_CHECK(record, ParseControls(highestSampling, false, boundaryControls, error) &&
                                  boundaryControls.temperature == 3.0 && boundaryControls.topK == 1);
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ParseControls(temperatureBelowRange, false, boundaryControls, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ParseControls(temperatureAboveRange, false, boundaryControls, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ParseControls(topKBelowRange, false, boundaryControls, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ParseControls(topKAboveRange, false, boundaryControls, error));
  // Returned so CheckVortanControls can compare VortanControls against values known to parse.
  return controls;
}

// A canonical decimal has no sign, no leading zero except "0" itself, no trailing characters, and
// must fit in 64 bits.
void CheckDecimals(ProtocolTestRecord& record) {
  std::uint64_t decimal = 0;
  PROTOCOL_TEST_CHECK(record, ParseCanonicalUnsignedDecimal("0", decimal) && decimal == 0);
  // The uint64 maximum is accepted, and the next value, 18446744073709551616, is rejected as
  // overflow.
  PROTOCOL_TEST_CHECK(
      record, ParseCanonicalUnsignedDecimal("18446744073709551615", decimal) && decimal == 18446744073709551615u);
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalUnsignedDecimal("", decimal));
  // "00" and "01" are rejected, so each value has only one spelling.
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalUnsignedDecimal("00", decimal));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalUnsignedDecimal("01", decimal));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalUnsignedDecimal("+1", decimal));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalUnsignedDecimal("-1", decimal));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalUnsignedDecimal("18446744073709551616", decimal));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalUnsignedDecimal("1x", decimal));

  // MIDI source ids are canonical signed 32-bit values, accepting both ends of the int32 range.
  PROTOCOL_TEST_CHECK(record, ParseCanonicalMidiSourceId("1"));
  PROTOCOL_TEST_CHECK(record, ParseCanonicalMidiSourceId("2147483647"));
  PROTOCOL_TEST_CHECK(record, ParseCanonicalMidiSourceId("-2147483648"));
  // Zero is never a valid id, and "-0" is rejected too, both as zero and as a non-canonical
  // spelling.
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalMidiSourceId("0"));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalMidiSourceId("-0"));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalMidiSourceId("01"));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalMidiSourceId("+1"));
  // One past each int32 bound is rejected: 2147483648 and -2147483649.
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalMidiSourceId("2147483648"));
  PROTOCOL_TEST_CHECK(record, !ParseCanonicalMidiSourceId("-2147483649"));
}

// Commit functions change the selection only when given a connect status of noErr. Any other
// status, here -1, must return false and leave every field as it was.
void CheckMidiSourceSelection(ProtocolTestRecord& record) {
  // Ids are decimal strings, one of them negative, matching the canonical MIDI source id form.
  const std::vector<MidiSource> midiSources = {{"101", "First", 1}, {"-202", "Second", 2}};
  // Starts on the second source so the explicit commit to the first is visible in every field.
  MidiSourceSelection midiSelection{"-202", "-202", 2};

  PROTOCOL_TEST_CHECK(record, SourceIs(FindMidiSourceById(midiSources, "-202"), "Second", 2));
  PROTOCOL_TEST_CHECK(record, FindMidiSourceById(midiSources, "303") == nullptr);
  // A failed explicit commit keeps both the requested and the active source of the earlier
  // selection.
  PROTOCOL_TEST_CHECK(record, !CommitExplicitMidiSourceSelection(midiSources[0], -1, midiSelection) &&
                                  SelectionIs(midiSelection, "-202", "-202", 2));
  // A successful explicit commit sets requested and active to the source id and records its
  // endpoint.
  PROTOCOL_TEST_CHECK(record, CommitExplicitMidiSourceSelection(midiSources[0], noErr, midiSelection) &&
                                  SelectionIs(midiSelection, "101", "101", 1));
  // The active source is cleared by hand while the requested one is kept, so the connection commit
  // below starts from that state.
  midiSelection.activeSourceId.clear();
  midiSelection.activeEndpoint = 0;
  PROTOCOL_TEST_CHECK(record, SelectionIs(midiSelection, "101", "", 0));
  // A failed connection leaves the requested id in place with no active source.
  PROTOCOL_TEST_CHECK(record, !CommitMidiSourceConnection(midiSources[0], -1, midiSelection) &&
                                  SelectionIs(midiSelection, "101", "", 0));
  // A successful connection restores the active id and endpoint from the source.
  PROTOCOL_TEST_CHECK(record, CommitMidiSourceConnection(midiSources[0], noErr, midiSelection) &&
                                  SelectionIs(midiSelection, "101", "101", 1));
  // After the connection checks, all three fields are reset by hand, and the next check confirms
  // they read empty.
  midiSelection.activeSourceId.clear();
  midiSelection.activeEndpoint = 0;
  midiSelection.requestedSourceId.clear();
  PROTOCOL_TEST_CHECK(record, SelectionIs(midiSelection, "", "", 0));
}

// Two rings are read in lockstep like a left and right channel pair. A read with a third argument
// of 0 must fail even on the ring that holds data, and it must neither consume samples nor touch
// the output. A read with 4 must succeed once both rings hold four samples.
void CheckPairedRings(ProtocolTestRecord& record) {
  SampleRingBuffer pairedLeft;
  SampleRingBuffer pairedRight;
  // 2048 leaves room well beyond the four samples written.
  pairedLeft.set_capacity(2048);
  pairedRight.set_capacity(2048);
  const float pairedInput[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  float pairedOutputLeft[4] = {};
  float pairedOutputRight[4] = {};

  const bool leftWritten = pairedLeft.write(pairedInput, 4);
  // Left holds four samples yet must still refuse this read, and available() must stay at 4
  // afterwards.
  const bool leftReadWithoutLimit = pairedLeft.read_up_to(pairedOutputLeft, 4, 0);
  // Right is empty here, so its read must fail too.
  const bool rightReadWithoutLimit = pairedRight.read_up_to(pairedOutputRight, 4, 0);
  PROTOCOL_TEST_CHECK(record, leftWritten && !leftReadWithoutLimit && !rightReadWithoutLimit &&
                                  pairedLeft.available() == 4 && pairedRight.available() == 0 &&
                                  AllZero(pairedOutputLeft) && AllZero(pairedOutputRight));

  // Right is filled only now, so both rings hold the same four samples before the lockstep read.
  const bool rightWritten = pairedRight.write(pairedInput, 4);
  // A third argument of 4 lets each read take all four samples and drain its ring to zero.
  const bool leftRead = pairedLeft.read_up_to(pairedOutputLeft, 4, 4);
  const bool rightRead = pairedRight.read_up_to(pairedOutputRight, 4, 4);
  PROTOCOL_TEST_CHECK(record, rightWritten && leftRead && rightRead && SamplesEqual(pairedOutputLeft, pairedInput) &&
                                  SamplesEqual(pairedOutputRight, pairedInput) && pairedLeft.available() == 0 &&
                                  pairedRight.available() == 0);
}

// The four field readers each take the object and the key and write to an out-parameter. The
// variables start at values the expected result differs from, so a success that writes nothing is
// caught.
void CheckNoteSequenceModeAndTransport(ProtocolTestRecord& record, std::string& error) {
  // Includes 0 and 127 as well as 60, so both ends of the accepted note range are checked.
  const json::Object notesObject = ObjectFromText(R"({"notes": [0, 60, 127]})");
  const json::Object repeatedNotesObject = ObjectFromText(R"({"notes": [60, 60]})");
  // 9007199254740991 is the largest integer a double represents exactly, and it is accepted. One
  // more, in the next fixture, is rejected.
  const json::Object largestSequenceObject = ObjectFromText(R"({"sequence": 9007199254740991})");
  const json::Object oversizedSequenceObject = ObjectFromText(R"({"sequence": 9007199254740992})");
  const json::Object soloModeObject = ObjectFromText(R"({"mode": "solo"})");
  const json::Object pausedTransportObject = ObjectFromText(R"({"transport": "paused"})");
  NoteSet notes;
  std::uint64_t sequence = 0;
  bool solo = false;
  // Starts true so reading "paused" must visibly set it to false.
  bool playing = true;

  error.clear();
  // The note set is checked by size and membership, so all three distinct notes must be stored.
  PROTOCOL_TEST_CHECK(record, ReadNotes(notesObject, "notes", notes, error) && notes.count() == 3 && notes.test(60));
  error.clear();
  // A note listed twice is rejected rather than collapsed into one.
  PROTOCOL_TEST_CHECK(record, !ReadNotes(repeatedNotesObject, "notes", notes, error));
  error.clear();
  PROTOCOL_TEST_CHECK(
      record, ReadSequence(largestSequenceObject, "sequence", sequence, error) && sequence == 9007199254740991u);
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadSequence(oversizedSequenceObject, "sequence", sequence, error));
  error.clear();
  // solo starts false, so the check also shows that "solo" sets the flag.
  PROTOCOL_TEST_CHECK(record, ReadMode(soloModeObject, "mode", solo, error) && solo);
  error.clear();
  PROTOCOL_TEST_CHECK(record, ReadTransport(pausedTransportObject, "transport", playing, error) && !playing);
}

void CheckPromptCompletion(ProtocolTestRecord& record) {
  // With the first argument true, a completion counts as current only when the second and third
  // revision strings match.
  PROTOCOL_TEST_CHECK(record, !IsCurrentPromptCompletion(true, "revision-2", "revision-1"));
  PROTOCOL_TEST_CHECK(record, IsCurrentPromptCompletion(true, "revision-2", "revision-2"));
}

// The instrument reader accepts only skiv, vortan and axo7, the AXO7 mix-mode reader accepts
// "surface" but not "solo", and revisions must be positive.
void CheckInstrumentModeAndRevision(ProtocolTestRecord& record, std::string& error) {
  const json::Object skivObject = ObjectFromText(R"({"instrumentId": "skiv"})");
  const json::Object vortanObject = ObjectFromText(R"({"instrumentId": "vortan"})");
  const json::Object axo7Object = ObjectFromText(R"({"instrumentId": "axo7"})");
  const json::Object otherInstrumentObject = ObjectFromText(R"({"instrumentId": "other"})");
  const json::Object surfaceModeObject = ObjectFromText(R"({"mixMode": "surface"})");
  const json::Object soloMixModeObject = ObjectFromText(R"({"mixMode": "solo"})");
  const json::Object firstRevisionObject = ObjectFromText(R"({"revision": 1})");
  const json::Object zeroRevisionObject = ObjectFromText(R"({"revision": 0})");
  InstrumentId instrument = InstrumentId::Skiv;
  Axo7Mode mixMode = Axo7Mode::List;
  std::uint64_t revision = 0;

  error.clear();
  PROTOCOL_TEST_CHECK(
      record, ReadInstrumentId(skivObject, "instrumentId", instrument, error) && instrument == InstrumentId::Skiv);
  error.clear();
  PROTOCOL_TEST_CHECK(
      record, ReadInstrumentId(vortanObject, "instrumentId", instrument, error) && instrument == InstrumentId::Vortan);
  error.clear();
  PROTOCOL_TEST_CHECK(
      record, ReadInstrumentId(axo7Object, "instrumentId", instrument, error) && instrument == InstrumentId::Axo7);
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadInstrumentId(otherInstrumentObject, "instrumentId", instrument, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record,
                      ReadAxo7Mode(surfaceModeObject, "mixMode", mixMode, error) && mixMode == Axo7Mode::Surface);
  error.clear();
  // "solo" is rejected for mixMode even though the mode reader accepts it.
  PROTOCOL_TEST_CHECK(record, !ReadAxo7Mode(soloMixModeObject, "mixMode", mixMode, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record, ReadPositiveRevision(firstRevisionObject, "revision", revision, error) && revision == 1);
  error.clear();
  // Zero is rejected, so the smallest revision accepted is 1.
  PROTOCOL_TEST_CHECK(record, !ReadPositiveRevision(zeroRevisionObject, "revision", revision, error));
}

// Groups 10 to 12: the roster readers, the retained AXO7 audio prompts and
// the roster and weight limits, which share the roster fixtures.
void CheckRosters(ProtocolTestRecord& record, std::string& error) {
  // Weights are listed as c, a, b with 0.2, 0.2 and 0.6, summing to 1. They come back in roster
  // order a, b, c as 0.2, 0.6 and 0.2.
  const json::Object threePromptRoster = ObjectFromText(
      R"({"prompts": [{"id": "a", "kind": "text", "text": "  strings  "}, {"id": "b", "kind": "text", "text": "drums"},)"
      R"( {"id": "c", "kind": "text", "text": "bass"}],)"
      R"( "weights": [{"id": "c", "weight": 0.2}, {"id": "a", "weight": 0.2}, {"id": "b", "weight": 0.6}]})");
  const json::Object duplicateIdRoster = ObjectFromText(
      R"({"prompts": [{"id": "same", "kind": "text", "text": "one"}, {"id": "same", "kind": "text", "text": "two"}]})");
  const json::Object audioRoster = ObjectFromText(
      R"({"prompts": [{"id": "audio", "kind": "audio"}, {"id": "text", "kind": "text", "text": "piano"}]})");
  const json::Object laterAudioRoster = ObjectFromText(
      R"({"prompts": [{"id": "text", "kind": "text", "text": "piano"}, {"id": "audio", "kind": "audio"}]})");
  const json::Object audioOnlyRoster = ObjectFromText(R"({"prompts": [{"id": "audio", "kind": "audio"}]})");
  const json::Object axo7AudioRoster = ObjectFromText(
      R"({"prompts": [{"id": "text", "kind": "text", "text": "piano"}, {"id": "audio-one", "kind": "audio"},)"
      R"( {"id": "audio-two", "kind": "audio"}]})");
  std::vector<VortanPrompt> vortanPrompts;
  std::vector<float> vortanWeights;

  error.clear();
  // The padded "  strings  " must come back trimmed as "strings".
  PROTOCOL_TEST_CHECK(record, ReadVortanPrompts(threePromptRoster, "prompts", false, vortanPrompts, error) &&
                                  vortanPrompts.size() == 3 && vortanPrompts[0].text == "strings");
  error.clear();
  PROTOCOL_TEST_CHECK(record, ReadVortanWeights(threePromptRoster, "weights", vortanPrompts, vortanWeights, error) &&
                                  vortanWeights.size() == 3 && Near(vortanWeights[0], 0.2, 0.0001) &&
                                  Near(vortanWeights[1], 0.6, 0.0001) && Near(vortanWeights[2], 0.2, 0.0001));
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadVortanPrompts(duplicateIdRoster, "prompts", false, vortanPrompts, error));
  error.clear();
  // audioRoster is rejected without allowAudio and accepted with it, with the audio prompt kept at
  // index 0.
  PROTOCOL_TEST_CHECK(record, !ReadVortanPrompts(audioRoster, "prompts", false, vortanPrompts, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record, ReadVortanPrompts(audioRoster, "prompts", true, vortanPrompts, error) &&
                                  vortanPrompts.size() == 2 && vortanPrompts[0].kind == PromptKind::Audio);
  error.clear();
  // With allowAudio, Vortan still rejects an audio prompt at any index but 0.
  PROTOCOL_TEST_CHECK(record, !ReadVortanPrompts(laterAudioRoster, "prompts", true, vortanPrompts, error));
  error.clear();
  // A Vortan roster with no text prompt fails even though the audio prompt is first.
  PROTOCOL_TEST_CHECK(record, !ReadVortanPrompts(audioOnlyRoster, "prompts", true, vortanPrompts, error));
  error.clear();
  // AXO7 accepts two audio prompts after a text prompt when allowAudio is set, and rejects them
  // when it is not.
  PROTOCOL_TEST_CHECK(record, ReadAxo7Prompts(axo7AudioRoster, "prompts", true, vortanPrompts, error) &&
                                  vortanPrompts.size() == 3 && vortanPrompts[1].kind == PromptKind::Audio &&
                                  vortanPrompts[2].kind == PromptKind::Audio);
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadAxo7Prompts(axo7AudioRoster, "prompts", false, vortanPrompts, error));

  // The current roster as a session would hold it: a ready text prompt and a ready audio prompt
  // with its label and key.
  const std::vector<VortanPrompt> retainedAudioCurrent = {
      Entry("text", PromptKind::Text, "piano", "", "piano", PromptStatus::Ready),
      Entry("audio", PromptKind::Audio, "", "clip.wav", "audio-key", PromptStatus::Ready),
  };
  // The incoming roster names the existing audio id with no label or key. The copy must fill both
  // in from the current entry with the same id.
  std::vector<VortanPrompt> movedAudioRoster = {
      Entry("audio", PromptKind::Audio, "", "", "", PromptStatus::Processing)};
  // An audio id the current roster lacks must fail with code "audio_prompt_not_loaded".
  std::vector<VortanPrompt> unapprovedAudioRoster = {
      Entry("new-audio", PromptKind::Audio, "", "", "", PromptStatus::Processing)};
  // Keeps only the text prompt, so the audio prompt is dropped from the roster.
  std::vector<VortanPrompt> clearedAudioRoster = {retainedAudioCurrent[0]};
  std::string code;
  std::string message;

  code.clear();
  message.clear();
  PROTOCOL_TEST_CHECK(
      record,
      CopyRetainedAxo7AudioPrompts(retainedAudioCurrent, movedAudioRoster, std::nullopt, false, code, message) &&
          movedAudioRoster[0].label == "clip.wav" && movedAudioRoster[0].expectedKey == "audio-key");
  code.clear();
  message.clear();
  PROTOCOL_TEST_CHECK(record, !CopyRetainedAxo7AudioPrompts(retainedAudioCurrent, unapprovedAudioRoster, std::nullopt,
                                                            false, code, message) &&
                                  code == "audio_prompt_not_loaded");
  code.clear();
  message.clear();
  // The dropped audio prompt's id "audio" is passed with true, and the call must succeed.
  PROTOCOL_TEST_CHECK(
      record, CopyRetainedAxo7AudioPrompts(retainedAudioCurrent, clearedAudioRoster, "audio", true, code, message));

  // Seven valid text prompts, one more than the six allowed.
  const json::Object sevenPromptRoster = ObjectFromText(
      R"({"prompts": [{"id": "1", "kind": "text", "text": "one"}, {"id": "2", "kind": "text", "text": "two"},)"
      R"( {"id": "3", "kind": "text", "text": "three"}, {"id": "4", "kind": "text", "text": "four"},)"
      R"( {"id": "5", "kind": "text", "text": "five"}, {"id": "6", "kind": "text", "text": "six"},)"
      R"( {"id": "7", "kind": "text", "text": "seven"}]})");
  // The entry count matches the roster, but "a" appears twice, so the uniqueness rule must reject
  // it.
  const json::Object duplicateWeightIds = ObjectFromText(
      R"({"weights": [{"id": "a", "weight": 0.5}, {"id": "a", "weight": 0.3}, {"id": "c", "weight": 0.2}]})");
  // Two entries against a three-prompt roster fail the one-entry-per-prompt count.
  const json::Object missingWeight =
      ObjectFromText(R"({"weights": [{"id": "a", "weight": 0.5}, {"id": "b", "weight": 0.5}]})");
  // Every weight is in range, but the sum is zero, so normalisation has nothing to scale by.
  const json::Object zeroWeights = ObjectFromText(
      R"({"weights": [{"id": "a", "weight": 0.0}, {"id": "b", "weight": 0.0}, {"id": "c", "weight": 0.0}]})");

  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadVortanPrompts(sevenPromptRoster, "prompts", false, vortanPrompts, error));
  // Not a check: the roster a, b, c against which the weights are read.
  error.clear();
  // A failed read can leave vortanPrompts partial. The AXO7 read without allowAudio cleared it and
  // kept only the text prompt, and the seven-prompt read failed before clearing. The weight checks
  // need the full a, b, c roster back.
  ReadVortanPrompts(threePromptRoster, "prompts", false, vortanPrompts, error);
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadVortanWeights(duplicateWeightIds, "weights", vortanPrompts, vortanWeights, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadVortanWeights(missingWeight, "weights", vortanPrompts, vortanWeights, error));
  error.clear();
  PROTOCOL_TEST_CHECK(record, !ReadVortanWeights(zeroWeights, "weights", vortanPrompts, vortanWeights, error));
}

void CheckVortanControls(ProtocolTestRecord& record, const Controls& controls) {
  // The input has autoStrumEnabled true, cfgVesmer 1.6 and cfgNotes 2.4. The result must keep
  // temperature and topK but override these to false, 5.0 and 0.0.
  const Controls vortanControls = VortanControls(controls);
  PROTOCOL_TEST_CHECK(record, vortanControls.temperature == controls.temperature &&
                                  vortanControls.topK == controls.topK && vortanControls.cfgVesmer == 5.0 &&
                                  vortanControls.cfgNotes == 0.0 && vortanControls.cfgDrums == 4.0 &&
                                  !vortanControls.autoStrumEnabled);
}

void CheckCapabilities(ProtocolTestRecord& record) {
  const json::Array capabilities = HelperCapabilities();
  // Only these three entries are required; any others in the list are ignored.
  PROTOCOL_TEST_CHECK(record, Contains(capabilities, "multi-prompt-blend") && Contains(capabilities, "axo7-session") &&
                                  Contains(capabilities, "bounded-prefill"));
}

}  // namespace

// Runs every check in order against the one record. CheckControls must run before
// CheckVortanControls because it supplies the parsed controls.
void RunProtocolTestMemoryChecks(ProtocolTestRecord& record) {
  // One error buffer is shared by all the checks, and each check clears it before every reader
  // call.
  std::string error;
  CheckLineReader(record);
  const Controls controls = CheckControls(record, error);
  CheckDecimals(record);
  CheckMidiSourceSelection(record);
  CheckPairedRings(record);
  CheckNoteSequenceModeAndTransport(record, error);
  CheckPromptCompletion(record);
  CheckInstrumentModeAndRevision(record, error);
  CheckRosters(record, error);
  CheckVortanControls(record, controls);
  CheckCapabilities(record);
}
