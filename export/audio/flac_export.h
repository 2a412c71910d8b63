// Encoding PCM into a FLAC file packet batch by packet batch.
#pragma once

#include <functional>

#include "export/audio/audio_converter.h"
#include "export/audio/audio_file.h"
#include "export/audio/audio_reader.h"

// What the converter's input callback reads from.
struct ConverterInputState {
  AudioReader* file = nullptr;
  uint32_t channels = 0;
  uint32_t bytesPerFrame = 0;
  std::vector<uint8_t> buffer;  // only ever grows
  bool inputEnded = false;
};

OSStatus supplyConverterInput(AudioConverter& converter, uint32_t& packetCount, AudioBufferList& data,
                              AudioStreamPacketDescription** packetDescriptions, void* state);

// Moves the converter's magic cookie, when it has one, to the file.
void copyMagicCookie(const AudioConverter& converter, AudioFile& file);

inline constexpr uint32_t kFlacBatchPackets = 32;

// fill: asks for up to ioPackets packets, reports the packets and bytes it
// produced. write: writes ioPackets packets starting at the given packet,
// reports how many it accepted.
using FlacFill = std::function<OSStatus(uint32_t& ioPackets, uint32_t& bytes)>;
using FlacWrite = std::function<OSStatus(int64_t startingPacket, uint32_t bytes, uint32_t& ioPackets)>;

// The batch loop: returns the packets written; fails when the converter
// stalls three fills in a row before its input has ended, or writes nothing.
int64_t pumpFlacPackets(const FlacFill& fill, const std::function<bool()>& inputEnded, const FlacWrite& write);

void writeFlacAudio(AudioReader& input, const AudioStreamBasicDescription& inputFormat,
                    const AudioStreamBasicDescription& destination, const FileURL& outputURL);
