#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "export/audiogram/json_readers.h"

namespace audiogram {

// The validated manifest. Copies share the JSON objects, which the drawing
// reads again with the same readers.
struct RenderManifest {
  std::string sourceWavePath;
  std::string outputPath;
  std::string brandPath;
  std::shared_ptr<const Json> fontPaths;
  std::string title;
  std::string subtitle;
  std::string badgeLabel;
  int64_t width = 0;
  int64_t height = 0;
  int64_t framesPerSecond = 0;
  int64_t totalFrames = 0;
  int64_t videoBitRate = 0;
  int64_t audioSampleRate = 0;
  int64_t audioBitRate = 0;
  int64_t sourceSampleRateHz = 0;
  int64_t sourceChannelCount = 0;
  int64_t sourceFrameCount = 0;
  int64_t trimStartFrame = 0;
  int64_t trimEndFrame = 0;
  std::shared_ptr<const Json> palette;
  std::shared_ptr<const Json> layout;
  std::shared_ptr<const Json> bars;
};

RenderManifest readRenderManifest(const std::string& path);

}  // namespace audiogram
