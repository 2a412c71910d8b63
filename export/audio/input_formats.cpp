/*
 * Opens readers and reads their data format, failing with a named step, and holds each mode's
 * format test: isInterleavedPcm16 for files to encode, hasSupportedProviderGeometry for provider
 * audio to decode.
 */
#include "export/audio/input_formats.h"

#include <cmath>

#include "export/audio/status.h"

ScopedAudioReader openAudioFile(const FileURL& url, const char* demuxers, const char* step) {
  ScopedAudioReader file;
  checkStatus(AudioReader::open(url, demuxers, file), step);
  return file;
}

AudioStreamBasicDescription fileDataFormat(const AudioReader& file) {
  AudioStreamBasicDescription format;
  uint32_t size = 0;
  checkStatus(file.getFileDataFormat(size, format), "Reading the audio format");
  // Any other size means the description was not wholly filled, so it is refused before a field is
  // read.
  if (size != sizeof(AudioStreamBasicDescription)) {
    fail("Audio format metadata has an unexpected size");
  }
  return format;
}

bool isInterleavedPcm16(const AudioStreamBasicDescription& format) {
  constexpr uint32_t kRequired = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
  const uint32_t channels = format.mChannelsPerFrame;
  return format.mFormatID == kAudioFormatLinearPCM && format.mBitsPerChannel == 16 &&
         (format.mFormatFlags & kRequired) == kRequired &&
         (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) == 0 && (channels == 1 || channels == 2) &&
         format.mFramesPerPacket == 1 && format.mBytesPerFrame == 2 * channels &&
         format.mBytesPerPacket == format.mBytesPerFrame && format.mSampleRate > 0;
}

bool hasSupportedProviderGeometry(const AudioStreamBasicDescription& format) {
  const bool codec = format.mFormatID == kAudioFormatMPEGLayer3 || format.mFormatID == kAudioFormatLinearPCM;
  const bool channels = format.mChannelsPerFrame == 1 || format.mChannelsPerFrame == 2;
  return codec && channels && std::isfinite(format.mSampleRate) && format.mSampleRate >= 8000 &&
         format.mSampleRate <= 192000;
}
