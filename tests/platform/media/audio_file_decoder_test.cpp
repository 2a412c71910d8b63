/*
 * Tests AudioFileDecoder on files made at run time in a scratch directory: WAV written directly,
 * other containers through ffmpeg. The decoder is driven as Open, then SetOutputFormat, then Read
 * until it returns something other than Data. DecodeAll runs that read loop and collects the
 * interleaved samples. The tests cover nine containers and codecs, channel mapping, exact frame
 * delivery, resampler flushing, damaged and mutated input, a silent stderr, and header values that
 * would size large allocations.
 */
#include "platform/media/audio_file_decoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "tests/platform/media/test_audio_fixtures.h"
#include "tests/support/checkout_files.h"

// The sanitizers' allocation hooks, when the test runs under one.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

namespace fs = std::filesystem;

namespace {

// Result of DecodeAll: the status that ended the loop, the interleaved samples and the number of
// frames.
struct Decoded {
  AudioFileDecoder::ReadStatus last = AudioFileDecoder::ReadStatus::Data;
  std::vector<float> samples;
  size_t frames = 0;
};

// Reads chunk frames at a time and keeps only the first got * channels samples of each read. The
// loop stops when Read returns a status other than Data or once maxFrames is reached. If the frame
// limit stopped it, last stays Data.
Decoded DecodeAll(AudioFileDecoder& decoder, int channels, size_t chunk = 8192, size_t maxFrames = SIZE_MAX) {
  Decoded decoded;
  std::vector<float> buffer(chunk * static_cast<size_t>(channels));
  while (decoded.frames < maxFrames) {
    size_t got = 0;
    decoded.last = decoder.Read(buffer.data(), chunk, got);
    if (decoded.last != AudioFileDecoder::ReadStatus::Data) break;
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, chunk);
    decoded.samples.insert(decoded.samples.end(), buffer.begin(),
                           buffer.begin() + static_cast<std::ptrdiff_t>(got * channels));
    decoded.frames += got;
  }
  return decoded;
}

// Largest single allocation size seen by RecordAllocation; it stays 0 when no sanitizer hook was
// installed.
std::atomic<size_t> largestAllocation{0};

// Raises largestAllocation to size with a compare-and-swap loop, as the hook may run on any
// thread. A failed compare_exchange_weak reloads largest, and the loop ends once the stored value
// is at least size.
void RecordAllocation(const volatile void*, size_t size) {
  size_t largest = largestAllocation.load();
  while (size > largest && !largestAllocation.compare_exchange_weak(largest, size)) {
  }
}

void IgnoreFree(const volatile void*) {}

double Rms(const std::vector<float>& samples, size_t begin, size_t end) {
  double sum = 0;
  for (size_t i = begin; i < end; ++i) sum += double(samples[i]) * samples[i];
  return std::sqrt(sum / double(end - begin));
}

class AudioFileDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One second of a 440 Hz sine at half level, stereo, 44.1 kHz.
    WritePcm16Wav(source_, 44100, 2, SineSamples(44100, 2, 44100, 440.0, 0.5));
  }
  ScopedTempDir scratch_;
  // Members initialize in declaration order, so scratch_ exists before source_ takes its path from
  // it.
  fs::path source_ = scratch_.path() / "source.wav";
};

TEST_F(AudioFileDecoderTest, DecodesEveryContainerAndCodecToBothTargetFormats) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"pcm.wav", {}},
      {"pcm.aiff", {"-c:a", "pcm_s16be"}},
      {"compressed.caf", {"-c:a", "pcm_mulaw"}},
      {"lame.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
      {"lossless.flac", {"-c:a", "flac"}},
      {"aac.m4a", {"-c:a", "aac", "-b:a", "128k"}},
      {"vorbis.ogg", {"-c:a", "vorbis", "-strict", "-2", "-ac", "2"}},
      {"sony.w64", {"-c:a", "pcm_s16le"}},
      {"planar.mp4", {"-c:a", "aac", "-ar", "48000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = scratch_.path() / c.name;
    ASSERT_TRUE(ConvertWithFfmpeg(source_, c.arguments, file));
    // Each file is decoded to 16 kHz mono and to 48 kHz stereo. Each target gets a fresh decoder,
    // because a second SetOutputFormat on the same decoder is refused.
    for (auto [rate, channels] : {std::pair{16000, 1}, std::pair{48000, 2}}) {
      AudioFileDecoder decoder;
      ASSERT_TRUE(decoder.Open(file.string()));
      EXPECT_EQ(decoder.processingFormat().channels, 2);
      EXPECT_GT(decoder.processingFormat().sampleRate, 0);
      ASSERT_TRUE(decoder.SetOutputFormat(rate, channels));
      Decoded decoded = DecodeAll(decoder, channels);
      EXPECT_EQ(decoded.last, AudioFileDecoder::ReadStatus::EndOfStream);
      // Encoders may pad a little; the length stays near one second.
      EXPECT_NEAR(double(decoded.frames), rate, rate * 0.08);
      // Needs at least half a second of samples so the RMS window below, from a quarter to half of
      // all samples, is filled.
      ASSERT_GT(decoded.samples.size(), size_t(rate) / 2);
      // A 0.5 sine has an RMS of about 0.354.
      EXPECT_NEAR(Rms(decoded.samples, decoded.samples.size() / 4, decoded.samples.size() / 2), 0.354, 0.03);
    }
  }
}

TEST_F(AudioFileDecoderTest, RefusesWhatIsNotALocalAudioFile) {
  // Each file is empty, not audio, a bare 12-byte RIFF/size/WAVE header, or a playlist or concat
  // list naming the valid source; none of them may open.
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty.wav", ""},
      {"noise.wav", std::string(4096, '\x5a')},
      {"text.mp3", "just some words, not audio\n"},
      {"playlist.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n" + source_.string() + "\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile " + source_.string() + "\n"},
      {"header-only.wav", ReadBytes(source_).substr(0, 12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(scratch_.path() / c.name, c.bytes);
    AudioFileDecoder decoder;
    EXPECT_FALSE(decoder.Open((scratch_.path() / c.name).string()));
    // got starts nonzero so the check below shows that Read on an unopened decoder sets it to 0 as
    // well as returning Failed.
    size_t got = 7;
    float sample = 0;
    EXPECT_EQ(decoder.Read(&sample, 1, got), AudioFileDecoder::ReadStatus::Failed);
    EXPECT_EQ(got, 0u);
  }
  AudioFileDecoder decoder;
  EXPECT_FALSE(decoder.Open((scratch_.path() / "missing.wav").string()));
}

TEST_F(AudioFileDecoderTest, MapsChannelsByAverageForMonoAndByCopyForStereo) {
  // Mono output averages all input channels. Stereo output takes the first two, and a mono input
  // goes to both. For example, stereo 0.5 and -0.25 average to 0.125, and four channels 0.1 to 0.4
  // average to 0.25.
  struct Case {
    const char* name;
    int inputChannels;
    std::vector<float> frame;
    std::vector<float> mono;
    std::vector<float> stereo;
  } cases[] = {
      {"mono", 1, {0.5f}, {0.5f}, {0.5f, 0.5f}},
      {"stereo", 2, {0.5f, -0.25f}, {0.125f}, {0.5f, -0.25f}},
      {"four channels", 4, {0.1f, 0.2f, 0.3f, 0.4f}, {0.25f}, {0.1f, 0.2f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples;
    for (int i = 0; i < 4800; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
    const fs::path file = scratch_.path() / "channels.wav";
    WriteFloatWav(file, 48000, c.inputChannels, samples);
    for (const std::vector<float>* expected : {&c.mono, &c.stereo}) {
      const int channels = static_cast<int>(expected->size());
      AudioFileDecoder decoder;
      ASSERT_TRUE(decoder.Open(file.string()));
      EXPECT_EQ(decoder.processingFormat().channels, c.inputChannels);
      ASSERT_TRUE(decoder.SetOutputFormat(48000, channels));
      // Chunks of 1000 split the 4800 frames into four full reads and one of 800. The rate is
      // unchanged, so samples must match within 1e-6.
      Decoded decoded = DecodeAll(decoder, channels, 1000);
      ASSERT_EQ(decoded.frames, 4800u);
      for (size_t i = 0; i < decoded.samples.size(); ++i) {
        ASSERT_NEAR(decoded.samples[i], (*expected)[i % channels], 1e-6) << i;
      }
    }
  }
}

TEST_F(AudioFileDecoderTest, FlushesTheResamplerAtTheEnd) {
  const fs::path file = scratch_.path() / "short.wav";
  // Eight frames at 8 kHz upsampled to 16 kHz should give about 16 frames. The inputs range from
  // 1000/32768 (about 0.03) to 8000/32768 (about 0.24). A peak above 0.05 shows the resampler's
  // buffered tail came out.
  WritePcm16Wav(file, 8000, 1, {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000});
  AudioFileDecoder decoder;
  ASSERT_TRUE(decoder.Open(file.string()));
  ASSERT_TRUE(decoder.SetOutputFormat(16000, 1));
  Decoded decoded = DecodeAll(decoder, 1);
  EXPECT_EQ(decoded.last, AudioFileDecoder::ReadStatus::EndOfStream);
  EXPECT_NEAR(double(decoded.frames), 16.0, 2.0);
  double peak = 0;
  for (float sample : decoded.samples) peak = std::max(peak, double(std::fabs(sample)));
  EXPECT_GT(peak, 0.05);
}

TEST_F(AudioFileDecoderTest, HandsOutExactlyTheFramesAskedFor) {
  const fs::path file = scratch_.path() / "exact.wav";
  std::vector<std::int16_t> ramp(20000);
  // Values stay below 20000, so i % 30000 never wraps and every value fits int16.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i % 30000);
  WritePcm16Wav(file, 16000, 1, ramp);
  AudioFileDecoder decoder;
  ASSERT_TRUE(decoder.Open(file.string()));
  ASSERT_TRUE(decoder.SetOutputFormat(16000, 1));
  // 777 does not divide 20000: 25 full reads give 19425 frames and a last read gives 575, so no
  // frame may be lost or repeated at chunk edges. At the same rate, each sample is exactly its
  // int16 value over 32768.
  Decoded decoded = DecodeAll(decoder, 1, 777);
  ASSERT_EQ(decoded.frames, ramp.size());
  for (size_t i = 0; i < ramp.size(); ++i) ASSERT_FLOAT_EQ(decoded.samples[i], ramp[i] / 32768.0f);
}

TEST_F(AudioFileDecoderTest, TruncatedAndDamagedFilesDecodeWhatIsThere) {
  const std::string wav = ReadBytes(source_);
  // Half the 176444-byte WAV plus one byte leaves 88179 data bytes, that is 22044 whole stereo
  // frames and 3 stray bytes. At 48 kHz that is about 24000 frames, inside the bounds checked
  // below.
  WriteBytes(scratch_.path() / "truncated.wav", wav.substr(0, wav.size() / 2 + 1));
  ASSERT_TRUE(ConvertWithFfmpeg(source_, {"-c:a", "libmp3lame"}, scratch_.path() / "damaged.mp3"));
  std::string mp3 = ReadBytes(scratch_.path() / "damaged.mp3");
  // 600 bytes starting a third of the way in are overwritten with i * 37, and the last 100 bytes
  // are cut off.
  for (size_t i = mp3.size() / 3; i < mp3.size() / 3 + 600; ++i) mp3[i] = static_cast<char>(i * 37);
  WriteBytes(scratch_.path() / "damaged.mp3", mp3.substr(0, mp3.size() - 100));

  for (const char* name : {"truncated.wav", "damaged.mp3"}) {
    SCOPED_TRACE(name);
    AudioFileDecoder decoder;
    ASSERT_TRUE(decoder.Open((scratch_.path() / name).string()));
    ASSERT_TRUE(decoder.SetOutputFormat(48000, 2));
    Decoded decoded = DecodeAll(decoder, 2);
    // A damaged file may end with EndOfStream or Failed, as long as the intact part was decoded.
    EXPECT_NE(decoded.last, AudioFileDecoder::ReadStatus::Data);
    EXPECT_GT(decoded.frames, 10000u);
    EXPECT_LT(decoded.frames, 48000u * 11 / 10);
  }
}

TEST_F(AudioFileDecoderTest, MutatedFilesEndInDataOrAClearFailure) {
  // A fixed seed makes the mutations the same on every run.
  std::mt19937 random(7);
  for (const char* name : {"seed.wav", "seed.mp3", "seed.flac", "seed.m4a", "seed.caf", "seed.ogg"}) {
    const fs::path seed = scratch_.path() / name;
    if (seed.extension() == ".wav") {
      fs::copy_file(source_, seed);
    } else {
      std::vector<std::string> arguments;
      if (seed.extension() == ".caf") arguments = {"-c:a", "pcm_mulaw"};
      if (seed.extension() == ".ogg") arguments = {"-c:a", "vorbis", "-strict", "-2"};
      ASSERT_TRUE(ConvertWithFfmpeg(source_, arguments, seed));
    }
    const std::string original = ReadBytes(seed);
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      std::string bytes = original;
      // Each round changes 1 to 40 bytes. Even rounds hit only the first 4096 bytes, odd rounds
      // anywhere. Rounds 4, 9, 14 and so on also cut the file to a random shorter length, possibly
      // zero.
      const int flips = 1 + static_cast<int>(random() % 40);
      for (int i = 0; i < flips; ++i) {
        // Most damage lands in the first kilobytes, where headers live.
        size_t at = random() % (round % 2 == 0 ? std::min<size_t>(bytes.size(), 4096) : bytes.size());
        bytes[at] = static_cast<char>(random());
      }
      if (round % 5 == 4) bytes.resize(random() % bytes.size());
      const fs::path file = scratch_.path() / "mutated";
      WriteBytes(file, bytes);
      AudioFileDecoder decoder;
      // Refusal at Open or SetOutputFormat is an accepted outcome. Decoded data is not checked, so
      // a round passes unless decoding crashes or a sanitizer reports. 160000 frames is ten
      // seconds at 16 kHz.
      if (!decoder.Open(file.string()) || !decoder.SetOutputFormat(16000, 1)) continue;
      // A damaged header may claim any rate; the callers stop at a limit too.
      DecodeAll(decoder, 1, 4096, 160000);
    }
  }
}

TEST_F(AudioFileDecoderTest, DamagedFilesLeaveTheStandardStreamsQuiet) {
  ASSERT_TRUE(ConvertWithFfmpeg(source_, {"-c:a", "libmp3lame"}, scratch_.path() / "damaged.mp3"));
  std::string mp3 = ReadBytes(scratch_.path() / "damaged.mp3");
  // Inverting every 417th byte from offset 2000 damages frames all along the file without
  // shortening it.
  for (size_t i = 2000; i < mp3.size(); i += 417) mp3[i] = static_cast<char>(~mp3[i]);
  WriteBytes(scratch_.path() / "damaged.mp3", mp3);
  WriteBytes(scratch_.path() / "noise.wav", "RIFF\x10\0\0\0WAVEfmt " + std::string(300, '\x7f'));

  const fs::path captured = scratch_.path() / "stderr.txt";
  // stderr is flushed before and after the redirection so buffered text lands on the correct side
  // of it. dup2 points descriptor 2 at the capture file, and the saved copy restores it
  // afterwards.
  fflush(stderr);
  const int savedStderr = dup(STDERR_FILENO);
  const int capture = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(capture, 0);
  dup2(capture, STDERR_FILENO);
  for (const char* name : {"damaged.mp3", "noise.wav"}) {
    AudioFileDecoder decoder;
    if (decoder.Open((scratch_.path() / name).string()) && decoder.SetOutputFormat(16000, 1)) {
      DecodeAll(decoder, 1);
    }
  }
  fflush(stderr);
  dup2(savedStderr, STDERR_FILENO);
  close(savedStderr);
  close(capture);
  EXPECT_EQ(ReadBytes(captured), "");
}

// SetOutputFormat needs an open file, refuses rate 0 and 3 channels, and is accepted only once per
// decoder.
TEST_F(AudioFileDecoderTest, RefusesOutputFormatsItCannotMake) {
  AudioFileDecoder decoder;
  EXPECT_FALSE(decoder.SetOutputFormat(16000, 1));  // nothing open
  ASSERT_TRUE(decoder.Open(source_.string()));
  EXPECT_FALSE(decoder.SetOutputFormat(0, 1));
  EXPECT_FALSE(decoder.SetOutputFormat(16000, 3));
  ASSERT_TRUE(decoder.SetOutputFormat(16000, 1));
  EXPECT_FALSE(decoder.SetOutputFormat(48000, 2));  // already set
}

// Found by fuzzing: an M4A whose chunk offset table claims 134 million
// entries made the demuxer allocate a gigabyte for a 1 KiB file.
TEST_F(AudioFileDecoderTest, ClaimedTableSizesDoNotBecomeHugeAllocations) {
  const fs::path file = scratch_.path() / "claims.m4a";
  // A 0.05 s AAC at 16 kHz keeps the file tiny, so an allocation sized from the claimed table
  // stands far above anything the file needs.
  ASSERT_TRUE(ConvertWithFfmpeg(source_, {"-t", "0.05", "-c:a", "aac", "-ar", "16000"}, file));
  std::string m4a = ReadBytes(file);
  // The entry count is the 32-bit value 8 bytes past the "stco" tag. Setting its top byte to 0x08
  // claims at least 0x08000000 entries.
  const size_t table = m4a.find("stco");
  ASSERT_NE(table, std::string::npos);
  m4a[table + 8] = 0x08;  // top byte of the entry count, after version and flags
  WriteBytes(file, m4a);

  // The weak declaration leaves the function null without a sanitizer. Then no hook is installed,
  // largestAllocation stays 0 and the check below passes.
  if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(RecordAllocation, IgnoreFree), 0);
  }
  AudioFileDecoder decoder;
  if (decoder.Open(file.string()) && decoder.SetOutputFormat(48000, 2)) DecodeAll(decoder, 2);
  // 128 << 20 is 134217728 bytes, 128 MiB.
  EXPECT_LE(largestAllocation.load(), size_t{128} << 20);
}

// A header's rate sizes the resampler's filter: an absurd one must be
// refused, not turned into an allocation of gigabytes.
TEST_F(AudioFileDecoderTest, RefusesStreamRatesNoAudioFileHas) {
  // Only the header's rate matters: the same 64 frames are written under each claimed rate. Open
  // accepts all three, while SetOutputFormat accepts 384000 and refuses 384001 and above.
  for (const int rate : {384000, 384001, 1600000000}) {
    const fs::path file = scratch_.path() / "rate.wav";
    WritePcm16Wav(file, rate, 2, SineSamples(8000, 2, 64, 440.0, 0.5));
    AudioFileDecoder decoder;
    ASSERT_TRUE(decoder.Open(file.string())) << rate;
    EXPECT_EQ(decoder.SetOutputFormat(48000, 2), rate == 384000) << rate;
  }
}

}  // namespace

// Found by fuzzing: MP3 frames describe themselves, so a stream can change
// its rate and channel count midway (the decoder's own parameters follow
// it); the resampler set up for the opening frames read past the channels
// of the later ones.
TEST_F(AudioFileDecoderTest, AStreamThatChangesItsFormatMidwayFailsCleanly) {
  // The fixture is a checked-in MP3 whose frames change format partway. Both targets must end with
  // Failed rather than EndOfStream.
  const fs::path file = corvane::testing::CheckoutFile("tests/platform/media/fixtures/channels-drop-midway.mp3");
  for (auto [rate, channels] : {std::pair{16000, 1}, std::pair{48000, 2}}) {
    SCOPED_TRACE(channels);
    AudioFileDecoder decoder;
    ASSERT_TRUE(decoder.Open(file.string()));
    ASSERT_TRUE(decoder.SetOutputFormat(rate, channels));
    EXPECT_EQ(DecodeAll(decoder, channels).last, AudioFileDecoder::ReadStatus::Failed);
  }
}
