// Decoding speed of user audio: a 28 s 48 kHz stereo prefill file and a 10 s
// audio prompt from a 44.1 kHz MP3. "x_realtime" is how many seconds of audio
// one second of decoding yields.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "session/audio_prompt_identity.h"
#include "session/user_audio_decoding.h"
#include "tests/platform/media/test_audio_fixtures.h"

namespace {

// Returns a default identity when stat fails; otherwise the identity is filled from the file's
// stat data. It is taken once, before the loop, so every decode is given the same identity.
AudioPromptIdentity IdentityOf(const std::filesystem::path& file) {
  struct stat info {};
  AudioPromptIdentity identity;
  if (stat(file.c_str(), &info) != 0) return identity;
  AudioPromptIdentityFromStat(info, identity);
  return identity;
}

void ReportRealTime(benchmark::State& state, double secondsOfAudio) {
  // kIsRate divides by elapsed time: 20 iterations of 28 s of audio in 2 s give 280 seconds of
  // audio per second.
  state.counters["x_realtime"] =
      benchmark::Counter(secondsOfAudio * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodePrefillWav28Seconds(benchmark::State& state) {
  ScopedTempDir scratch;
  const auto file = scratch.path() / "prefill.wav";
  // The prefill file is 28 s of stereo sine at 48 kHz, written as 16-bit PCM outside the timed
  // loop.
  WritePcm16Wav(file, 48000, 2, SineSamples(48000, 2, 28 * 48000, 440.0, 0.5));
  const AudioPromptIdentity identity = IdentityOf(file);
  // The outputs are declared outside the loop, so each iteration decodes into the same vectors.
  std::vector<float> samples;
  std::uint64_t frames = 0;
  std::string code;
  std::string message;
  for (auto _ : state) {
    // A failed decode stops the benchmark with its message instead of timing a run that did not
    // decode.
    if (!DecodePrefillAudio(file, identity, samples, frames, code, message)) {
      state.SkipWithError(message.c_str());
      break;
    }
    benchmark::DoNotOptimize(samples.data());
  }
  ReportRealTime(state, 28.0);
}
BENCHMARK(BM_DecodePrefillWav28Seconds)->Unit(benchmark::kMillisecond);

void BM_DecodeAudioPromptFromMp3(benchmark::State& state) {
  ScopedTempDir scratch;
  const auto source = scratch.path() / "source.wav";
  const auto file = scratch.path() / "prompt.mp3";
  WritePcm16Wav(source, 44100, 2, SineSamples(44100, 2, 10 * 44100, 440.0, 0.5));
  // ffmpeg encodes the WAV as a 192 kbit/s MP3. If that fails, the benchmark is skipped with an
  // error before any timing.
  if (!ConvertWithFfmpeg(source, {"-c:a", "libmp3lame", "-b:a", "192k"}, file)) {
    state.SkipWithError("ffmpeg could not make the MP3");
    return;
  }
  const AudioPromptIdentity identity = IdentityOf(file);
  std::vector<float> samples;
  std::string label;
  std::string code;
  std::string message;
  for (auto _ : state) {
    if (!DecodeAudioPrompt(file, identity, samples, label, code, message)) {
      state.SkipWithError(message.c_str());
      break;
    }
    benchmark::DoNotOptimize(samples.data());
  }
  ReportRealTime(state, 10.0);
}
BENCHMARK(BM_DecodeAudioPromptFromMp3)->Unit(benchmark::kMillisecond);

}  // namespace
