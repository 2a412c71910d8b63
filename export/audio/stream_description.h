// The audio data descriptions the program passes around, in the platform's
// layout: a 40-byte stream description, buffer lists and packet descriptions.
#pragma once

#include <cstdint>

#include "export/audio/os_status.h"

// A double followed by eight 32-bit fields, 8 + 32 = 40 bytes with no padding, in the platform's
// field order.
struct AudioStreamBasicDescription {
  double mSampleRate = 0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
  uint32_t mReserved = 0;
};
// Guards that layout against an added or reordered field.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// mData points at interleaved samples for mNumberChannels channels; mDataByteSize is the byte
// count the buffer holds.
struct AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// One buffer is all the program uses: its audio is always interleaved.
struct AudioBufferList {
  uint32_t mNumberBuffers = 0;
  // A fixed array of one, so mNumberBuffers is 1 for every list built here.
  AudioBuffer mBuffers[1];
};

// Locates one compressed packet in a data buffer by byte offset and size, with its frame count
// when packets differ.
struct AudioStreamPacketDescription {
  int64_t mStartOffset = 0;
  uint32_t mVariableFramesInPacket = 0;
  uint32_t mDataByteSize = 0;
};

// Data format IDs are four-character codes packed most significant byte first.
constexpr uint32_t kAudioFormatLinearPCM = static_cast<uint32_t>(fourCharCode("lpcm"));
constexpr uint32_t kAudioFormatMPEG4AAC = static_cast<uint32_t>(fourCharCode("aac "));
constexpr uint32_t kAudioFormatFLAC = static_cast<uint32_t>(fourCharCode("flac"));
constexpr uint32_t kAudioFormatMPEGLayer3 = static_cast<uint32_t>(fourCharCode(".mp3"));

// Flag bits combine by OR in mFormatFlags.
constexpr uint32_t kAudioFormatFlagIsFloat = 1u << 0;
constexpr uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr uint32_t kAudioFormatFlagIsPacked = 1u << 3;
constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
// Shares the value 1 with kAudioFormatFlagIsFloat; which one it means depends on mFormatID, and it
// is set only for FLAC.
constexpr uint32_t kAppleLosslessFormatFlag_16BitSourceData = 1;

// Packed, interleaved, signed 16-bit linear PCM in the machine's byte order.
constexpr AudioStreamBasicDescription interleavedPcm16Format(double sampleRate, uint32_t channels) {
  // Fields not set below stay zero from their defaults.
  AudioStreamBasicDescription format;
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  format.mBitsPerChannel = 16;
  format.mChannelsPerFrame = channels;
  format.mFramesPerPacket = 1;
  // Two bytes per sample times the channels, e.g. 4 for stereo; with one frame per packet, packet
  // and frame sizes are equal.
  format.mBytesPerFrame = 2 * channels;
  format.mBytesPerPacket = 2 * channels;
  return format;
}

using AudioFileTypeID = uint32_t;
// File type IDs; FLAC's type has the same code as the FLAC data format ID.
constexpr AudioFileTypeID kAudioFileADTSType = static_cast<uint32_t>(fourCharCode("adts"));
constexpr AudioFileTypeID kAudioFileM4AType = static_cast<uint32_t>(fourCharCode("m4af"));
constexpr AudioFileTypeID kAudioFileMPEG4Type = static_cast<uint32_t>(fourCharCode("mp4f"));
constexpr AudioFileTypeID kAudioFileAIFFType = static_cast<uint32_t>(fourCharCode("AIFF"));
constexpr AudioFileTypeID kAudioFileFLACType = static_cast<uint32_t>(fourCharCode("flac"));
constexpr AudioFileTypeID kAudioFileWAVEType = static_cast<uint32_t>(fourCharCode("WAVE"));
