// The CoreAudio-shaped records the audio output hands its render block,
// and the format and source node the session builds its output from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace corvane::audio {

using OSStatus = std::int32_t;

struct AudioBuffer {
  std::uint32_t mNumberChannels = 0;
  std::uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// At most two buffers: the output is stereo, one buffer per channel.
struct AudioBufferList {
  static constexpr std::uint32_t kMaxBuffers = 2;
  std::uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[kMaxBuffers];
};

struct AudioTimeStamp {
  double mSampleTime = 0;  // frames of the stream rendered before this call
};

// Runs on JACK's process thread: it must not lock, allocate or wait.
using AVAudioSourceNodeRenderBlock = std::function<OSStatus(bool* isSilence, const AudioTimeStamp* timestamp,
                                                            std::uint32_t frameCount, AudioBufferList* outputData)>;

// The standard format: non-interleaved 32-bit float.
struct AVAudioFormat {
  double sampleRate = 0;
  std::uint32_t channelCount = 0;

  // Nothing for a rate that is not positive and finite or a channel count
  // other than 1 or 2.
  static std::optional<AVAudioFormat> InitStandardFormat(double sampleRate, std::uint32_t channels);
};

class AVAudioSourceNode {
 public:
  AVAudioSourceNode(const AVAudioFormat& format, AVAudioSourceNodeRenderBlock renderBlock)
      : format_(format), renderBlock_(std::move(renderBlock)) {}

  const AVAudioFormat& format() const { return format_; }
  const AVAudioSourceNodeRenderBlock& renderBlock() const { return renderBlock_; }

 private:
  AVAudioFormat format_;
  AVAudioSourceNodeRenderBlock renderBlock_;
};

}  // namespace corvane::audio
