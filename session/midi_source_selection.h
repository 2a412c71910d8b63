// How the session's MIDI source selection changes when a source is found,
// connected or chosen. Free functions, so they work without a session.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "session/types.h"

// The first source whose id equals id byte for byte; null when none does.
const MidiSource* FindMidiSourceById(std::span<const MidiSource> sources, std::string_view id);

// The outcome of connecting the requested source during a rescan: on success
// the source becomes active, on failure nothing is active. The requested id
// is never touched. connectStatus is the connect call's status, 0 (noErr)
// for success; returns whether it is success.
bool CommitMidiSourceConnection(const MidiSource& source, std::int32_t connectStatus, MidiSourceSelection& selection);

// The outcome of the parent choosing a source: on success it is requested
// and active; on failure the selection stays exactly as it was.
bool CommitExplicitMidiSourceSelection(const MidiSource& source, std::int32_t connectStatus,
                                       MidiSourceSelection& selection);
