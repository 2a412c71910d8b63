// Plain types that the live session keeps and the helper's field and roster
// readers fill. Header only; nothing here depends on the engine or the platform.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

enum class InstrumentId : std::int32_t {
  Skiv = 0,
  Vortan = 1,
  Axo7 = 2,
};

// The AXO7 mix mode ("mixMode": "list", "surface").
enum class Axo7Mode : std::int32_t {
  List = 0,
  Surface = 1,
};

enum class PromptKind : std::int32_t {
  Text = 0,
  Audio = 1,
};

// Readiness of the Skiv prompt and of every roster entry
// (wire "processing", "ready", "error").
enum class PromptStatus : std::int32_t {
  Processing = 0,
  Ready = 1,
  Error = 2,
};

// The eleven sampling and output controls, in wire order, with the defaults
// of a new record.
struct Controls {
  double temperature = 1.1;
  std::int32_t topK = 50;
  double cfgVesmer = 1.6;
  double cfgNotes = 2.4;
  double cfgDrums = 4.0;
  bool drumless = false;
  bool autoStrumEnabled = true;
  double volumeDb = 0.0;
  bool muted = false;
  bool midiGateEnabled = false;
  std::int32_t bufferFrames = 4096;
};

// The form in which a Vortan session stores and applies its controls: the
// request's sampling and output values, the guidance weights fixed.
inline Controls VortanControls(const Controls& controls) {
  Controls vortan = controls;
  vortan.cfgVesmer = 5.0;
  vortan.cfgNotes = 0.0;
  vortan.cfgDrums = 4.0;
  vortan.autoStrumEnabled = false;
  vortan.midiGateEnabled = false;
  return vortan;
}

// One entry of a Vortan or AXO7 prompt roster; entry i uses engine prompt
// slot i and weight i.
struct VortanPrompt {
  std::string id;
  PromptKind kind = PromptKind::Text;
  std::string text;
  std::string label;
  std::string expectedKey;  // the text the entry's engine slot must report before it is ready
  PromptStatus status = PromptStatus::Processing;
};

// Bit n stands for MIDI note n (0 to 127).
using NoteSet = std::bitset<128>;

// The MIDI layer's endpoint handle (CoreMIDI's MIDIEndpointRef is a 32-bit
// object reference); 0 is no endpoint.
using MidiEndpointRef = std::uint32_t;

struct MidiSource {
  std::string id;  // canonical non-zero signed 32-bit decimal, e.g. "-202"
  std::string name;
  MidiEndpointRef endpoint = 0;
};

struct MidiSourceSelection {
  std::string requestedSourceId;  // empty when none is selected
  std::string activeSourceId;     // empty when none is connected
  MidiEndpointRef activeEndpoint = 0;
};

// The identity of a file the parent approved, checked before and after the
// file is read. Times are in nanoseconds.
struct AudioPromptIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtimeNs = 0;
  std::uint64_t ctimeNs = 0;
};
