/*
 * Connects the live session to CoreMIDI and turns MIDI 1.0 note traffic into the session's note
 * sets. StartMidi creates a client, an input port for a chosen hardware source and a virtual
 * input, and each of the two routes events into its own note set. CoreMIDI notifications only
 * raise flags asking for a rescan. ValidateSelectedMidiSourceLocked re-checks the chosen source
 * against a fresh list of sources, and SetMidiSource changes the choice on request. Every note
 * change goes through ApplyMergedNotesLocked under notesMutex_.
 */
#include <algorithm>
#include <string>

#include "platform/core/strings.h"
#include "session/live_session.h"
#include "session/live_session_internal.h"
#include "session/midi_source_selection.h"

using namespace corvane::midi;

namespace {

// A failed creation leaves the object as none (0) and names what was not made.
bool MidiObjectCreated(OSStatus status, MIDIObjectRef& object, const char* what, std::string& code,
                       std::string& message) {
  // On failure the handle is reset to 0, so the session never keeps a value from a failed call.
  if (status == noErr) return true;
  object = 0;
  return Fail(code, message, "midi_unavailable",
              std::string("CoreMIDI could not create the Corvane instrument ") + what);
}

}  // namespace

bool LiveSession::StartMidi(std::string& code, std::string& message) {
  midiStopping_.store(false);
  midiSetupChanged_.store(false);
  const std::string clientName = std::string("Corvane ") + NamesOf(instrument_).word;
  // Every notification asks for a rescan. Only setup changes and removed objects also set
  // midiSetupChanged_.
  const auto notify = [this](const MIDINotification& notification) {
    if (notification.messageID == kMIDIMsgSetupChanged || notification.messageID == kMIDIMsgObjectRemoved) {
      midiSetupChanged_.store(true);
    }
    midiRescanRequested_.store(true);
  };
  if (!MidiObjectCreated(MIDIClientCreateWithBlock(clientName, notify, &midiClient_), midiClient_, "client", code,
                         message)) {
    return false;
  }
  const auto onSource = [this](const MIDIEventList* list) { HandleMidiEvents(list, false); };
  if (!MidiObjectCreated(MIDIInputPortCreateWithProtocol(midiClient_, clientName + " In", kMIDIProtocol_1_0,
                                                         &midiInputPort_, onSource),
                         midiInputPort_, "input port", code, message)) {
    return false;
  }
  const auto onVirtual = [this](const MIDIEventList* list) { HandleMidiEvents(list, true); };
  if (!MidiObjectCreated(MIDIDestinationCreateWithProtocol(midiClient_, clientName + " Input", kMIDIProtocol_1_0,
                                                           &midiVirtualInput_, onVirtual),
                         midiVirtualInput_, "virtual input", code, message)) {
    return false;
  }
  // A rescan is requested once all three objects exist.
  midiRescanRequested_.store(true);
  return true;
}

void LiveSession::HandleMidiEvents(const MIDIEventList* list, bool fromVirtualInput) {
  // Events that arrive while MIDI is stopping are dropped.
  if (list == nullptr || midiStopping_.load()) return;
  NoteSet& target = fromVirtualInput ? virtualNotes_ : sourceNotes_;
  const MIDIEventPacket* packet = &list->packet[0];
  for (std::uint32_t p = 0; p < list->numPackets; ++p, packet = MIDIEventPacketNext(packet)) {
    // Only the first 64 words of a packet are read.
    const std::uint32_t count = std::min<std::uint32_t>(packet->wordCount, 64);
    for (std::uint32_t w = 0; w < count; ++w) {
      const std::uint32_t word = packet->words[w];
      // Only Universal MIDI Packet type 2, MIDI 1.0 channel voice, is handled. For example,
      // 0x20903C64 gives status 0x90, note 60 and velocity 100, which is a note-on for 60. The
      // channel nibble is ignored.
      if ((word >> 28) != 2) continue;
      const std::uint32_t status = (word >> 16) & 0xF0;
      const int data1 = static_cast<int>((word >> 8) & 0x7F);
      const std::uint32_t data2 = word & 0x7F;
      // Controller 120 (All Sound Off) and controller 123 (All Notes Off) clear every note of this
      // input only; the other inputs keep theirs.
      if (status == 0xB0 && (data1 == 120 || data1 == 123)) {
        std::lock_guard<std::mutex> lock(notesMutex_);
        target.reset();
        if (runner_) ApplyMergedNotesLocked();
        continue;
      }
      // A note-on with velocity 0 counts as a note-off.
      const bool noteOn = status == 0x90 && data2 != 0;
      const bool noteOff = status == 0x80 || (status == 0x90 && data2 == 0);
      if (!noteOn && !noteOff) continue;
      if (midiStopping_.load() || !runner_) continue;
      // The lock is taken for each word, so a long packet does not hold notesMutex_ throughout.
      std::lock_guard<std::mutex> lock(notesMutex_);
      target.set(data1, noteOn);
      ApplyMergedNotesLocked();
    }
  }
}

std::vector<MidiSource> LiveSession::EnumerateMidiSources() {
  std::vector<MidiSource> sources;
  const ItemCount count = MIDIGetNumberOfSources();
  for (ItemCount index = 0; index < count; ++index) {
    const MIDIEndpointRef endpoint = MIDIGetSource(index);
    // An endpoint is skipped when it is null or has no readable nonzero unique ID. The ID, in
    // decimal, becomes the source's id.
    if (endpoint == 0) continue;
    std::int32_t uniqueId = 0;
    if (MIDIObjectGetIntegerProperty(endpoint, kMIDIPropertyUniqueID, &uniqueId) != noErr || uniqueId == 0) {
      continue;
    }
    std::string name;
    // The display name is tried first, then the plain name, then the fixed "MIDI Input".
    if (MIDIObjectGetStringProperty(endpoint, kMIDIPropertyDisplayName, &name) != noErr &&
        MIDIObjectGetStringProperty(endpoint, kMIDIPropertyName, &name) != noErr) {
      name = "MIDI Input";
    }
    sources.push_back(MidiSource{std::to_string(uniqueId), ToUTF8(name), endpoint});
  }
  return sources;
}

void LiveSession::ValidateSelectedMidiSourceLocked(const std::vector<MidiSource>& sources) {
  if (midiSelection_.requestedSourceId.empty()) {
    midiSelection_.activeSourceId.clear();
    midiSelection_.activeEndpoint = 0;
    return;
  }
  const MidiSource* source = FindMidiSourceById(sources, midiSelection_.requestedSourceId);
  // A connection is kept only if the requested id still maps to the same endpoint. Otherwise the
  // old endpoint is disconnected and its held notes are released before any reconnection.
  if (midiSelection_.activeEndpoint != 0) {
    if (source != nullptr && source->endpoint == midiSelection_.activeEndpoint) return;
    MIDIPortDisconnectSource(midiInputPort_, midiSelection_.activeEndpoint);
    midiSelection_.activeSourceId.clear();
    midiSelection_.activeEndpoint = 0;
    std::lock_guard<std::mutex> lock(notesMutex_);
    sourceNotes_.reset();
    if (runner_) ApplyMergedNotesLocked();
  }
  midiSelection_.activeSourceId.clear();
  midiSelection_.activeEndpoint = 0;
  // A source that is absent for now leaves the selection without an active endpoint, but its
  // requested id is kept for a later rescan.
  if (source == nullptr) return;
  const OSStatus status = MIDIPortConnectSource(midiInputPort_, source->endpoint);
  CommitMidiSourceConnection(*source, status, midiSelection_);
}

bool LiveSession::SetMidiSource(const std::string& requestedSessionId, const std::optional<std::string>& sourceId,
                                std::string& code, std::string& message) {
  if (!RequireHealthySession(requestedSessionId, code, message)) return false;
  std::lock_guard<std::mutex> midiLock(midiMutex_);
  const std::vector<MidiSource> sources = EnumerateMidiSources();
  const auto clearSourceNotes = [this] {
    std::lock_guard<std::mutex> lock(notesMutex_);
    sourceNotes_.reset();
    ApplyMergedNotesLocked();
  };
  // A missing id clears the whole selection, including the requested id, and releases the source's
  // notes.
  if (!sourceId) {
    if (midiSelection_.activeEndpoint != 0) {
      MIDIPortDisconnectSource(midiInputPort_, midiSelection_.activeEndpoint);
    }
    clearSourceNotes();
    midiSelection_ = MidiSourceSelection{};
    return true;
  }
  const MidiSource* source = FindMidiSourceById(sources, *sourceId);
  if (source == nullptr) {
    return Fail(code, message, "midi_source_unavailable", "the selected MIDI source is not connected");
  }
  // Asking for the source that is already fully active changes nothing.
  if (source->endpoint == midiSelection_.activeEndpoint && source->id == midiSelection_.activeSourceId &&
      source->id == midiSelection_.requestedSourceId) {
    return true;
  }
  // The new source is connected before the old one is disconnected, so a failed connection leaves
  // the previous source working.
  if (MIDIPortConnectSource(midiInputPort_, source->endpoint) != noErr) {
    return Fail(code, message, "midi_source_unavailable", "the selected MIDI source could not be connected");
  }
  const MIDIEndpointRef previous = midiSelection_.activeEndpoint;
  // If the old source cannot be disconnected, the new connection is undone and the previous state
  // remains.
  if (previous != 0 && previous != source->endpoint && MIDIPortDisconnectSource(midiInputPort_, previous) != noErr) {
    MIDIPortDisconnectSource(midiInputPort_, source->endpoint);
    return Fail(code, message, "midi_source_unavailable", "the previous MIDI source could not be disconnected");
  }
  clearSourceNotes();
  CommitExplicitMidiSourceSelection(*source, noErr, midiSelection_);
  return true;
}
