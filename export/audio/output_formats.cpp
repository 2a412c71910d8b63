/*
 * Maps an output format word to its file type, data format and codec flags, and builds the partial
 * destination description for a conversion from the input's description.
 */
#include "export/audio/output_formats.h"

#include <array>
#include <utility>

std::optional<OutputFormat> findOutputFormat(std::string_view word) {
  // A linear search over six entries; m4r shares the M4A file type.
  static constexpr std::array<std::pair<std::string_view, OutputFormat>, 6> kFormats{{
      {"aac", {kAudioFileADTSType, kAudioFormatMPEG4AAC, true, false}},
      {"m4a", {kAudioFileM4AType, kAudioFormatMPEG4AAC, true, false}},
      {"m4r", {kAudioFileM4AType, kAudioFormatMPEG4AAC, true, false}},
      {"mp4", {kAudioFileMPEG4Type, kAudioFormatMPEG4AAC, true, false}},
      {"aiff", {kAudioFileAIFFType, kAudioFormatLinearPCM, false, false}},
      {"flac", {kAudioFileFLACType, kAudioFormatFLAC, false, true}},
  }};
  for (const auto& [name, format] : kFormats) {
    if (name == word) {
      return format;
    }
  }
  return std::nullopt;
}

AudioStreamBasicDescription destinationFormat(const OutputFormat& format, const AudioStreamBasicDescription& input) {
  AudioStreamBasicDescription out;
  out.mSampleRate = input.mSampleRate;
  out.mChannelsPerFrame = input.mChannelsPerFrame;
  out.mFormatID = format.formatID;
  // AIFF gets big-endian signed 16-bit packed samples; the frame size is copied from the input, so
  // a 16-bit stereo input gives 4 bytes per frame and per packet.
  if (format.formatID == kAudioFormatLinearPCM) {
    out.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsBigEndian | kAudioFormatFlagIsPacked;
    out.mBitsPerChannel = 16;
    out.mFramesPerPacket = 1;
    out.mBytesPerFrame = input.mBytesPerFrame;
    out.mBytesPerPacket = input.mBytesPerFrame;
  } else if (format.isFLAC) {
    out.mFormatFlags = kAppleLosslessFormatFlag_16BitSourceData;
  }
  return out;
}
