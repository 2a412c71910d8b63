// Encoding PCM16 WAV files into every output format, checked by reading the
// results back with FFmpeg.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/export/audio/audio_fixtures.h"

namespace audio_export_test {
namespace {

// A two-second input: 88200 frames at 44100 Hz, 96000 at 48000 Hz.
constexpr double kSeconds = 2.0;
// An AAC frame carries 1024 samples per channel; it serves as the length tolerance.
constexpr int64_t kAACFrame = 1024;
constexpr int64_t kAACPriming = 1024;  // FFmpeg's AAC encoder delay

// The input WAV's geometry; the output must keep both values.
struct Input {
  int sampleRate;
  int channels;
};

// word is both the mode argument and the output file's extension; the other fields are what
// readAudio must report.
struct Output {
  const char* word;
  const char* container;
  const char* majorBrand;  // empty: the container has none
  const char* codec;
};

// Four inputs times six outputs gives 24 cases.
constexpr Input kInputs[] = {{44100, 1}, {44100, 2}, {48000, 1}, {48000, 2}};
// The MP4 family shares one FFmpeg demuxer name, so the major brand tells them apart: m4a and m4r
// use "M4A " and mp4 uses "isom". Raw AAC, AIFF and FLAC report no brand.
constexpr Output kOutputs[] = {
    {"aac", "aac", "", "aac"},
    {"m4a", "mov,mp4,m4a,3gp,3g2,mj2", "M4A ", "aac"},
    {"m4r", "mov,mp4,m4a,3gp,3g2,mj2", "M4A ", "aac"},
    {"mp4", "mov,mp4,m4a,3gp,3g2,mj2", "isom", "aac"},
    {"aiff", "aiff", "", "pcm_s16be"},
    {"flac", "flac", "", "flac"},
};

class EncodeTest : public ::testing::TestWithParam<std::tuple<Input, Output>> {};

TEST_P(EncodeTest, WritesTheFormatAtTheInputsRateAndChannels) {
  const auto [input, output] = GetParam();
  ScopedTempDir dir;
  const std::vector<int16_t> samples = makeTones(input.sampleRate, input.channels, kSeconds);
  // Samples are interleaved, so frames = samples / channels; for example 176400 stereo samples
  // give 88200 frames.
  const int64_t frames = static_cast<int64_t>(samples.size()) / input.channels;
  const std::string wav = dir.file("in.wav");
  writePcm16Wav(wav, input.sampleRate, input.channels, samples);
  const std::string out = dir.file(std::string("out.") + output.word);

  const RunResult run = runExport({output.word, wav, out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"ok\":true}\n");
  EXPECT_EQ(run.err, "");

  const AudioFacts facts = readAudio(out);
  ASSERT_TRUE(facts.opened);
  EXPECT_EQ(facts.container, output.container);
  EXPECT_EQ(facts.majorBrand, output.majorBrand);
  EXPECT_EQ(facts.codec, output.codec);
  EXPECT_EQ(facts.sampleRate, input.sampleRate);
  EXPECT_EQ(facts.channels, input.channels);

  const std::string word = output.word;
  // AIFF and FLAC are lossless: the frame count, every sample and the container's own length must
  // all match the input.
  if (word == "aiff" || word == "flac") {
    EXPECT_EQ(facts.decodedFrames, frames);
    EXPECT_TRUE(facts.samples == samples) << "the decoded samples differ from the input";
    EXPECT_EQ(facts.containerFrames, frames);
    return;
  }
  // AAC: the length within one frame, the bit rate near its target.
  if (word == "aac") {
    // Raw ADTS records no length, so the decoded count minus the priming must fall in [frames,
    // frames + 1024). For example, 90112 decoded frames give 89088, which lies inside [88200,
    // 89224).
    EXPECT_GE(facts.decodedFrames - kAACPriming, frames);
    EXPECT_LT(facts.decodedFrames - kAACPriming, frames + kAACFrame);
  } else {
    // The MP4-family containers record their own length, which must be within one AAC frame of the
    // input.
    EXPECT_LE(std::llabs(facts.containerFrames - frames), kAACFrame);
  }
  // The expected bit rate: 160 kb/s for mono and 256 kb/s for stereo.
  const double target = input.channels == 1 ? 160000 : 256000;
  // bitRate = payload bits / (frames / sampleRate). For example, 64000 bytes for 88200 frames at
  // 44100 Hz give 512000 bits over 2 s, which is 256000.
  const double bitRate = static_cast<double>(facts.payloadBytes) * 8 * input.sampleRate / static_cast<double>(frames);
  // The accepted band is 0.88 to 1.08 of the target; for stereo that is 225280 to 276480 b/s.
  EXPECT_GT(bitRate, 0.88 * target);
  EXPECT_LT(bitRate, 1.08 * target);
}

// Builds names such as "flac_48000_stereo" from the mode, the rate and the channel count.
std::string caseName(const ::testing::TestParamInfo<EncodeTest::ParamType>& info) {
  const auto [input, output] = info.param;
  return std::string(output.word) + "_" + std::to_string(input.sampleRate) + "_" +
         (input.channels == 1 ? "mono" : "stereo");
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, EncodeTest,
                         ::testing::Combine(::testing::ValuesIn(kInputs), ::testing::ValuesIn(kOutputs)), caseName);

// A few frames are a result like any other: every AAC container reopens and
// reports them. No frames at all is an empty result.
struct ShortInput {
  const char* name;
  int64_t frames;
};

// Zero frames, one frame, and 441 frames, which is 10 ms at 44100 Hz.
constexpr ShortInput kShortInputs[] = {{"NoFrames", 0}, {"OneFrame", 1}, {"TenMilliseconds", 441}};
// The four modes that write AAC.
constexpr const char* kAACWords[] = {"aac", "m4a", "m4r", "mp4"};

class ShortEncodeTest : public ::testing::TestWithParam<std::tuple<ShortInput, const char*>> {};

// Each AAC mode must export 1 or 441 frames and reopen cleanly, but must refuse an empty input
// with exit code 1.
TEST_P(ShortEncodeTest, ExportsAFewFramesAndRefusesNone) {
  const auto [input, word] = GetParam();
  ScopedTempDir dir;
  // 0.01 s at 44100 Hz mono gives 441 samples; resize then cuts them to the case's count, so 0
  // leaves a WAV with an empty data chunk.
  std::vector<int16_t> samples = makeTones(44100, 1, 0.01);
  samples.resize(static_cast<size_t>(input.frames));
  const std::string wav = dir.file("in.wav");
  writePcm16Wav(wav, 44100, 1, samples);
  const std::string out = dir.file(std::string("out.") + word);

  const RunResult run = runExport({word, wav, out});
  if (input.frames == 0) {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "AudioToolbox export failed: Converted audio is empty\n");
    EXPECT_EQ(run.out, "");
    return;
  }
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "{\"ok\":true}\n");
  // A probe cannot tell an ADTS stream of two frames from other data.
  const bool adts = std::string(word) == "aac";
  // Forces FFmpeg's aac demuxer for the ADTS file; the other containers are probed.
  const AudioFacts facts = readAudio(out, adts ? "aac" : nullptr);
  ASSERT_TRUE(facts.opened);
  EXPECT_EQ(facts.codec, "aac");
  EXPECT_EQ(facts.sampleRate, 44100);
  EXPECT_EQ(facts.channels, 1);
  if (adts) {
    // ADTS has no length field, so the only check is that priming plus at least the input's frames
    // were decoded.
    EXPECT_GE(facts.decodedFrames - kAACPriming, input.frames);
  } else {
    // The MP4-family containers must record the exact input length, even a single frame.
    EXPECT_EQ(facts.containerFrames, input.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryAACContainer, ShortEncodeTest,
                         ::testing::Combine(::testing::ValuesIn(kShortInputs), ::testing::ValuesIn(kAACWords)),
                         [](const auto& info) {
                           // Names cases such as "m4r_OneFrame".
                           return std::string(std::get<1>(info.param)) + "_" + std::get<0>(info.param).name;
                         });

TEST(EncodeFiles, M4aAndM4rWriteTheSameFile) {
  ScopedTempDir dir;
  const std::string wav = dir.file("in.wav");
  writePcm16Wav(wav, 44100, 2, makeTones(44100, 2, 1.0));
  ASSERT_EQ(runExport({"m4a", wav, dir.file("a.m4a")}).exitCode, 0);
  ASSERT_EQ(runExport({"m4r", wav, dir.file("a.m4r")}).exitCode, 0);
  // m4a and m4r runs on the same input must give byte-identical files.
  EXPECT_TRUE(readFile(dir.file("a.m4a")) == readFile(dir.file("a.m4r")));
}

TEST(EncodeFiles, FlacUsesBlocksOf192Frames) {
  ScopedTempDir dir;
  const std::string wav = dir.file("in.wav");
  writePcm16Wav(wav, 48000, 2, makeTones(48000, 2, 1.0));
  ASSERT_EQ(runExport({"flac", wav, dir.file("out.flac")}).exitCode, 0);
  const AudioFacts facts = readAudio(dir.file("out.flac"));
  ASSERT_GE(facts.extradata.size(), 4u);  // STREAMINFO: smallest and largest block size first
  // The first two big-endian 16-bit fields are the smallest and largest block sizes; both are 192,
  // so every block is 192 frames.
  EXPECT_EQ((facts.extradata[0] << 8) | facts.extradata[1], 192);
  EXPECT_EQ((facts.extradata[2] << 8) | facts.extradata[3], 192);
  // The FLAC stream keeps the input's 16 bits per sample.
  EXPECT_EQ(facts.bitsPerRawSample, 16);
}

TEST(EncodeFiles, ReplacesAnExistingOutputAndHonoursTheCreationMask) {
  ScopedTempDir dir;
  const std::string wav = dir.file("in.wav");
  const std::vector<int16_t> samples = makeTones(44100, 1, 1.0);
  writePcm16Wav(wav, 44100, 1, samples);
  const std::string out = dir.file("out.aiff");
  // A 1 MiB file with mode 0640 already stands at the output path.
  writeFile(out, std::string(1 << 20, 'x'));
  ASSERT_EQ(chmod(out.c_str(), 0640), 0);

  const RunResult run = runExport({"aiff", wav, out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(readAudio(out).samples == samples);
  // One second of mono 16-bit AIFF is about 88 KB, so a size under 1 MiB shows the old file was
  // replaced, not overwritten in place with its tail kept.
  EXPECT_LT(readFile(out).size(), size_t{1} << 20);

  // A new file gets 0666 less the creation mask the program inherited.
  const std::string fresh = dir.file("fresh.aiff");
  // 0666 less 027 is 0640: the group loses write, and others lose everything.
  const mode_t previous = umask(027);
  const RunResult second = runExport({"aiff", wav, fresh});
  umask(previous);
  ASSERT_EQ(second.exitCode, 0) << second.err;
  struct stat info {};
  ASSERT_EQ(stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

// A file literally named "concat:in.wav" must be read as that relative file, resolved against dir,
// which is the child's working directory.
TEST(EncodeFiles, RelativePathsAreUsedAsGivenEvenWithAProtocolLikePrefix) {
  ScopedTempDir dir;
  const std::vector<int16_t> samples = makeTones(44100, 2, 0.5);
  writePcm16Wav(dir.file("concat:in.wav"), 44100, 2, samples);
  const RunResult run = runExport({"flac", "concat:in.wav", "out.flac"}, dir.path());
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(readAudio(dir.file("out.flac")).samples == samples);
}

}  // namespace
}  // namespace audio_export_test
