// Which data formats each mode accepts, including the ones no WAV file can
// carry (non-interleaved data).
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "export/audio/input_formats.h"

namespace {

// Builds interleaved PCM16 at a given channel count, 44100 Hz unless a rate is given.
AudioStreamBasicDescription pcm16(uint32_t channels, double rate = 44100) {
  return interleavedPcm16Format(rate, channels);
}

// Accepts only interleaved PCM16 with one or two channels; each refused variant differs from a
// valid format in one field or flag.
TEST(EncoderInput, OnlyMonoOrStereoInterleavedPcm16) {
  EXPECT_TRUE(isInterleavedPcm16(pcm16(1)));
  EXPECT_TRUE(isInterleavedPcm16(pcm16(2, 8000)));
  AudioStreamBasicDescription bigEndian = pcm16(2);
  bigEndian.mFormatFlags |= kAudioFormatFlagIsBigEndian;  // not examined
  // Setting the big-endian flag alone does not get a format refused.
  EXPECT_TRUE(isInterleavedPcm16(bigEndian));

  // Each refused format carries a label, so a failing EXPECT names the case.
  std::vector<std::pair<const char*, AudioStreamBasicDescription>> refused;
  auto nonInterleaved = pcm16(2);
  nonInterleaved.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  // Non-interleaved with per-channel sizes: 2 bytes per frame and per packet for 16-bit samples.
  nonInterleaved.mBytesPerFrame = nonInterleaved.mBytesPerPacket = 2;
  refused.emplace_back("non-interleaved, per-channel sizes", nonInterleaved);
  auto nonInterleavedFrameSizes = pcm16(2);
  nonInterleavedFrameSizes.mFormatFlags |= kAudioFormatFlagIsNonInterleaved;
  // The flag alone, with the interleaved stereo sizes of 4 bytes kept.
  refused.emplace_back("non-interleaved flag alone", nonInterleavedFrameSizes);
  auto unsignedSamples = pcm16(2);
  // Replacing the flags drops the signed-integer flag, leaving unsigned samples.
  unsignedSamples.mFormatFlags = kAudioFormatFlagIsPacked;
  refused.emplace_back("unsigned", unsignedSamples);
  auto unpacked = pcm16(2);
  // Replacing the flags drops the packed flag.
  unpacked.mFormatFlags = kAudioFormatFlagIsSignedInteger;
  refused.emplace_back("not packed", unpacked);
  auto bits24 = pcm16(2);
  bits24.mBitsPerChannel = 24;
  // 24-bit stereo with consistent sizes: 3 bytes × 2 channels = 6 bytes per frame.
  bits24.mBytesPerFrame = bits24.mBytesPerPacket = 6;
  refused.emplace_back("24-bit", bits24);
  refused.emplace_back("three channels", pcm16(3));
  refused.emplace_back("no channels", pcm16(0));
  auto framesPerPacket = pcm16(2);
  framesPerPacket.mFramesPerPacket = 2;
  refused.emplace_back("two frames per packet", framesPerPacket);
  auto packetSize = pcm16(2);
  // 8 bytes per packet against 4 per frame, while frames per packet stays 1.
  packetSize.mBytesPerPacket = 8;
  refused.emplace_back("packet size unlike the frame size", packetSize);
  refused.emplace_back("no sample rate", pcm16(2, 0));
  auto mp3 = pcm16(2);
  mp3.mFormatID = kAudioFormatMPEGLayer3;
  refused.emplace_back("MP3", mp3);
  for (const auto& [name, format] : refused) {
    EXPECT_FALSE(isInterleavedPcm16(format)) << name;
  }
}

// Provider audio may be MP3 or PCM, mono or stereo, at 8000 to 192000 Hz with both ends included.
TEST(ProviderGeometry, Mp3OrPcmMonoOrStereoFrom8000To192000Hz) {
  AudioStreamBasicDescription mp3;
  mp3.mFormatID = kAudioFormatMPEGLayer3;
  mp3.mChannelsPerFrame = 2;
  mp3.mSampleRate = 44100;
  EXPECT_TRUE(hasSupportedProviderGeometry(mp3));
  EXPECT_TRUE(hasSupportedProviderGeometry(pcm16(1, 8000)));
  EXPECT_TRUE(hasSupportedProviderGeometry(pcm16(2, 192000)));

  EXPECT_FALSE(hasSupportedProviderGeometry(pcm16(2, 7999)));
  EXPECT_FALSE(hasSupportedProviderGeometry(pcm16(2, 192001)));
  // NaN fails every comparison, so it cannot pass the range check; infinity lies above the upper
  // bound.
  EXPECT_FALSE(hasSupportedProviderGeometry(pcm16(2, std::numeric_limits<double>::quiet_NaN())));
  EXPECT_FALSE(hasSupportedProviderGeometry(pcm16(2, std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(hasSupportedProviderGeometry(pcm16(3)));
  EXPECT_FALSE(hasSupportedProviderGeometry(pcm16(0)));
  AudioStreamBasicDescription aac = mp3;
  aac.mFormatID = kAudioFormatMPEG4AAC;
  // AAC is refused as a provider format even with a valid rate and channel count.
  EXPECT_FALSE(hasSupportedProviderGeometry(aac));
}

}  // namespace
