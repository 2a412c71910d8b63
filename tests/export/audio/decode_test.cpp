// Decoding provider audio (MP3 and linear PCM) into 44100 Hz 16-bit WAV.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/export/audio/audio_fixtures.h"

namespace audio_export_test {
namespace {

// Each provider input lasts two seconds, so every decoded output should hold about 2 × 44100 =
// 88200 frames.
constexpr double kSeconds = 2.0;

// One decode case. mp3 chooses whether the input is made by writeMp3 or by writePcm16Wav, and name
// becomes the test's suffix.
struct ProviderInput {
  const char* name;
  bool mp3;
  int sampleRate;
  int channels;
  // MP3 cases allow 1152 frames, the sample count of one MPEG-1 Layer III frame. The WAV cases
  // allow 2, or 8 for the 8000 Hz input.
  int64_t tolerance;  // frames the decoded length may differ by
};

constexpr ProviderInput kProviderInputs[] = {
    {"mp3_44100_stereo", true, 44100, 2, 1152}, {"mp3_48000_mono", true, 48000, 1, 1152},
    {"wav_96000_stereo", false, 96000, 2, 2},   {"wav_48000_mono", false, 48000, 1, 2},
    {"wav_8000_stereo", false, 8000, 2, 8},
};

class DecodeTest : public ::testing::TestWithParam<ProviderInput> {};

// Makes the input, runs decode-wav on it, then reads the result back with FFmpeg. The output must
// be 44100 Hz 16-bit little-endian WAV with the input's channel count.
TEST_P(DecodeTest, YieldsA44100Hz16BitWavWithTheInputsChannels) {
  const ProviderInput& input = GetParam();
  ScopedTempDir dir;
  const std::string source = dir.file(input.mp3 ? "in.mp3" : "in.wav");
  if (input.mp3) {
    // writeMp3 fails the test itself if FFmpeg cannot encode, so no check follows it.
    writeMp3(source, input.sampleRate, input.channels, kSeconds, dir.path());
  } else {
    writePcm16Wav(source, input.sampleRate, input.channels, makeTones(input.sampleRate, input.channels, kSeconds));
  }
  const std::string out = dir.file("out.wav");
  const RunResult run = runExport({"decode-wav", source, out});
  // ASSERT rather than EXPECT, so the checks below never read a missing file; stderr is printed
  // when the run fails.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // On success the program prints exactly this JSON line to stdout and nothing to stderr.
  EXPECT_EQ(run.out, "{\"ok\":true}\n");
  EXPECT_EQ(run.err, "");

  const AudioFacts facts = readAudio(out);
  ASSERT_TRUE(facts.opened);
  EXPECT_EQ(facts.container, "wav");
  EXPECT_EQ(facts.codec, "pcm_s16le");
  EXPECT_EQ(facts.sampleRate, 44100);
  EXPECT_EQ(facts.channels, input.channels);
  // The decoded length must be within the case's tolerance of 88200. For example, 88900 frames
  // from the 48000 Hz MP3 pass, since 700 ≤ 1152.
  EXPECT_LE(std::llabs(facts.decodedFrames - static_cast<int64_t>(kSeconds * 44100)), input.tolerance);
  // The file must be the canonical 44-byte header plus 2 bytes per sample, with no other chunks.
  // For example, 88200 stereo frames give 44 + 352800 = 352844 bytes.
  EXPECT_EQ(readFile(out).size(), 44 + static_cast<size_t>(facts.decodedFrames) * 2 * input.channels);
}

INSTANTIATE_TEST_SUITE_P(ProviderAudio, DecodeTest, ::testing::ValuesIn(kProviderInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// At 44100 Hz nothing needs resampling, so the decoded samples must equal the input exactly: 66150
// stereo frames for 1.5 s.
TEST(DecodeFiles, PcmAt44100HzIsCopiedSampleForSample) {
  ScopedTempDir dir;
  const std::vector<int16_t> samples = makeTones(44100, 2, 1.5);
  writePcm16Wav(dir.file("in.wav"), 44100, 2, samples);
  ASSERT_EQ(runExport({"decode-wav", dir.file("in.wav"), dir.file("out.wav")}).exitCode, 0);
  EXPECT_TRUE(readAudio(dir.file("out.wav")).samples == samples);
}

TEST(DecodeFiles, TheOutputIsTheUsersAloneWhateverTheCreationMask) {
  ScopedTempDir dir;
  writePcm16Wav(dir.file("in.wav"), 44100, 1, makeTones(44100, 1, 1.0));
  // umask is per process and the child inherits it. With a mask of 0 a plain 0666 creation would
  // be readable by anyone, yet the file must still come out 0600. The mask is restored at once so
  // later tests are unaffected.
  const mode_t previous = umask(0);
  const RunResult run = runExport({"decode-wav", dir.file("in.wav"), dir.file("out.wav")});
  umask(previous);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(stat(dir.file("out.wav").c_str(), &info), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DecodeFiles, ResamplingKeepsTheTone) {
  // A 1 kHz tone at 96 kHz still crosses zero 2000 times a second at 44.1 kHz.
  ScopedTempDir dir;
  const int rate = 96000;
  // One second of samples at 96000 Hz, so each 1000 Hz cycle spans 96 samples.
  std::vector<int16_t> samples(rate);
  for (int i = 0; i < rate; ++i) {
    samples[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 1000.0 * i / rate)));
  }
  writePcm16Wav(dir.file("in.wav"), rate, 1, samples);
  ASSERT_EQ(runExport({"decode-wav", dir.file("in.wav"), dir.file("out.wav")}).exitCode, 0);
  const AudioFacts facts = readAudio(dir.file("out.wav"));
  int crossings = 0;
  for (size_t i = 1; i < facts.samples.size(); ++i) {
    // Counts sign changes between neighbouring samples. A sine changes sign twice per cycle, so
    // 1000 cycles give 2000.
    crossings += (facts.samples[i - 1] < 0) != (facts.samples[i] < 0);
  }
  // Four crossings of slack cover the ends of the signal and small effects of the resampler.
  EXPECT_NEAR(crossings, 2000, 4);
}

// Success means the decoded file is at the output path when the program
// ends. Each case changes the path while the program is stopped just after
// creating the file; the failure then removes that file wherever it went,
// and nothing else.
using PathStep = void (*)(const std::string& outputDirectory, const std::string& output, const std::string& spare);

// apply runs while the child is stopped just after it creates its output; checkAfter runs once the
// child has exited.
struct OutputPathChange {
  const char* name;
  PathStep apply;
  PathStep checkAfter;
};

const OutputPathChange kOutputPathChanges[] = {
    {"DirectoryRemoved",
     [](const std::string& outputDirectory, const std::string& output, const std::string&) {
       // The file goes first because rmdir only removes an empty directory.
       ASSERT_EQ(unlink(output.c_str()), 0);
       ASSERT_EQ(rmdir(outputDirectory.c_str()), 0);
     },
     [](const std::string& outputDirectory, const std::string&, const std::string&) {
       // The directory must stay gone, so the failing program must not recreate it.
       EXPECT_FALSE(fileExists(outputDirectory));
     }},
    {"DirectoryRenamed",
     [](const std::string& outputDirectory, const std::string&, const std::string& spare) {
       // After the rename the output path no longer resolves, while the program's file now lives
       // under spare.
       ASSERT_EQ(rename(outputDirectory.c_str(), spare.c_str()), 0);
     },
     [](const std::string&, const std::string&, const std::string& spare) {
       // spare must be empty: the program found and removed its own file inside the moved
       // directory.
       EXPECT_TRUE(directoryEntries(spare).empty()) << "the decoded file was left in the moved directory";
     }},
    {"FileReplaced",
     [](const std::string&, const std::string& output, const std::string& spare) {
       // rename puts a file that is not the program's at the output path in one step, unlinking
       // the file the program created.
       writeFile(spare, "another file\n");
       ASSERT_EQ(rename(spare.c_str(), output.c_str()), 0);
     },
     [](const std::string&, const std::string& output, const std::string&) {
       // The replacement must survive: the program removes only its own file, not whatever now
       // stands at the path.
       EXPECT_EQ(readFile(output), "another file\n");
     }},
};

class DecodeOutputPathTest : public ::testing::TestWithParam<OutputPathChange> {};

TEST_P(DecodeOutputPathTest, FailsAtFinalizingAndRemovesOnlyItsOwnFile) {
  const OutputPathChange& change = GetParam();
  ScopedTempDir dir;
  const std::string source = dir.file("in.wav");
  // 160000 mono frames at 8000 Hz.
  writePcm16Wav(source, 8000, 1, makeTones(8000, 1, 20.0));
  const std::string outputDirectory = dir.file("out");
  // The output gets its own subdirectory, so runExportStoppedAtCreation watches only it, and the
  // DirectoryRemoved case can remove it.
  ASSERT_EQ(mkdir(outputDirectory.c_str(), 0700), 0);
  const std::string output = outputDirectory + "/out.wav";
  // spare is a sibling path in dir that the program never uses; each case puts it to its own use.
  const std::string spare = dir.file("spare");

  // whileStopped runs once, when the first entry appears in outputDirectory; the program then goes
  // on to its finalizing step.
  const RunResult run = runExportStoppedAtCreation({"decode-wav", source, output}, outputDirectory,
                                                   [&] { change.apply(outputDirectory, output, spare); });
  EXPECT_EQ(run.exitCode, 1);
  // All three changes must give this exact line and exit code 1.
  EXPECT_EQ(run.err, "AudioToolbox export failed: Finalizing decoded WAV failed (-43)\n");
  EXPECT_EQ(run.out, "");
  change.checkAfter(outputDirectory, output, spare);
}

INSTANTIATE_TEST_SUITE_P(WhileDecoding, DecodeOutputPathTest, ::testing::ValuesIn(kOutputPathChanges),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace audio_export_test
