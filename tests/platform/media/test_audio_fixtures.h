// Fixtures for the decoding and file-safety tests: a private scratch
// directory that is removed with everything in it (ScopedTempDir), and audio
// files made at run time (WAV written here, other formats through the ffmpeg
// program).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scoped_temp_dir.h"

using corvane::testing::ScopedTempDir;

void WriteBytes(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);
std::string ReadBytes(const std::filesystem::path& file);

// A sparse file of exactly size bytes.
void WriteSparseFile(const std::filesystem::path& file, std::int64_t size);

// Interleaved samples.
void WritePcm16Wav(const std::filesystem::path& file, int sampleRate, int channels,
                   const std::vector<std::int16_t>& samples);
void WriteFloatWav(const std::filesystem::path& file, int sampleRate, int channels, const std::vector<float>& samples);

// Writes interleaved samples through libsndfile; sndfileFormat is its
// container and encoding, e.g. SF_FORMAT_CAF | SF_FORMAT_ULAW.
void WriteWithSndfile(const std::filesystem::path& file, int sndfileFormat, int sampleRate, int channels,
                      const std::vector<std::int16_t>& samples);

// A sine of the given length and level on every channel, as 16-bit samples.
std::vector<std::int16_t> SineSamples(int sampleRate, int channels, std::int64_t frames, double frequency,
                                      double level);

// Runs "ffmpeg -i input <arguments> output" quietly; true when it succeeded.
bool ConvertWithFfmpeg(const std::filesystem::path& input, const std::vector<std::string>& arguments,
                       const std::filesystem::path& output);
