// MIDI 1.0 bytes to Universal MIDI Packet words, and the event list walk.
#include <cstddef>

#include "platform/midi/midi.h"

namespace corvane::midi {

const MIDIEventPacket* MIDIEventPacketNext(const MIDIEventPacket* packet) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(packet);
  const std::size_t wordsOffset = offsetof(MIDIEventPacket, words);
  return reinterpret_cast<const MIDIEventPacket*>(bytes + wordsOffset + packet->wordCount * sizeof(std::uint32_t));
}

bool ChannelVoiceWordFromBytes(const std::uint8_t* bytes, std::size_t size, std::uint32_t* outWord) {
  if (size == 0) return false;
  const std::uint8_t status = bytes[0];
  if (status < 0x80 || status >= 0xF0) return false;  // data byte or system message
  const std::uint8_t kind = status & 0xF0;
  // Program change and channel pressure carry one data byte, the rest two.
  const std::size_t expected = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
  if (size != expected) return false;
  if ((bytes[1] & 0x80) != 0 || (expected == 3 && (bytes[2] & 0x80) != 0)) return false;
  const std::uint32_t data1 = bytes[1];
  const std::uint32_t data2 = expected == 3 ? bytes[2] : 0u;
  *outWord = (0x2u << 28) | (std::uint32_t{status} << 16) | (data1 << 8) | data2;
  return true;
}

}  // namespace corvane::midi
