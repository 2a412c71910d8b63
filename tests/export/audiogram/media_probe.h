#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace audiogram_test {

struct VideoFacts {
  int trackCount = 0;
  std::string codec;
  int profile = -1;
  int width = 0;
  int height = 0;
  int64_t frameCount = 0;  // decoded frames
  double framesPerSecond = 0;
};

struct AudioFacts {
  int trackCount = 0;
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  int64_t sampleCount = 0;     // decoded samples per channel
  double durationSeconds = 0;  // the track's duration as the container gives it
};

struct MediaFacts {
  VideoFacts video;
  AudioFacts audio;
};

// Reads the file back with FFmpeg, decoding every packet.
MediaFacts probeMedia(const std::string& path);

// One decoded frame converted to RGB, three bytes a pixel, and its luma plane.
struct DecodedFrame {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
  std::vector<uint8_t> luma;
  void pixel(int x, int y, int rgbOut[3]) const;
  int lumaAt(int x, int y) const { return luma[static_cast<size_t>(y) * width + x]; }
};
bool decodeVideoFrame(const std::string& path, int64_t frameIndex, DecodedFrame* frame);

// Copies the file's streams into a new MP4, the audio stream `audioCopies` times.
bool remuxWithAudioCopies(const std::string& from, const std::string& to, int audioCopies);

}  // namespace audiogram_test
