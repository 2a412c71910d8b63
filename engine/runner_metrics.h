#pragma once

#include <cstdint>

namespace ilvarort::core {

// Timing and ring figures for the session's status report.
struct RunnerMetrics {
  float transformerMs = 0.0f;         // the engine's own time of its last frame
  float totalMs = 0.0f;               // the runner's time of the same call
  std::uint64_t bufferAvailable = 0;  // samples per channel queued
  std::uint64_t bufferCapacity = 0;   // the requested ring size
  std::uint64_t droppedFrames = 0;    // audio reads not filled completely
};

}  // namespace ilvarort::core
