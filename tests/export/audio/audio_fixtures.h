// Fixtures for the audio export tests: a private directory, WAV and MP3
// inputs made on the spot, the program run as a child, and its output read
// back with FFmpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scoped_temp_dir.h"

namespace audio_export_test {

using corvane::testing::ScopedTempDir;

// Two tones with a little white noise, so encoders have something to spend
// their bits on; interleaved 16-bit samples.
std::vector<int16_t> makeTones(int sampleRate, int channels, double seconds);

// A canonical RIFF WAVE file. formatTag 1 is integer PCM, 3 is float; the
// samples are written as given (bytes), the header describes them.
void writeWav(const std::string& path, int sampleRate, int channels, int bitsPerSample, int formatTag,
              const std::vector<uint8_t>& data);
void writePcm16Wav(const std::string& path, int sampleRate, int channels, const std::vector<int16_t>& samples);

// Encodes samples to MP3 with FFmpeg's command line (LAME); fails the test
// when that does not work.
void writeMp3(const std::string& path, int sampleRate, int channels, double seconds, const std::string& dir);

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs corvane-audio-export with exactly these arguments, in the given
// working directory (empty: the test's own). A run longer than a deadline
// (0: none) is killed and reports exit code -1.
RunResult runExport(const std::vector<std::string>& arguments, const std::string& workingDirectory = "",
                    unsigned deadlineSeconds = 0);

// Runs corvane-audio-export, stops it as soon as anything is created in
// directory, runs whileStopped and lets the program go on.
RunResult runExportStoppedAtCreation(const std::vector<std::string>& arguments, const std::string& directory,
                                     const std::function<void()>& whileStopped);

// Runs corvane-audio-export traced, holds it at the start of its first open
// of path (the exact string), runs whileStopped and lets it go on untraced.
RunResult runExportStoppedAtOpen(const std::vector<std::string>& arguments, const std::string& path,
                                 const std::function<void()>& whileStopped);

// What FFmpeg reads back from an audio file.
struct AudioFacts {
  bool opened = false;
  std::string container;  // the demuxer's name
  std::string majorBrand;
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  int bitsPerRawSample = 0;
  std::vector<uint8_t> extradata;
  int64_t containerFrames = -1;  // the stream's own length, when it has one
  int64_t decodedFrames = 0;
  int64_t payloadBytes = 0;      // sum of packet sizes
  std::vector<int16_t> samples;  // decoded, interleaved
};
// demuxer: read the file as this container instead of probing for one.
AudioFacts readAudio(const std::string& path, const char* demuxer = nullptr);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents);
bool fileExists(const std::string& path);
std::vector<std::string> directoryEntries(const std::string& path);

}  // namespace audio_export_test
