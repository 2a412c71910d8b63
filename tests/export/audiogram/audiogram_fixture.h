#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/scoped_temp_dir.h"

namespace audiogram_test {

using Json = nlohmann::json;
using corvane::testing::ScopedTempDir;

struct WaveSpec {
  int sampleRate = 48000;
  int channels = 2;
  int64_t frames = 24000;
  int bitsPerSample = 16;
  // Frames the header claims; the data holds `frames`.
  int64_t claimedFrames = -1;
};
void writeWave(const std::string& path, const WaveSpec& spec);

enum class BrandKind { whiteMark, opaqueCorner, smallMark, greyMark };
void writeBrandPng(const std::string& path, BrandKind kind, int width = 512, int height = 512);

// A font file of the Geist package as it ships ("geist-latin-wght-normal.woff2");
// fails the test when install-deps has not run.
std::string geistFontPath(const std::string& file);
// The five Geist subsets the render tests use.
std::vector<std::string> geistFontPaths();
// The TrueType font a WOFF2 file stands for, and a TrueType font wrapped as
// WOFF 1.0 with each table compressed by zlib.
std::string trueTypeFromWoff2(const std::string& woff2Path);
std::string woffFromTrueType(const std::string& trueType);

// A manifest that renders, for one of the three frame sizes, with its files
// (source WAV, brand image) made in the directory.
Json makeManifest(const ScopedTempDir& dir, int width, int height, int64_t totalFrames);
std::string writeManifest(const ScopedTempDir& dir, const Json& manifest, const std::string& name = "manifest.json");

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};
std::string programPath();
// Runs the program; onStarted gets the child's pid once it runs, onStdoutLine
// each output line as it arrives (the program can run at most a page of lines
// ahead of it); when that returns false, standard output's reader goes away
// there. The exit code is 128 + the signal that ended it.
RunResult runProgram(const std::vector<std::string>& arguments,
                     const std::function<bool(const std::string& line, int pid)>& onStdoutLine = nullptr,
                     const std::function<void(int pid)>& onStarted = nullptr);
// Runs the program with its standard output on this descriptor (nothing is
// read from it here); whileRunning gets the pid before the wait.
RunResult runWithOutputOn(const std::vector<std::string>& arguments, int stdoutFd,
                          const std::function<void(int pid)>& whileRunning = nullptr);
RunResult renderManifest(const ScopedTempDir& dir, const Json& manifest);

bool fileExists(const std::string& path);
std::string readText(const std::string& path);
// The temporary audio files beside the directory's "out.mp4".
std::vector<std::string> temporaryAudioFiles(const ScopedTempDir& dir);

}  // namespace audiogram_test
