// Rendering speed of corvane-audiogram-export at 1080 x 1920: a whole 30 s
// audiogram (900 frames, target at least 30 frames per second) and the drawing
// of one frame (target under 10 ms). Text that cannot fit costs only what can
// be visible: the refusal of a 10^6-character title (target under 2 s, also
// for zero-width spaces), and a frame with a 10^6-character subtitle (target
// under 10 ms for a word of letters; zero-width spaces cost more, being
// visible, but well under a second).
#include <cairo.h>
#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "export/audiogram/brand_image.h"
#include "export/audiogram/frame_drawing.h"
#include "export/audiogram/manifest.h"
#include "export/audiogram/render_fonts.h"
#include "tests/support/scoped_temp_dir.h"

// The process's environment, passed to the spawned renderer.
extern char** environ;

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
// 900 frames are 30 seconds at the manifest's 30 frames per second.
constexpr int kFrames = 900;
constexpr int kRate = 48000;

// Writes a 30 s source wave, a brand image and a render manifest naming them into one temporary
// directory. A custom title or subtitle lets the long-text benchmarks reuse the same setup.
struct BenchFiles {
  corvane::testing::ScopedTempDir dir;
  // Declared after dir, so dir.file is usable in these initialisers.
  std::string manifest = dir.file("manifest.json");
  std::string output = dir.file("out.mp4");

  std::string title;
  std::string subtitle;

  explicit BenchFiles(std::string titleText = "Midnight Drive Along The Coast",
                      std::string subtitleText = "Corvane live session, take 3")
      : title(std::move(titleText)), subtitle(std::move(subtitleText)) {
    writeWave(dir.file("source.wav"));
    writeBrand(dir.file("brand.png"));
    // Written last, because the manifest names the wave and brand files written just above.
    std::ofstream(manifest) << makeManifest().dump();
  }

  // A 220 Hz sine at amplitude 12,000 on both channels, written as one-second blocks 30 times:
  // 1,440,000 frames, matching the manifest's source frame count.
  static void writeWave(const std::string& path) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    std::vector<short> samples(static_cast<size_t>(kRate) * 2);
    for (int second = 0; second < 30; ++second) {
      for (int i = 0; i < kRate; ++i) {
        short value = static_cast<short>(12000 * std::sin(2 * M_PI * 220.0 * i / kRate));
        samples[2 * static_cast<size_t>(i)] = value;
        samples[2 * static_cast<size_t>(i) + 1] = value;
      }
      sf_writef_short(file, samples.data(), kRate);
    }
    sf_close(file);
  }

  static void writeBrand(const std::string& path) {
    // A white disc of radius 200 centred on a 512 x 512 transparent ARGB image.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 512, 512);
    cairo_t* context = cairo_create(surface);
    cairo_set_source_rgb(context, 1, 1, 1);
    cairo_arc(context, 256, 256, 200, 0, 2 * M_PI);
    cairo_fill(context);
    cairo_destroy(context);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
  }

  nlohmann::json makeManifest() const {
    auto rect = [](double x, double y, double w, double h) {
      return nlohmann::json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
    };
    // Five Geist subsets under the source tree's .deps directory; rendering depends on these files
    // being present.
    std::string fonts =
        std::string(CORVANE_SOURCE_DIR) + "/.deps/fonts/node_modules/@fontsource-variable/geist/files/geist-";
    nlohmann::json fontPaths = nlohmann::json::array();
    for (const char* subset : {"latin", "latin-ext", "cyrillic", "cyrillic-ext", "vietnamese"}) {
      fontPaths.push_back(fonts + subset + "-wght-normal.woff2");
    }
    constexpr int kBars = 64;
    nlohmann::json bars = nlohmann::json::array();
    // Bar heights 0.5 + 0.45 sin(0.7k) stay between 0.05 and 0.95.
    for (int k = 0; k < kBars; ++k) bars.push_back(0.5 + 0.45 * std::sin(k * 0.7));
    // barGap = (1080 - 144 - 64 x 9) / 63 = 360 / 63, about 5.71, so 64 bars 9 px wide with 63
    // gaps fill the 936 px waveform box exactly.
    nlohmann::json layout = {
        {"barCount", kBars},
        {"brand", rect(72, 96, 96, 96)},
        {"brandName", rect(184, 112, 400, 64)},
        {"badge", rect(kWidth - 72 - 220, 112, 220, 64)},
        {"title", rect(72, 640, kWidth - 144, 320)},
        {"subtitle", rect(72, 1000, kWidth - 144, 160)},
        {"waveform", rect(72, 1480, kWidth - 144, 200)},
        {"safeInsetX", 72},
        {"safeInsetY", 96},
        {"brandFontSize", 44},
        {"badgeFontSize", 30},
        {"titleFontSize", 110},
        {"subtitleFontSize", 44},
        {"timeBaselineY", 1760},
        {"timeFontSize", 40},
        {"barGap", (kWidth - 144 - kBars * 9.0) / (kBars - 1)},
        {"barWidth", 9},
    };
    // The trim runs from frame 0 to 30 x 48000, so the whole source wave is used.
    return nlohmann::json{
        {"schemaVersion", 3},
        {"sourceWavePath", dir.file("source.wav")},
        {"outputPath", output},
        {"brandPath", dir.file("brand.png")},
        {"fontPaths", fontPaths},
        {"title", title},
        {"subtitle", subtitle},
        {"badgeLabel", "Song"},
        {"width", kWidth},
        {"height", kHeight},
        {"framesPerSecond", 30},
        {"totalFrames", kFrames},
        {"videoBitRate", 8000000},
        {"audioSampleRate", kRate},
        {"audioBitRate", 192000},
        {"sourceSampleRateHz", kRate},
        {"sourceChannelCount", 2},
        {"sourceFrameCount", 30 * kRate},
        {"trimStartFrame", 0},
        {"trimEndFrame", 30 * kRate},
        {"palette", {{"start", "#1A2B6D"}, {"end", "#D0602A"}}},
        {"layout", layout},
        {"bars", bars},
    };
  }
};

// Returns the renderer's exit code, or -1 if it could not be spawned or did not exit normally.
// Only stdout is discarded, so the renderer's stderr still reaches the console.
int runRender(const std::string& manifest) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Writable char arrays, because posix_spawn takes argv as char pointers.
  char program[] = CORVANE_AUDIOGRAM_PROGRAM;
  char command[] = "render";
  std::string path = manifest;
  char* argv[] = {program, command, path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times one full render in a child process. The output is deleted first so each run writes it
// anew; frames_per_second is 900 over the wall time, so 20 s gives 45.
void BM_Render30SecondAudiogram1080x1920(benchmark::State& state) {
  BenchFiles files;
  for (auto _ : state) {
    std::filesystem::remove(files.output);
    auto start = std::chrono::steady_clock::now();
    int code = runRender(files.manifest);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
      state.SkipWithError("render failed");
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["frames_per_second"] = kFrames / seconds;
  }
}
BENCHMARK(BM_Render30SecondAudiogram1080x1920)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The manifest, brand image and fonts are loaded once outside the loop. Each iteration wraps the
// same pixel buffer in a new Cairo surface and draws one frame, so surface setup is part of the
// measured time.
void drawFrames(benchmark::State& state, const BenchFiles& files) {
  audiogram::RenderManifest manifest = audiogram::readRenderManifest(files.manifest);
  audiogram::ScopedImage brand = audiogram::checkBrandImage(manifest.brandPath);
  audiogram::RenderFonts fonts = audiogram::makeRenderFonts(manifest);
  int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, kWidth);
  std::vector<unsigned char> pixels(static_cast<size_t>(stride) * kHeight);
  int64_t frame = 0;
  for (auto _ : state) {
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32, kWidth, kHeight, stride);
    cairo_t* context = cairo_create(surface);
    audiogram::drawAudiogramFrame(context, frame, manifest, fonts, brand);
    cairo_destroy(context);
    // The context is destroyed and the surface flushed inside the iteration, so the drawing has
    // finished when the iteration ends.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    benchmark::DoNotOptimize(pixels.data());
    // 37 shares no factor with 900, so stepping by 37 visits all 900 frames (0, 37, 74, ...)
    // before any repeats.
    frame = (frame + 37) % kFrames;
  }
}

// The temporary BenchFiles lives until drawFrames returns, so its files exist for the whole run.
void BM_DrawOneFrame1080x1920(benchmark::State& state) { drawFrames(state, BenchFiles()); }
BENCHMARK(BM_DrawOneFrame1080x1920)->Unit(benchmark::kMillisecond);

std::string zeroWidthSpaces(int count) {
  std::string text;
  // U+200B is three bytes in UTF-8, so 10^6 of them make a 3,000,000-byte string.
  for (int i = 0; i < count; ++i) text += "\u200b";
  return text;
}

// Each iteration times one refusal: makeRenderFonts must throw std::runtime_error for a title that
// cannot fit. If it returns normally, the benchmark stops with an error.
void refuseTitle(benchmark::State& state, const std::string& title) {
  BenchFiles files(title);
  audiogram::RenderManifest manifest = audiogram::readRenderManifest(files.manifest);
  for (auto _ : state) {
    try {
      audiogram::makeRenderFonts(manifest);
      state.SkipWithError("the title fitted");
      return;
    } catch (const std::runtime_error&) {
    }
  }
}

// No size of the sequence fits one word of 10^6 letters, nor a line of 10^6
// zero-width spaces.
void BM_RefuseMillionCharacterTitle(benchmark::State& state) {
  // Argument 0 gives one 10^6-letter word; argument 1 gives 10^6 zero-width spaces.
  refuseTitle(state, state.range(0) == 0 ? std::string(1000000, 'A') : zeroWidthSpaces(1000000));
}
BENCHMARK(BM_RefuseMillionCharacterTitle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One word of 10^6 letters, and 10^6 zero-width spaces.
void BM_DrawOneFrameWithMillionCharacterSubtitle(benchmark::State& state) {
  std::string subtitle = state.range(0) == 0 ? std::string(1000000, 'A') : zeroWidthSpaces(1000000);
  drawFrames(state, BenchFiles("Midnight Drive Along The Coast", subtitle));
}
BENCHMARK(BM_DrawOneFrameWithMillionCharacterSubtitle)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
