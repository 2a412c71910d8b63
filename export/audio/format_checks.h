// Checks on stream descriptions that the readers, writers and encoders share.
#pragma once

#include <cmath>

#include "export/audio/stream_description.h"

// Interleaved signed 16-bit linear PCM with at least one channel, two
// bytes per sample (byte order not examined).
inline bool isSignedInterleavedPcm16(const AudioStreamBasicDescription& format) {
  return format.mFormatID == kAudioFormatLinearPCM && format.mBitsPerChannel == 16 &&
         (format.mFormatFlags & kAudioFormatFlagIsSignedInteger) != 0 &&
         (format.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved)) == 0 &&
         format.mChannelsPerFrame >= 1 && format.mBytesPerFrame == 2 * format.mChannelsPerFrame;
}

// A whole number of hertz from 1 to highest: what FFmpeg's encoders take.
inline bool isWholeSampleRate(double rate, double highest) {
  return std::isfinite(rate) && rate >= 1 && rate <= highest && std::floor(rate) == rate;
}

inline constexpr double kHighestSampleRate = 1e6;
inline constexpr double kHighestFlacSampleRate = 655350;
inline constexpr uint32_t kMostChannels = 8;
