// Converts a stereo stream rendered at its own rate to the rate JACK runs
// at, with libsamplerate. The stream is rendered in chunks as the converter
// asks for input; nothing here allocates once it is open.
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane::audio {

class StreamRateConverter {
 public:
  static constexpr std::uint32_t kMaxFrames = 8192;  // per pull
  static constexpr std::uint32_t kChunkFrames = 256;

  // Renders `frames` frames of the stream into two channel buffers.
  using RenderChunk = std::function<void(std::uint32_t frames, float* left, float* right)>;

  StreamRateConverter() = default;
  ~StreamRateConverter();
  StreamRateConverter(const StreamRateConverter&) = delete;
  StreamRateConverter& operator=(const StreamRateConverter&) = delete;

  bool Open(double streamRate, double outputRate, RenderChunk render, std::string* error);
  // Fills `frames` output frames; more than kMaxFrames gives silence.
  void Pull(std::uint32_t frames, float* left, float* right);

 private:
  static long FeedConverter(void* arg, float** data);

  SRC_STATE* state_ = nullptr;
  double ratio_ = 1;
  RenderChunk render_;
  std::vector<float> chunkLeft_, chunkRight_, chunkInterleaved_, output_;
};

}  // namespace corvane::audio
