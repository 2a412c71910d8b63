/*
 * Tests the two decoders of a user-chosen audio file: DecodeAudioPrompt, which yields a prompt of
 * kAudioPromptSamples samples plus a label, and DecodePrefillAudio, which yields interleaved
 * stereo frames at 48 kHz. Both receive the path and an AudioPromptIdentity recorded when the file
 * was approved, built by AudioPromptIdentityFromStat from device, inode, size and nanosecond mtime
 * and ctime, and refuse when the file they open no longer matches it. The Prompt and Prefill
 * helpers seed every output with a stale value, so each test can see what a call leaves behind.
 * Fixtures write WAVs directly, through libsndfile or through ffmpeg; fanotify and a lease holder
 * create changes and waits during a decode.
 */
#include "session/user_audio_decoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "session/audio_prompt_identity.h"
#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/session/fanotify_hold.h"
#include "tests/session/hang_rescue.h"
#include "tests/session/identity_of.h"

namespace fs = std::filesystem;

namespace {

// Eight mono 16-bit samples at 16 kHz whose values alternate in sign and grow, so a repeated or
// reordered copy is easy to tell apart.
void EightSampleWavIn(const fs::path& file) {
  WritePcm16Wav(file, 16000, 1, {3000, -6000, 9000, -12000, 15000, -18000, 21000, -24000});
}

// Gathers every output of either decoder; label is used only by the prompt decoder, and frames
// only by prefill.
struct Outcome {
  bool ok = false;
  std::vector<float> samples;
  std::string label;
  std::uint64_t frames = 0;
  std::string code;
  std::string message;
};

// Seeds samples with {1.0f} and label with "stale" before the call, so a failing decode must
// actively clear them for the tests' empty checks to pass.
Outcome Prompt(const fs::path& file, const AudioPromptIdentity& identity) {
  Outcome out;
  out.samples = {1.0f};
  out.label = "stale";
  out.ok = DecodeAudioPrompt(file, identity, out.samples, out.label, out.code, out.message);
  return out;
}

// Approves the file as it is at this moment, which is the usual case where nothing changed.
Outcome Prompt(const fs::path& file) { return Prompt(file, IdentityOf(file)); }

// Seeds frames with 99, so a refusal must reset it to 0 for the tests' frame checks to pass.
Outcome Prefill(const fs::path& file, const AudioPromptIdentity& identity) {
  Outcome out;
  out.samples = {1.0f};
  out.frames = 99;
  out.ok = DecodePrefillAudio(file, identity, out.samples, out.frames, out.code, out.message);
  return out;
}

Outcome Prefill(const fs::path& file) { return Prefill(file, IdentityOf(file)); }

// A 16-bit PCM WAV of the given length whose samples are all zero, made
// sparse, so that even a 100 MiB file costs nothing.
void WriteSilentWav(const fs::path& file, int sampleRate, int channels, std::int64_t totalBytes) {
  // An empty sample list yields only the 44-byte header, whose size fields are then patched.
  WritePcm16Wav(file, sampleRate, channels, {});
  std::string header = ReadBytes(file);
  // For example, a totalBytes of 104857600 gives a data size of 104857556 and a RIFF size of
  // 104857592, written at byte offsets 40 and 4.
  const std::uint32_t dataBytes = static_cast<std::uint32_t>(totalBytes - 44);
  const std::uint32_t riffBytes = dataBytes + 36;
  std::memcpy(header.data() + 4, &riffBytes, 4);
  std::memcpy(header.data() + 40, &dataBytes, 4);
  WriteBytes(file, header);
  // Extending the file with truncate leaves a hole that reads as zeros, so the data section is
  // silence without writing any of it.
  ASSERT_EQ(truncate(file.c_str(), totalBytes), 0);
}

TEST(AudioPromptIdentity, TakesEveryValueFromTheStatRecord) {
  ScopedTempDir scratch;
  WriteBytes(scratch.path() / "file", "12345");
  struct stat info {};
  ASSERT_EQ(stat((scratch.path() / "file").c_str(), &info), 0);
  AudioPromptIdentity identity;
  ASSERT_TRUE(AudioPromptIdentityFromStat(info, identity));
  EXPECT_EQ(identity.device, info.st_dev);
  EXPECT_EQ(identity.inode, info.st_ino);
  EXPECT_EQ(identity.size, 5u);
  // Times are seconds times 10^9 plus nanoseconds, as an unsigned 64-bit count.
  EXPECT_EQ(identity.mtimeNs, std::uint64_t(info.st_mtim.tv_sec) * 1000000000u + info.st_mtim.tv_nsec);
  EXPECT_EQ(identity.ctimeNs, std::uint64_t(info.st_ctim.tv_sec) * 1000000000u + info.st_ctim.tv_nsec);
}

TEST(AudioPromptIdentity, RefusesRecordsWithoutARepresentableIdentity) {
  struct stat regular {};
  regular.st_mode = S_IFREG | 0600;
  regular.st_size = 10;
  struct Case {
    const char* name;
    std::function<void(struct stat&)> change;
    bool ok;
    std::uint64_t mtimeNs = 0;
  } cases[] = {
      {"plain", [](struct stat&) {}, true},
      {"largest time",
       [](struct stat& s) {
         // 18446744073 s times 10^9 plus 709551615 ns is exactly the largest unsigned 64-bit
         // value, so this is the last representable time.
         s.st_mtim = {18446744073, 709551615};
       },
       true, std::numeric_limits<std::uint64_t>::max()},
      {"one nanosecond past the largest",
       [](struct stat& s) {
         // One nanosecond more overflows 64 bits and must be refused rather than wrap.
         s.st_mtim = {18446744073, 709551616};
       },
       false},
      {"seconds past the largest",
       [](struct stat& s) {
         // The seconds alone already exceed the range, and the check applies to ctime as well as
         // mtime.
         s.st_ctim = {18446744074, 0};
       },
       false},
      {"negative seconds",
       [](struct stat& s) {
         s.st_mtim = {-1, 0};
       },
       false},
      {"negative nanoseconds",
       [](struct stat& s) {
         // Nanoseconds must lie in [0, 10^9): both -1 and a full second are refused.
         s.st_ctim = {1, -1};
       },
       false},
      {"a whole second of nanoseconds",
       [](struct stat& s) {
         s.st_mtim = {1, 1000000000};
       },
       false},
      {"negative size", [](struct stat& s) { s.st_size = -1; }, false},
      {"directory", [](struct stat& s) { s.st_mode = S_IFDIR | 0700; }, false},
      {"symbolic link", [](struct stat& s) { s.st_mode = S_IFLNK | 0777; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat info = regular;
    c.change(info);
    AudioPromptIdentity identity;
    EXPECT_EQ(AudioPromptIdentityFromStat(info, identity), c.ok);
    // Only accepted records are checked for their time; a refused record's identity is not
    // inspected.
    if (c.ok) {
      EXPECT_EQ(identity.mtimeNs, c.mtimeNs);
    }
  }
}

class UserAudioDecodingTest : public ::testing::Test {
 protected:
  // Eight distinct samples at the given rate; a file name that includes the rate keeps both calls
  // of one test apart.
  fs::path EightSampleWav(int sampleRate) {
    const fs::path file = scratch_.path() / ("short-" + std::to_string(sampleRate) + ".wav");
    WritePcm16Wav(file, sampleRate, 1, {3000, -6000, 9000, -12000, 15000, -18000, 21000, -24000});
    return file;
  }
  ScopedTempDir scratch_;
};

TEST_F(UserAudioDecodingTest, ShortPromptIsRepeatedToTenSeconds) {
  // At 8 kHz the prompt is resampled, so only a nonzero result is checked, not the exact values.
  Outcome out = Prompt(EightSampleWav(8000));
  ASSERT_TRUE(out.ok) << out.message;
  ASSERT_EQ(out.samples.size(), kAudioPromptSamples);
  EXPECT_EQ(out.label, "short-8000.wav");
  EXPECT_TRUE(std::any_of(out.samples.begin(), out.samples.end(), [](float s) { return s != 0; }));

  // At 16 kHz the samples pass through unchanged: the first is 3000/32768, and each later one
  // equals the one at i mod 8, showing that the clip is repeated to fill the prompt.
  out = Prompt(EightSampleWav(16000));
  ASSERT_TRUE(out.ok) << out.message;
  ASSERT_EQ(out.samples.size(), kAudioPromptSamples);
  EXPECT_NEAR(out.samples[0], 3000 / 32768.0, 1e-6);
  for (size_t i = 8; i < kAudioPromptSamples; ++i) {
    ASSERT_NEAR(out.samples[i], out.samples[i % 8], 1e-6) << i;
  }
}

TEST_F(UserAudioDecodingTest, LongPromptStopsAtTenSecondsWithoutDecodingTheTail) {
  // The first kAudioPromptSamples samples are 100 (about 0.003) and the tail of 8 is 32000 (about
  // 0.98); every output below 0.01 shows that the tail was never mixed in.
  std::vector<std::int16_t> samples(kAudioPromptSamples + 8, 100);
  for (size_t i = kAudioPromptSamples; i < samples.size(); ++i) samples[i] = 32000;
  const fs::path file = scratch_.path() / "long.wav";
  WritePcm16Wav(file, 16000, 1, samples);
  Outcome out = Prompt(file);
  ASSERT_TRUE(out.ok) << out.message;
  ASSERT_EQ(out.samples.size(), kAudioPromptSamples);
  for (float sample : out.samples) ASSERT_LT(std::fabs(sample), 0.01f);
}

TEST_F(UserAudioDecodingTest, PromptsDecodeFromEveryContainer) {
  const fs::path source = scratch_.path() / "source.wav";
  // Half a second of a 330 Hz stereo sine at amplitude 0.5, whose RMS is 0.5/√2, about 0.354, the
  // value every converted container must keep within 0.05.
  WritePcm16Wav(source, 44100, 2, SineSamples(44100, 2, 22050, 330.0, 0.5));
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"stereo.aiff", {"-c:a", "pcm_s16be"}}, {"compressed.caf", {"-c:a", "pcm_mulaw", "-ac", "1", "-ar", "8000"}},
      {"song.mp3", {"-c:a", "libmp3lame"}},   {"song.flac", {"-c:a", "flac"}},
      {"song.m4a", {"-c:a", "aac"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The μ-law CAF is also made mono at 8 kHz, so the prompt decoder must resample and widen
    // lossy samples too.
    ASSERT_TRUE(ConvertWithFfmpeg(source, c.arguments, scratch_.path() / c.name));
    Outcome out = Prompt(scratch_.path() / c.name);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.label, c.name);
    ASSERT_EQ(out.samples.size(), kAudioPromptSamples);
    double energy = 0;
    for (float sample : out.samples) energy += double(sample) * sample;
    EXPECT_NEAR(std::sqrt(energy / kAudioPromptSamples), 0.354, 0.05);
  }
}

TEST_F(UserAudioDecodingTest, AiffAndMuLawCafWrittenByLibsndfileDecode) {
  // 4410 frames at 44.1 kHz and 2205 frames at 22.05 kHz are both 0.1 s, which becomes about 4800
  // frames at 48 kHz in prefill.
  WriteWithSndfile(scratch_.path() / "stereo.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 2,
                   SineSamples(44100, 2, 4410, 440.0, 0.5));
  WriteWithSndfile(scratch_.path() / "compressed.caf", SF_FORMAT_CAF | SF_FORMAT_ULAW, 22050, 1,
                   SineSamples(22050, 1, 2205, 440.0, 0.5));
  for (const char* name : {"stereo.aiff", "compressed.caf"}) {
    SCOPED_TRACE(name);
    Outcome out = Prompt(scratch_.path() / name);
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.label, name);
    EXPECT_EQ(out.samples.size(), kAudioPromptSamples);
    EXPECT_GT(*std::max_element(out.samples.begin(), out.samples.end()), 0.4f);
    out = Prefill(scratch_.path() / name);
    ASSERT_TRUE(out.ok) << out.message;
    // The tolerance of 10 frames allows for the resampler's edge handling.
    EXPECT_NEAR(double(out.frames), 4800.0, 10.0);
  }
}

TEST_F(UserAudioDecodingTest, PromptLabelFallsBackForUnusableNames) {
  const fs::path source = EightSampleWav(16000);
  // 251 characters plus ".wav" is 255 bytes, the common file-name limit, and is still kept whole
  // as the label.
  const std::string longName = std::string(251, 'n') + ".wav";
  fs::copy_file(source, scratch_.path() / longName);
  // The bytes 0xFF 0xFE are not valid UTF-8, so the label falls back to "Audio prompt" while the
  // decode still succeeds.
  fs::copy_file(source, scratch_.path() / "caf\xff\xfe.wav");
  EXPECT_EQ(Prompt(scratch_.path() / longName).label, longName);
  Outcome out = Prompt(scratch_.path() / "caf\xff\xfe.wav");
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.label, "Audio prompt");
}

TEST_F(UserAudioDecodingTest, PrefillIsStereoAt48kHzAndAtMost28Seconds) {
  // Eight samples at 8 kHz last 1 ms, so only a nonzero frame count and two interleaved samples
  // per frame are checked.
  Outcome out = Prefill(EightSampleWav(8000));
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_GE(out.frames, 1u);
  EXPECT_EQ(out.samples.size(), out.frames * 2);

  const fs::path mono = scratch_.path() / "mono.wav";
  // Mono at 48 kHz needs no resampling: each 0.5 sample is copied to both channels exactly, giving
  // 4800 frames.
  WriteFloatWav(mono, 48000, 1, std::vector<float>(4800, 0.5f));
  out = Prefill(mono);
  ASSERT_TRUE(out.ok) << out.message;
  ASSERT_EQ(out.frames, 4800u);
  for (float sample : out.samples) ASSERT_FLOAT_EQ(sample, 0.5f);

  const fs::path longFile = scratch_.path() / "thirty-seconds.wav";
  // 30 s of 16-bit stereo at 48 kHz is 4 bytes per frame, 5760000 bytes after the header; prefill
  // cuts it to kMaxPrefillFrames.
  WriteSilentWav(longFile, 48000, 2, 44 + 30 * 48000 * 4);
  out = Prefill(longFile);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.frames, kMaxPrefillFrames);
  EXPECT_EQ(out.samples.size(), kMaxPrefillFrames * 2);
}

TEST_F(UserAudioDecodingTest, SamplesAreClampedAndNonFiniteSamplesRefused) {
  const fs::path loud = scratch_.path() / "loud.wav";
  // 1.5 and -2.0 are clamped to 1 and -1; the 0.25 samples in range pass unchanged.
  WriteFloatWav(loud, 48000, 2, {1.5f, -2.0f, 0.25f, 0.25f});
  Outcome out = Prefill(loud);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.samples, (std::vector<float>{1.0f, -1.0f, 0.25f, 0.25f}));
  out = Prompt(loud);
  ASSERT_TRUE(out.ok) << out.message;
  for (float sample : out.samples) ASSERT_LE(std::fabs(sample), 1.0f);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float bad : {nan, inf, -inf}) {
    SCOPED_TRACE(bad);
    const fs::path file = scratch_.path() / "invalid.wav";
    // One non-finite sample anywhere refuses the whole file and clears every output, for the
    // prompt and for prefill alike.
    WriteFloatWav(file, 16000, 1, {0.1f, bad, 0.1f, 0.1f});
    out = Prompt(file);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "audio_prompt_decode_failed");
    EXPECT_EQ(out.message, "the audio prompt contained invalid samples");
    EXPECT_TRUE(out.samples.empty());
    WriteFloatWav(file, 48000, 2, {0.1f, 0.1f, bad, 0.1f});
    out = Prefill(file);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "audio_prompt_decode_failed");
    EXPECT_EQ(out.message, "the prefill audio contained invalid samples");
    EXPECT_TRUE(out.samples.empty());
    EXPECT_EQ(out.frames, 0u);
  }
}

TEST_F(UserAudioDecodingTest, SizeLimitIsOneHundredMebibytesInclusive) {
  const fs::path largest = scratch_.path() / "largest.wav";
  // Exactly 100 MiB is accepted; as 16-bit mono at 16 kHz it lasts far more than 28 s, so prefill
  // still stops at its frame cap.
  WriteSilentWav(largest, 16000, 1, 104857600);
  Outcome out = Prompt(largest);
  EXPECT_TRUE(out.ok) << out.message;
  out = Prefill(largest);
  EXPECT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.frames, kMaxPrefillFrames);

  const fs::path tooLarge = scratch_.path() / "too-large.wav";
  // One byte over 100 MiB is refused before decoding, each decoder with its own message.
  WriteSilentWav(tooLarge, 16000, 1, 104857601);
  out = Prompt(tooLarge);
  EXPECT_EQ(out.code, "audio_prompt_too_large");
  EXPECT_EQ(out.message, "the audio prompt exceeds 100 MiB");
  out = Prefill(tooLarge);
  EXPECT_EQ(out.code, "audio_prompt_too_large");
  EXPECT_EQ(out.message, "the prefill audio exceeds 100 MiB");
}

// Every refusal, for both decoders: the file as the parent approved it is
// good.wav; arrange then hands the path and identity to decode.
TEST_F(UserAudioDecodingTest, RefusesFilesThatAreNotTheApprovedOne) {
  struct Request {
    fs::path path;
    AudioPromptIdentity identity;
  };
  using Arrange = std::function<Request(const fs::path& dir, const fs::path& good)>;
  // Approves the good file as it is and then alters one field of the approved identity, as if the
  // file had changed in that respect.
  auto withIdentity = [](std::function<void(AudioPromptIdentity&)> change) -> Arrange {
    return [change](const fs::path&, const fs::path& good) {
      Request request{good, IdentityOf(good)};
      change(request.identity);
      return request;
    };
  };
  // Records the good file's identity first and then runs act, so the request describes the file as
  // it was before act changed it.
  auto approvedThen = [](std::function<void(const fs::path& dir, const fs::path& good)> act) -> Arrange {
    return [act](const fs::path& dir, const fs::path& good) {
      Request request{good, IdentityOf(good)};
      act(dir, good);
      return request;
    };
  };
  const std::string invalid = "invalid_audio_prompt";
  const std::string decodeFailed = "audio_prompt_decode_failed";
  struct Case {
    const char* name;
    Arrange arrange;
    std::string code;
    std::string promptMessage;
    std::string prefillMessage;
  } cases[] = {
      {"relative path",
       [](const fs::path&, const fs::path& good) {
         // A relative path is refused before anything is opened, even with a matching identity.
         return Request{good.filename(), IdentityOf(good)};
       },
       invalid, "the audio prompt path must be absolute", "the prefill audio path must be absolute"},
      {"missing file",
       [](const fs::path& dir, const fs::path& good) {
         return Request{dir / "missing.wav", IdentityOf(good)};
       },
       invalid, "the audio prompt must be a non-empty regular file",
       "the prefill audio must be a non-empty regular file"},
      {"empty file",
       [](const fs::path& dir, const fs::path&) {
         WriteBytes(dir / "empty.wav", "");
         return Request{dir / "empty.wav", IdentityOf(dir / "empty.wav")};
       },
       invalid, "the audio prompt must be a non-empty regular file",
       "the prefill audio must be a non-empty regular file"},
      {"directory",
       [](const fs::path& dir, const fs::path& good) {
         fs::create_directory(dir / "folder.wav");
         return Request{dir / "folder.wav", IdentityOf(good)};
       },
       invalid, "the audio prompt must be a non-empty regular file",
       "the prefill audio must be a non-empty regular file"},
      {"named pipe",
       [](const fs::path& dir, const fs::path& good) {
         mkfifo((dir / "pipe.wav").c_str(), 0600);
         return Request{dir / "pipe.wav", IdentityOf(good)};
       },
       invalid, "the audio prompt must be a non-empty regular file",
       "the prefill audio must be a non-empty regular file"},
      {"symbolic link to the approved file",
       [](const fs::path& dir, const fs::path& good) {
         // A link is refused even when it points at the approved file, so the final path component
         // is not followed.
         fs::create_symlink(good, dir / "link.wav");
         return Request{dir / "link.wav", IdentityOf(good)};
       },
       invalid, "the audio prompt must be a non-empty regular file",
       "the prefill audio must be a non-empty regular file"},
      {"approved file swapped for a symbolic link", approvedThen([](const fs::path& dir, const fs::path& good) {
         fs::rename(good, dir / "moved.wav");
         fs::create_symlink(dir / "moved.wav", good);
       }),
       invalid, "the audio prompt must be a non-empty regular file",
       "the prefill audio must be a non-empty regular file"},
      {"directory component swapped for a link to a look-alike",
       [](const fs::path& dir, const fs::path&) {
         // The final file is a real regular file, but it is reached through a linked directory and
         // has another inode, so only the identity comparison catches it.
         fs::create_directory(dir / "album");
         EightSampleWavIn(dir / "album" / "take.wav");
         Request request{dir / "album" / "take.wav", IdentityOf(dir / "album" / "take.wav")};
         fs::create_directory(dir / "look-alike");
         EightSampleWavIn(dir / "look-alike" / "take.wav");
         fs::rename(dir / "album", dir / "album-moved");
         fs::create_directory_symlink(dir / "look-alike", dir / "album");
         return request;
       },
       invalid, "the audio prompt no longer matches the approved file",
       "the prefill audio no longer matches the approved file"},
      {"approved file replaced by another", approvedThen([](const fs::path& dir, const fs::path& good) {
         EightSampleWavIn(dir / "other.wav");
         fs::rename(dir / "other.wav", good);
       }),
       invalid, "the audio prompt no longer matches the approved file",
       "the prefill audio no longer matches the approved file"},
      {"rewritten after approval", approvedThen([](const fs::path&, const fs::path& good) {
         struct stat info {};
         stat(good.c_str(), &info);
         std::string bytes = ReadBytes(good);
         bytes[bytes.size() - 1] ^= 1;
         WriteBytes(good, bytes);
         timespec times[2] = {info.st_atim, info.st_mtim};
         times[1].tv_sec += 3;
         utimensat(AT_FDCWD, good.c_str(), times, 0);
       }),
       invalid, "the audio prompt no longer matches the approved file",
       "the prefill audio no longer matches the approved file"},
      {"other device", withIdentity([](AudioPromptIdentity& i) { i.device += 1; }), invalid,
       "the audio prompt no longer matches the approved file", "the prefill audio no longer matches the approved file"},
      {"other inode", withIdentity([](AudioPromptIdentity& i) { i.inode += 1; }), invalid,
       "the audio prompt no longer matches the approved file", "the prefill audio no longer matches the approved file"},
      {"other size", withIdentity([](AudioPromptIdentity& i) { i.size -= 1; }), invalid,
       "the audio prompt no longer matches the approved file", "the prefill audio no longer matches the approved file"},
      {"other modification time", withIdentity([](AudioPromptIdentity& i) { i.mtimeNs += 1; }), invalid,
       "the audio prompt no longer matches the approved file", "the prefill audio no longer matches the approved file"},
      {"other change time", withIdentity([](AudioPromptIdentity& i) { i.ctimeNs -= 1; }), invalid,
       "the audio prompt no longer matches the approved file", "the prefill audio no longer matches the approved file"},
      {"noise",
       [](const fs::path& dir, const fs::path&) {
         // Ten thousand copies of one byte, with no audio header at all.
         WriteBytes(dir / "noise.wav", std::string(10000, '\x3c'));
         return Request{dir / "noise.wav", IdentityOf(dir / "noise.wav")};
       },
       decodeFailed, "the selected file is not a supported audio file",
       "the prefill audio could not be converted to 48 kHz stereo"},
      {"playlist naming an approved file",
       [](const fs::path& dir, const fs::path& good) {
         // The decoder must not follow the playlist to the approved file it names.
         WriteBytes(dir / "list.m3u", "#EXTM3U\n" + good.string() + "\n");
         return Request{dir / "list.m3u", IdentityOf(dir / "list.m3u")};
       },
       decodeFailed, "the selected file is not a supported audio file",
       "the prefill audio could not be converted to 48 kHz stereo"},
      {"header without samples",
       [](const fs::path& dir, const fs::path&) {
         // A valid header with no samples opens but gives no audio to decode.
         WritePcm16Wav(dir / "header.wav", 16000, 1, {});
         return Request{dir / "header.wav", IdentityOf(dir / "header.wav")};
       },
       decodeFailed, "the audio prompt did not contain decodable audio",
       "the prefill audio did not contain decodable audio"},
  };
  // Each case runs for both decoders in its own scratch directory, and each refusal must clear
  // every output the helpers seeded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool prefill : {false, true}) {
      SCOPED_TRACE(prefill ? "prefill" : "audio prompt");
      ScopedTempDir scratch;
      const fs::path good = scratch.path() / "good.wav";
      EightSampleWavIn(good);
      Request request = c.arrange(scratch.path(), good);
      Outcome out = prefill ? Prefill(request.path, request.identity) : Prompt(request.path, request.identity);
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.code, c.code);
      EXPECT_EQ(out.message, prefill ? c.prefillMessage : c.promptMessage);
      EXPECT_TRUE(out.samples.empty());
      EXPECT_TRUE(out.label.empty());
      EXPECT_EQ(out.frames, 0u);
    }
  }
}

// An open of a file that another process holds a write lease on (a file
// server does so) waits until the holder gives it up, by default up to 45 s,
// and the whole helper with it; the approved file's open waits for nothing.
TEST_F(UserAudioDecodingTest, AnOpenThatWouldWaitForALeaseHolderIsRefusedAtOnce) {
  const fs::path file = EightSampleWav(16000);
  const AudioPromptIdentity identity = IdentityOf(file);
  // A write lease can only be taken while no other descriptor has the file open, so the identity
  // is read first and the decoders open it only afterwards.
  const int holder = open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The lease-break signal defaults to SIGIO, which would end the test process; SIGURG is ignored
  // by default, so the holder survives the break notice.
  ASSERT_EQ(fcntl(holder, F_SETSIG, SIGURG), 0);  // the break notice, ignored by default
  ASSERT_EQ(fcntl(holder, F_SETLEASE, F_WRLCK), 0) << std::strerror(errno);
  for (const bool prefill : {false, true}) {
    SCOPED_TRACE(prefill ? "prefill" : "prompt");
    // The rescue releases the lease if the decode hangs; Finish reports whether it had to, which
    // the assertion message reads as the open having waited.
    ScopedHangRescue rescue([&] { return fcntl(holder, F_SETLEASE, F_UNLCK) == 0; });
    const Outcome out = prefill ? Prefill(file, identity) : Prompt(file, identity);
    EXPECT_FALSE(rescue.Finish()) << "the open waited for the lease holder";
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "invalid_audio_prompt");
    EXPECT_EQ(out.message,
              prefill ? "the prefill audio could not be opened safely" : "the audio prompt could not be opened safely");
  }
  close(holder);
  // Once the holder closes, the lease is gone and the same identity decodes, so the refusal came
  // from the lease alone.
  EXPECT_TRUE(Prompt(file, identity).ok);
}

TEST_F(UserAudioDecodingTest, PromptFormatOutsideItsLimitsIsUnsupported) {
  const fs::path slow = scratch_.path() / "slow.wav";
  // A rate of 999 Hz is below what the prompt decoder accepts, and 33 channels exceeds it, while
  // the prefill path accepts both.
  WritePcm16Wav(slow, 999, 1, std::vector<std::int16_t>(999, 1000));
  Outcome out = Prompt(slow);
  EXPECT_EQ(out.code, "audio_prompt_decode_failed");
  EXPECT_EQ(out.message, "the audio prompt has an unsupported audio format");

  const fs::path wide = scratch_.path() / "wide.wav";
  std::vector<std::int16_t> samples(33 * 100);
  // Channel c of each frame holds c times 100, so the first two channels read 0 and 100.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i % 33 * 100);
  WritePcm16Wav(wide, 16000, 33, samples);
  out = Prompt(wide);
  EXPECT_EQ(out.message, "the audio prompt has an unsupported audio format");
  // Prefill takes the first two channels of any file.
  out = Prefill(wide);
  ASSERT_TRUE(out.ok) << out.message;
  // Half the sample count, rounded down to an even index, is the left sample of a middle frame,
  // away from resampler edges.
  EXPECT_NEAR(out.samples[out.samples.size() / 2 & ~size_t(1)], 0.0, 1e-6);
  EXPECT_NEAR(out.samples[(out.samples.size() / 2 & ~size_t(1)) + 1], 100 / 32768.0, 1e-3);
}

// Found by fuzzing: a header rate of about 1.6 GHz made the prefill's
// resampler allocate over half a gigabyte.
TEST_F(UserAudioDecodingTest, AbsurdHeaderRateIsRefusedWithoutAHugeAllocation) {
  const fs::path fast = scratch_.path() / "fast.wav";
  // The prompt decoder refuses the rate as a format, and prefill refuses it before conversion,
  // leaving samples empty.
  WritePcm16Wav(fast, 1600000000, 2, std::vector<std::int16_t>(128, 1000));
  Outcome out = Prompt(fast);
  EXPECT_EQ(out.message, "the audio prompt has an unsupported audio format");
  out = Prefill(fast);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.code, "audio_prompt_decode_failed");
  EXPECT_EQ(out.message, "the prefill audio could not be converted to 48 kHz stereo");
  EXPECT_TRUE(out.samples.empty());
}

TEST_F(UserAudioDecodingTest, FileChangedDuringDecodingIsRefusedAfterwards) {
  for (bool prefill : {false, true}) {
    SCOPED_TRACE(prefill ? "prefill" : "audio prompt");
    // The same path is rewritten for each decoder, so the second pass starts from a fresh file and
    // a fresh identity.
    const fs::path file = scratch_.path() / "changing.wav";
    WritePcm16Wav(file, 44100, 2, SineSamples(44100, 2, 44100, 220.0, 0.3));
    const AudioPromptIdentity identity = IdentityOf(file);
    Outcome out;
    {
      // The file is changed on its first read during the decode, and the decoder must notice after
      // reading, refusing rather than returning what it decoded.
      ScopedChangeOnFirstRead change(file);
      ASSERT_TRUE(change.armed()) << "fanotify is needed to change a file during a read";
      out = prefill ? Prefill(file, identity) : Prompt(file, identity);
    }
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.code, "invalid_audio_prompt");
    EXPECT_EQ(out.message, prefill ? "the prefill audio changed while it was being decoded"
                                   : "the audio prompt changed while it was being decoded");
    EXPECT_TRUE(out.samples.empty());
    EXPECT_EQ(out.frames, 0u);
  }
}

}  // namespace
