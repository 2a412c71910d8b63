/*
 * Pure updates of a MidiSourceSelection. The rescan commit clears the active source when the
 * connect fails, while the explicit commit leaves the selection untouched.
 */
#include "session/midi_source_selection.h"

namespace {

// A connect status of zero is the only success.
constexpr std::int32_t kNoErr = 0;

}  // namespace

// The returned pointer points into the caller's storage and is valid only while that storage is.
const MidiSource* FindMidiSourceById(std::span<const MidiSource> sources, std::string_view id) {
  for (const MidiSource& source : sources) {
    if (source.id == id) return &source;
  }
  return nullptr;
}

bool CommitMidiSourceConnection(const MidiSource& source, std::int32_t connectStatus, MidiSourceSelection& selection) {
  if (connectStatus != kNoErr) {
    selection.activeSourceId.clear();
    selection.activeEndpoint = 0;
    return false;
  }
  selection.activeSourceId = source.id;
  selection.activeEndpoint = source.endpoint;
  return true;
}

bool CommitExplicitMidiSourceSelection(const MidiSource& source, std::int32_t connectStatus,
                                       MidiSourceSelection& selection) {
  if (connectStatus != kNoErr) return false;
  selection.requestedSourceId = source.id;
  selection.activeSourceId = source.id;
  selection.activeEndpoint = source.endpoint;
  return true;
}
