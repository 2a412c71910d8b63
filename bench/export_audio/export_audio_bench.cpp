// corvane-audio-export against FFmpeg's command line doing the same
// conversion of the same file: ten minutes of 48 kHz stereo PCM encoded to
// each format, and a ten-minute MP3 decoded to a 44.1 kHz WAV.
//
// Reports the wall time of one conversion and "realtime", the audio's
// length over that time.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/support/scoped_temp_dir.h"

// The process's environment, handed unchanged to every spawned converter.
extern char** environ;

namespace {

// Ten minutes of input. It sets both the length of the generated files and the audio time behind
// the realtime counter.
constexpr int kSeconds = 600;
constexpr int kEncodeRate = 48000;

// Runs a program with its output thrown away; true when it exits with 0.
bool run(const std::vector<std::string>& command) {
  // posix_spawn needs mutable char pointers, so argv points into a local copy of the strings,
  // which lives until the spawn call. The trailing nullptr ends the list as exec requires.
  std::vector<char*> argv;
  std::vector<std::string> copies = command;
  for (auto& argument : copies) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so converter output never mixes with the benchmark
  // report and nothing waits on the terminal.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program, as the program
  // macros give.
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return false;
  }
  int status = 0;
  // Only a normal exit with status 0 counts as success. A child ended by a signal returns false.
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes the low `width` bytes of value, least significant first. For example, 48000 (0xBB80) with
// width 4 writes 80 BB 00 00.
void putLE(std::ofstream& out, uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    out.put(static_cast<char>(value >> (8 * i)));
  }
}

// Two tones and white noise, 16-bit stereo.
void writeStereoWav(const std::string& path, int rate, int seconds) {
  // For 48 kHz and 600 s this is 28,800,000 frames, or 115,200,000 data bytes at 4 bytes per
  // frame, which still fits the 32-bit RIFF sizes.
  const uint32_t frames = static_cast<uint32_t>(rate) * static_cast<uint32_t>(seconds);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  putLE(out, 36 + frames * 4, 4);
  out.write("WAVEfmt ", 8);
  // fmt chunk: 16 bytes long, PCM tag 1, two channels, the rate, a byte rate of rate x 4, a block
  // align of 4, and 16 bits per sample.
  putLE(out, 16, 4);
  putLE(out, 1, 2);
  putLE(out, 2, 2);
  putLE(out, static_cast<uint32_t>(rate), 4);
  putLE(out, static_cast<uint32_t>(rate) * 4, 4);
  putLE(out, 4, 2);
  putLE(out, 16, 2);
  out.write("data", 4);
  putLE(out, frames * 4, 4);
  std::vector<int16_t> block;
  // A fixed seed makes every run write identical noise, so each conversion sees the same input.
  uint32_t noise = 1;
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int c = 0; c < 2; ++c) {
      noise = noise * 1664525u + 1013904223u;
      // The top 24 bits of the generator (0 to 16,777,215), divided by 2^23, give 0 to 2;
      // subtracting 1 gives noise in [-1, 1).
      const double white = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
      // Left is 220 Hz and right 330 Hz, both with a 3 kHz tone. The peaks add to at most 0.3 +
      // 0.1 + 0.15 = 0.55, so the 16-bit values never clip.
      const double value =
          0.3 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) + 0.1 * std::sin(2 * M_PI * 3000.0 * t) + 0.15 * white;
      block.push_back(static_cast<int16_t>(std::lround(value * 32767.0)));
    }
    // Writes in blocks of 65,536 samples (32,768 stereo frames), plus whatever remains after the
    // last frame.
    if (block.size() >= 65536 || i + 1 == frames) {
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
      block.clear();
    }
  }
}

struct Files {
  corvane::testing::ScopedTempDir dir;
  std::string wav = dir.file("in.wav");
  std::string mp3 = dir.file("in.mp3");

  Files() {
    writeStereoWav(wav, kEncodeRate, kSeconds);
    // The MP3 at 44.1 kHz, so its ten minutes decode to exactly the longest
    // WAV the program writes.
    const std::string source = dir.file("mp3-source.wav");
    writeStereoWav(source, 44100, kSeconds);
    // Only FFmpeg makes the MP3 input, so failure here ends the process. The 44.1 kHz source is
    // deleted once encoded.
    if (!run({CORVANE_FFMPEG_PROGRAM, "-nostdin", "-y", "-i", source, "-c:a", "libmp3lame", "-b:a", "192k", mp3})) {
      std::fprintf(stderr, "could not make the MP3\n");
      std::exit(1);
    }
    std::remove(source.c_str());
  }
};

// Built on first use, so the input files are written once and shared by every benchmark.
Files& files() {
  static Files instance;
  return instance;
}

// Deletes the output before each run, so every conversion writes a fresh file. Only spawn-to-exit
// time is reported. As a rate, realtime is total audio seconds over total measured time: three
// runs of 600 s taking 30 s in all give 60.
void timeConversion(benchmark::State& state, const std::string& output, const std::vector<std::string>& command) {
  for (auto _ : state) {
    std::remove(output.c_str());
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run(command);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!ok) {
      state.SkipWithError("the conversion failed");
      break;
    }
    state.SetIterationTime(elapsed.count());
  }
  std::remove(output.c_str());
  state.counters["realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

struct Format {
  const char* word;
  std::vector<std::string> ffmpegOptions;  // the same conversion on FFmpeg's command line
};

// Indexed by the benchmark argument, so the order and count of these five entries must match
// DenseRange(0, 4) below.
const std::vector<Format>& formats() {
  static const std::vector<Format> kFormats = {
      {"aac", {"-c:a", "aac", "-b:a", "256k", "-f", "adts"}},
      {"m4a", {"-c:a", "aac", "-b:a", "256k", "-f", "ipod"}},
      {"mp4", {"-c:a", "aac", "-b:a", "256k", "-f", "mp4"}},
      {"aiff", {"-c:a", "pcm_s16be", "-f", "aiff"}},
      {"flac", {"-c:a", "flac", "-frame_size", "192", "-f", "flac"}},
  };
  return kFormats;
}

void BM_Encode(benchmark::State& state) {
  const Format& format = formats()[static_cast<size_t>(state.range(0))];
  const std::string output = files().dir.file(std::string("out.") + format.word);
  state.SetLabel(format.word);
  timeConversion(state, output, {CORVANE_AUDIO_EXPORT_PROGRAM, format.word, files().wav, output});
}

void BM_EncodeWithFfmpegCli(benchmark::State& state) {
  const Format& format = formats()[static_cast<size_t>(state.range(0))];
  const std::string output = files().dir.file(std::string("cli.") + format.word);
  state.SetLabel(format.word);
  std::vector<std::string> command = {CORVANE_FFMPEG_PROGRAM, "-nostdin", "-y", "-i", files().wav};
  command.insert(command.end(), format.ffmpegOptions.begin(), format.ffmpegOptions.end());
  command.push_back(output);
  timeConversion(state, output, command);
}

void BM_DecodeMp3(benchmark::State& state) {
  const std::string output = files().dir.file("decoded.wav");
  timeConversion(state, output, {CORVANE_AUDIO_EXPORT_PROGRAM, "decode-wav", files().mp3, output});
}

// -ar 44100 and pcm_s16le ask FFmpeg for the 44.1 kHz 16-bit WAV the export program's decode
// writes.
void BM_DecodeMp3WithFfmpegCli(benchmark::State& state) {
  const std::string output = files().dir.file("cli-decoded.wav");
  timeConversion(
      state, output,
      {CORVANE_FFMPEG_PROGRAM, "-nostdin", "-y", "-i", files().mp3, "-ar", "44100", "-c:a", "pcm_s16le", output});
}

// DenseRange(0, 4) runs every format in formats(). Three manually timed iterations keep each
// ten-minute conversion set short.
BENCHMARK(BM_Encode)->DenseRange(0, 4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeWithFfmpegCli)->DenseRange(0, 4)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMp3)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeMp3WithFfmpegCli)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
