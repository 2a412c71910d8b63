// The FLAC encoder in converter form: interleaved 16-bit PCM pulled from an
// input callback, FLAC frames handed out in batches of packets.
#pragma once

#include <memory>
#include <vector>

#include "export/audio/stream_description.h"

class AudioConverter;

// Asked for ioPackets frames of PCM; points data at them and sets ioPackets
// to the frames supplied, 0 once the input has ended.
using AudioConverterInputProc = OSStatus (*)(AudioConverter& converter, uint32_t& ioPackets, AudioBufferList& data,
                                             AudioStreamPacketDescription** descriptions, void* userData);

class AudioConverter {
 public:
  // source: interleaved signed 16-bit PCM; destination: FLAC at the same rate
  // and channel count, its frames per packet the block size.
  static OSStatus create(const AudioStreamBasicDescription& source, const AudioStreamBasicDescription& destination,
                         std::unique_ptr<AudioConverter>& out);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // The stream header (FLAC STREAMINFO); final once the encoder has
  // handed out its last packet.
  OSStatus magicCookieSize(uint32_t& size) const;
  OSStatus magicCookie(uint32_t& ioSize, void* data) const;

  OSStatus maximumOutputPacketSize(uint32_t& size) const;

  // Up to ioPackets packets into output, one description each; sets
  // ioPackets and the buffer's byte size to what it produced.
  OSStatus fillComplexBuffer(AudioConverterInputProc input, void* userData, uint32_t& ioPackets,
                             AudioBufferList& output, AudioStreamPacketDescription* descriptions);

  OSStatus dispose();

 private:
  struct Impl;
  explicit AudioConverter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using ScopedAudioConverter = std::unique_ptr<AudioConverter>;
