/*
 * Runs the audiogram renderer as a child process through the fixture helpers and checks what it
 * leaves behind: stdout progress and completion lines, the stderr message, the exit code, the MP4
 * as probeMedia and decodeVideoFrame read it back, and the temporary audio files beside the
 * output. The pixel tests compare decoded colours and luma against values worked out from the
 * manifest's layout and palette. The other tests drive failure paths: layouts that do not fit,
 * SIGTERM or SIGINT at set points of a render, an output directory removed or renamed mid-run,
 * SIGKILL, and a stdout reader that goes away. Most of them expect both the output and its
 * temporary audio to be gone afterwards.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/export/audiogram/audiogram_fixture.h"
#include "tests/export/audiogram/media_probe.h"

namespace audiogram_test {
namespace {

// The H.264 profile_idc value of High profile, compared with the profile probeMedia reports.
constexpr int kH264High = 100;

struct FrameSize {
  int width;
  int height;
};

// Each FrameSize value runs the render test once.
class AudiogramFrameSizes : public ::testing::TestWithParam<FrameSize> {};

// Counts the lines of text that begin with prefix. A last line with no newline still counts, and
// empty text gives zero.
int countLines(const std::string& text, const std::string& prefix) {
  int count = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (text.compare(start, prefix.size(), prefix) == 0) ++count;
    // On the last line find returns npos, so start jumps to the end and the loop stops.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return count;
}

// Each RGB component may differ from expected by up to 12, which leaves room for lossy encoding.
void expectColorNear(const DecodedFrame& frame, int x, int y, const int expected[3], const char* where) {
  int rgb[3];
  frame.pixel(x, y, rgb);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[c], expected[c], 12) << where << " component " << c;
}

TEST_P(AudiogramFrameSizes, RendersVideoAudioAndFramePixels) {
  const FrameSize size = GetParam();
  ScopedTempDir dir;
  constexpr int kFrames = 11;
  Json manifest = makeManifest(dir, size.width, size.height, kFrames);
  RunResult run = renderManifest(dir, manifest);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // One progress line per frame, so exactly 11 lines begin with the render progress prefix.
  EXPECT_EQ(countLines(run.out, "{\"type\":\"progress\",\"phase\":\"render\",\"completedFrames\":"), kFrames);
  // The final progress line must be followed directly by the complete line, so completion comes
  // after every frame with nothing written between them.
  EXPECT_NE(run.out.find("{\"type\":\"progress\",\"phase\":\"render\",\"completedFrames\":11,\"totalFrames\":11}\n"
                         "{\"type\":\"complete\",\"ok\":true}\n"),
            std::string::npos);
  // A successful render leaves no temporary audio beside the output.
  EXPECT_TRUE(temporaryAudioFiles(dir).empty());

  MediaFacts facts = probeMedia(dir.file("out.mp4"));
  EXPECT_EQ(facts.video.trackCount, 1);
  EXPECT_EQ(facts.video.codec, "h264");
  EXPECT_EQ(facts.video.profile, kH264High);
  EXPECT_EQ(facts.video.width, size.width);
  EXPECT_EQ(facts.video.height, size.height);
  EXPECT_EQ(facts.video.frameCount, kFrames);
  EXPECT_DOUBLE_EQ(facts.video.framesPerSecond, 30.0);
  EXPECT_EQ(facts.audio.trackCount, 1);
  EXPECT_EQ(facts.audio.codec, "aac");
  EXPECT_EQ(facts.audio.sampleRate, 48000);
  EXPECT_EQ(facts.audio.channels, 2);
  // 24000 trimmed frames and 2048 frames of padding at 48 kHz.
  EXPECT_NEAR(facts.audio.durationSeconds, 26048.0 / 48000, 0.002);

  // Frame 5 of 11 is half-way: the playhead stands at the waveform's centre.
  DecodedFrame frame;
  // ASSERT ends the test here, because every check below reads frame.
  ASSERT_TRUE(decodeVideoFrame(dir.file("out.mp4"), 5, &frame));
  const Json& wave = manifest["layout"]["waveform"];
  int waveY = wave["y"].get<int>();
  // The vertical centre of the waveform box, where the bars are sampled.
  int waveMiddle = waveY + wave["height"].get<int>() / 2;
  // Points 6 px in from the left and right edges of the waveform box: one in the first bar, one in
  // the last.
  int firstBarCentre = wave["x"].get<int>() + 6;
  int lastBarCentre = wave["x"].get<int>() + wave["width"].get<int>() - 6;
  EXPECT_GE(frame.lumaAt(firstBarCentre, waveMiddle), 225) << "a played bar is opaque white";
  EXPECT_LT(frame.lumaAt(lastBarCentre, waveMiddle), 215) << "a bar ahead of the playhead is translucent";
  // At half-way the playhead is at the frame's horizontal centre. It is sampled 4 px above the
  // bars so that the bars cannot light the pixel.
  int playhead = size.width / 2;
  int aboveBars = waveY - 4;
  // The line may land on column width/2 - 1 or width/2, so the brighter of the two is taken. Forty
  // pixels to the right, the background must stay darker.
  EXPECT_GE(std::max(frame.lumaAt(playhead - 1, aboveBars), frame.lumaAt(playhead, aboveBars)), 220);
  EXPECT_LT(frame.lumaAt(playhead + 40, aboveBars), 200);
  // The gradient's two end colours. The corners are sampled 2 px in from the frame's edges.
  const int start[3] = {0x1A, 0x2B, 0x6D};
  const int end[3] = {0xD0, 0x60, 0x2A};
  expectColorNear(frame, 2, 2, start, "top-left corner");
  expectColorNear(frame, size.width - 3, size.height - 3, end, "bottom-right corner");

  // Half-way the glow stands at its lowest, 0.38 H from the bottom, and adds
  // white at alpha 0.1 at its centre.
  int glowX = size.width / 2;
  // 0.38 * H is truncated toward zero. For 1080 that gives 410, so glowY is 670.
  int glowY = size.height - static_cast<int>(0.38 * size.height);
  // t projects the point onto the diagonal toward (W, H), so the top-left is 0 and the
  // bottom-right is 1. For 1080 x 1080, t = (540 + 670) / 2160 ≈ 0.56.
  double t = (static_cast<double>(glowX) * size.width + static_cast<double>(glowY) * size.height) /
             (static_cast<double>(size.width) * size.width + static_cast<double>(size.height) * size.height);
  int glowCentre[3];
  // This is the gradient colour at t blended with white at alpha 0.1, that is c * 0.9 + 255 * 0.1.
  // For red at 1080 x 1080: 26 + 182 * 0.56 ≈ 128, and 128 * 0.9 + 25.5 ≈ 140.
  for (int c = 0; c < 3; ++c) glowCentre[c] = static_cast<int>((start[c] + (end[c] - start[c]) * t) * 0.9 + 25.5);
  int rgb[3];
  frame.pixel(glowX, glowY, rgb);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[c], glowCentre[c], 6) << "glow centre component " << c;
}

// Square, portrait and landscape frames. The name function gives tests names such as 1080x1920.
INSTANTIATE_TEST_SUITE_P(ThreeFrameSizes, AudiogramFrameSizes,
                         ::testing::Values(FrameSize{1080, 1080}, FrameSize{1080, 1920}, FrameSize{1920, 1080}),
                         [](const auto& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

TEST(AudiogramRender, EqualPaletteColoursFillTheFramePlainly) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 3);
  // With end set equal to the start colour, both corners and one inner point of frame 1 must show
  // that colour within 4.
  manifest["palette"]["end"] = "#1a2b6d";
  RunResult run = renderManifest(dir, manifest);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  DecodedFrame frame;
  ASSERT_TRUE(decodeVideoFrame(dir.file("out.mp4"), 1, &frame));
  const int start[3] = {0x1A, 0x2B, 0x6D};
  for (auto [x, y] : {std::pair{2, 2}, {540, 410 + 270}, {1077, 1077}}) {
    int rgb[3];
    frame.pixel(x, y, rgb);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[c], start[c], 4) << x << "," << y << " component " << c;
  }
}

TEST(AudiogramRender, MonoSourceIsTrimmedResampledToStereoAndPadded) {
  ScopedTempDir dir;
  // 52920 mono frames at 44.1 kHz is 1.2 s of source.
  writeWave(dir.file("mono.wav"), WaveSpec{44100, 1, 52920});
  Json manifest = makeManifest(dir, 1080, 1080, 3);
  manifest["sourceWavePath"] = dir.file("mono.wav");
  manifest["sourceSampleRateHz"] = 44100;
  manifest["sourceChannelCount"] = 1;
  manifest["sourceFrameCount"] = 52920;
  // Trimming from 4410 to 48510 keeps 44100 frames, exactly one second.
  manifest["trimStartFrame"] = 4410;
  manifest["trimEndFrame"] = 48510;
  RunResult run = renderManifest(dir, manifest);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  MediaFacts facts = probeMedia(dir.file("out.mp4"));
  // The 1882 source frames of padding expected below are the first test's 2048 output frames
  // scaled to 44.1 kHz: 2048 * 44100 / 48000 = 1881.6.
  EXPECT_EQ(facts.audio.sampleRate, 48000);
  EXPECT_EQ(facts.audio.channels, 2);
  // One second of source and 1882 source frames of padding.
  EXPECT_NEAR(facts.audio.durationSeconds, (44100.0 + 1882.0) / 44100, 0.002);
  EXPECT_EQ(facts.video.frameCount, 3);
}

TEST(AudiogramRender, LongTitleIsDrawnSmallerUntilItFits) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 1);
  // The title block is 120 + 2 x 24 points high: one line at 96 points, two
  // lines only from about 80 points down.
  Json& layout = manifest["layout"];
  layout["title"]["height"] = 120;
  // The subtitle moves up to 144 below the title's top, just past the shortened title block.
  layout["subtitle"]["y"] = layout["title"]["y"].get<int>() + 144;
  manifest["title"] = "Midnight Drive Along The Coast Road";
  RunResult run = renderManifest(dir, manifest);
  // The shorter title must still fit, either on one line or shrunk onto two.
  EXPECT_EQ(run.exitCode, 0) << run.err;

  // The second render goes to a separate path, so it does not meet the first one's out.mp4.
  manifest["outputPath"] = dir.file("second.mp4");
  manifest["title"] = "Midnight Drive Along The Coast Road Past The Harbour Lights And Home Again";
  run = renderManifest(dir, manifest);
  // The longer title fits at no size the fit tries, so the render exits with 1 and this one
  // message.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Audiogram title does not fit its layout\n");
}

TEST(AudiogramRender, BadgeThatDoesNotFitFailsOnTheFirstFrameAndRemovesTheOutput) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 5);
  manifest["badgeLabel"] = "Ringtone";
  // A 60-wide badge cannot hold "Ringtone". The failure comes before any progress line, so stdout
  // stays empty and neither the output nor its temporary audio remains.
  manifest["layout"]["badge"]["width"] = 60;
  RunResult run = renderManifest(dir, manifest);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Audiogram badge does not fit its layout\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fileExists(dir.file("out.mp4")));
  EXPECT_TRUE(temporaryAudioFiles(dir).empty());
}

using Clock = std::chrono::steady_clock;

// A signal ends a render within a second; the tests allow more for a loaded
// machine.
constexpr auto kSignalDeadline = std::chrono::seconds(10);

// Each signal test runs once with SIGTERM and once with SIGINT.
class AudiogramSignals : public ::testing::TestWithParam<int> {};

TEST_P(AudiogramSignals, ASignalDuringTheFrameLoopCancelsAndRemovesBothFiles) {
  ScopedTempDir dir;
  // 100000 frames makes the render far outlast the test, so the signal always lands inside the
  // frame loop.
  Json manifest = makeManifest(dir, 1080, 1080, 100000);
  std::string manifestPath = writeManifest(dir, manifest);
  std::optional<Clock::time_point> signalledAt;
  RunResult run = runProgram({"render", manifestPath}, [&](const std::string& line, int pid) {
    // Only the first progress line triggers the checks and the signal; once signalledAt is set,
    // later lines do nothing. rfind at position 0 is a prefix test.
    if (!signalledAt && line.rfind("{\"type\":\"progress\"", 0) == 0) {
      // The run's own temporary audio: the output's name, ".audio.", six
      // random characters, ".m4a", readable by the user alone.
      std::vector<std::string> temporary = temporaryAudioFiles(dir);
      EXPECT_EQ(temporary.size(), 1u);
      for (const std::string& name : temporary) {
        // Only the length is compared with a sample name of the expected form; the random
        // characters themselves are not checked.
        EXPECT_EQ(name.size(), std::string("out.mp4.audio.123456.m4a").size()) << name;
        struct stat status {};
        EXPECT_EQ(lstat(dir.file(name).c_str(), &status), 0);
        // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, and they must
        // be exactly 0600.
        EXPECT_EQ(status.st_mode & 07777, 0600u);
      }
      kill(pid, GetParam());
      signalledAt = Clock::now();
    }
    return true;
  });
  ASSERT_TRUE(signalledAt);
  // The time from the signal to runProgram's return must stay under kSignalDeadline.
  EXPECT_LT(Clock::now() - *signalledAt, kSignalDeadline);
  EXPECT_EQ(run.exitCode, 130);
  EXPECT_EQ(run.err, "Audiogram rendering cancelled\n");
  EXPECT_EQ(run.out.find("\"type\":\"complete\""), std::string::npos);
  EXPECT_FALSE(fileExists(dir.file("out.mp4")));
  EXPECT_TRUE(temporaryAudioFiles(dir).empty());
}

// Signals the program once `when` holds (asked every 10 ms) through a pidfd,
// which never reaches another process that took the pid once the program was
// reaped.
class ScopedSignalWhen {
 public:
  // pidfd_open refers to this one process. It is opened before the thread starts, so the thread
  // always sees pidfd_ set.
  ScopedSignalWhen(int pid, int signal, std::function<bool()> when)
      : pidfd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
    EXPECT_GE(pidfd_, 0);
    // The thread holds mutex_ except while it waits, so when() runs under the lock and
    // signalledAt() waits for any check in progress.
    thread_ = std::thread([this, signal, when = std::move(when)] {
      std::unique_lock<std::mutex> lock(mutex_);
      // wait_for returns true only once stopped_ is set, which ends the loop. Each 10 ms timeout
      // returns false, and when() is then asked.
      while (!done_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopped_; })) {
        if (!when()) continue;
        // The time is recorded before sending, so the deadline callers measure covers delivery as
        // well.
        signalledAt_ = Clock::now();
        syscall(SYS_pidfd_send_signal, pidfd_, signal, nullptr, 0);
        // At most one signal is sent. The thread then exits, so the destructor's join returns at
        // once.
        return;
      }
    });
  }
  // Setting stopped_ under the lock and notifying wakes the thread straight away rather than at
  // its next timeout. join comes before close, so the thread is finished with pidfd_ before it is
  // closed.
  ~ScopedSignalWhen() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    done_.notify_all();
    thread_.join();
    if (pidfd_ >= 0) close(pidfd_);
  }
  // Stays empty until the signal has been sent.
  std::optional<Clock::time_point> signalledAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return signalledAt_;
  }

 private:
  int pidfd_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::optional<Clock::time_point> signalledAt_;
  std::thread thread_;
};

// Renders with a signal sent once `when` holds; the render must end within
// the deadline, cancelled, with nothing left behind.
void expectCancelledWhen(const ScopedTempDir& dir, const Json& manifest, int signal,
                         const std::function<bool()>& when) {
  // The signaller lives until this function returns, and its destructor then stops and joins its
  // thread.
  std::optional<ScopedSignalWhen> signaller;
  // The third argument receives the child's pid, so when() is first asked only once the program is
  // running.
  RunResult run = runProgram({"render", writeManifest(dir, manifest)}, nullptr,
                             [&](int pid) { signaller.emplace(pid, signal, when); });
  // The end time is taken right after runProgram returns, so the checks below do not count against
  // the deadline.
  Clock::time_point ended = Clock::now();
  ASSERT_TRUE(signaller->signalledAt()) << run.err;
  EXPECT_LT(ended - *signaller->signalledAt(), kSignalDeadline);
  EXPECT_EQ(run.exitCode, 130);
  EXPECT_EQ(run.err, "Audiogram rendering cancelled\n");
  // Both callers signal before the frame loop, so no progress line is expected.
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fileExists(dir.file("out.mp4")));
  EXPECT_TRUE(temporaryAudioFiles(dir).empty());
}

TEST_P(AudiogramSignals, ASignalWhileTheTitleIsFittedEndsTheRenderAtOnce) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 3);
  // Each of the 201 sizes from 500 points down lays out as much of the
  // zero-width spaces as a line can hold before it gives up: the fit runs
  // for several seconds.
  std::string title;
  for (int i = 0; i < 1000000; ++i) title += "\u200b";
  manifest["title"] = title;
  manifest["layout"]["titleFontSize"] = 500;
  Clock::time_point start = Clock::now();
  // start is taken before the render begins, so the signal goes about one second in, well inside
  // the several-second fit.
  expectCancelledWhen(dir, manifest, GetParam(), [&] { return Clock::now() - start > std::chrono::seconds(1); });
}

TEST_P(AudiogramSignals, ASignalWhileTheAudioIsEncodedEndsTheRenderAtOnce) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 3);
  // 90 minutes of silence, a sparse file: its encoding takes half a minute.
  constexpr int64_t kFrames = 90LL * 60 * 48000;
  const std::string wave = dir.file("long.wav");
  WaveSpec spec;
  // The header claims kFrames frames but none are written. truncate then extends the file to the
  // 44-byte header plus 4 bytes a frame, 1,036,800,044 bytes, and the added range reads back as
  // zeros, that is silence.
  spec.frames = 0;
  spec.claimedFrames = kFrames;
  writeWave(wave, spec);
  ASSERT_EQ(truncate(wave.c_str(), 44 + kFrames * 4), 0);
  manifest["sourceWavePath"] = wave;
  manifest["sourceFrameCount"] = kFrames;
  // Trimming to the whole source makes the renderer encode all 90 minutes.
  manifest["trimEndFrame"] = kFrames;
  // The temporary audio file is made as the encoding starts.
  expectCancelledWhen(dir, manifest, GetParam(), [&] { return !temporaryAudioFiles(dir).empty(); });
}

INSTANTIATE_TEST_SUITE_P(SigtermAndSigint, AudiogramSignals, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint"); });

// The names in a directory that start with the output's name.
std::vector<std::string> outputFilesIn(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    std::string name = entry.path().filename().string();
    // A prefix test that also matches out.mp4 itself.
    if (name.rfind("out.mp4", 0) == 0) names.push_back(name);
  }
  return names;
}

TEST(AudiogramOutputFiles, AnOutputThatLeftItsPathFailsTheRenderAndIsCleanedUp) {
  struct Case {
    const char* name;
    bool renamed;
  };
  for (const Case& c : {Case{"removed", false}, Case{"renamed", true}}) {
    ScopedTempDir dir;
    const std::filesystem::path renders = dir.path() / "renders";
    const std::filesystem::path moved = dir.path() / "moved";
    std::filesystem::create_directory(renders);
    // 90 frames leaves the render still running after frame 5, when the directory is changed.
    Json manifest = makeManifest(dir, 1080, 1080, 90);
    manifest["outputPath"] = (renders / "out.mp4").string();
    RunResult run = runProgram({"render", writeManifest(dir, manifest)}, [&](const std::string& line, int) {
      // The trailing comma matches frame 5 alone, not frames 50 to 59.
      if (line.find("\"completedFrames\":5,") != std::string::npos) {
        if (c.renamed) {
          // Renaming keeps the run's files but moves them away from the output path; the other
          // case deletes them. Both cases must fail with the same finalization message.
          std::filesystem::rename(renders, moved);
        } else {
          std::filesystem::remove_all(renders);
        }
      }
      return true;
    });
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.err, "MP4 finalization failed\n") << c.name;
    EXPECT_EQ(run.out.find("\"type\":\"complete\""), std::string::npos) << c.name;
    if (c.renamed) {
      // Neither the output nor any temporary audio may remain in the moved directory.
      EXPECT_EQ(outputFilesIn(moved), std::vector<std::string>{}) << "what the run made goes with it";
    }
  }
}

// The files a killed run leaves beside the output, with their contents.
std::map<std::string, std::string> filesBesideTheOutput(const ScopedTempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    // The prefix "out.mp4." with its dot leaves out.mp4 itself out and collects only the files
    // beside it.
    if (name.rfind("out.mp4.", 0) == 0) files[name] = readText(entry.path().string());
  }
  return files;
}

TEST(AudiogramRender, ARunKilledOutrightNeverBlocksTheNextOne) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 100000);
  // SIGKILL at the first line read gives the program no chance to clean up.
  RunResult killed = runProgram({"render", writeManifest(dir, manifest)}, [](const std::string&, int pid) {
    kill(pid, SIGKILL);
    return true;
  });
  // A child killed by a signal is expected to report 128 plus the signal number, 137 here.
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL);
  std::map<std::string, std::string> leftBehind = filesBesideTheOutput(dir);
  EXPECT_EQ(leftBehind.size(), 1u);

  // The parent removes the partial output it can see and renders again.
  ASSERT_EQ(unlink(dir.file("out.mp4").c_str()), 0);
  // Three frames keep the second run short.
  manifest["totalFrames"] = 3;
  RunResult again = renderManifest(dir, manifest);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(fileExists(dir.file("out.mp4")));
  // Names and contents are both compared, so the new run neither removed nor rewrote the killed
  // run's file.
  EXPECT_EQ(filesBesideTheOutput(dir), leftBehind) << "the killed run's file is left as it was";
}

TEST(AudiogramOutputLines, AReaderThatLeavesAfterTheFirstLineFailsTheRenderAndCleansUp) {
  ScopedTempDir dir;
  Json manifest = makeManifest(dir, 1080, 1080, 100000);
  // The callback returns false at once, so only one line is read before the reader leaves.
  RunResult run = runProgram({"render", writeManifest(dir, manifest)}, [](const std::string&, int) { return false; });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Writing render progress failed\n");
  // stdout holds exactly the first progress line. With 100000 frames, the render was far from
  // finished.
  EXPECT_EQ(run.out, "{\"type\":\"progress\",\"phase\":\"render\",\"completedFrames\":1,\"totalFrames\":100000}\n");
  EXPECT_FALSE(fileExists(dir.file("out.mp4")));
  EXPECT_TRUE(temporaryAudioFiles(dir).empty());
}

// Reads the kernel function the main thread is sleeping in from /proc/pid/wchan and checks whether
// it ends with "pipe_write". The suffix test covers both names.
bool blockedWritingAPipe(int pid) {
  // "pipe_write", or "anon_pipe_write" on newer kernels.
  std::string waitingIn = readText("/proc/" + std::to_string(pid) + "/wchan");
  const std::string pipeWrite = "pipe_write";
  return waitingIn.size() >= pipeWrite.size() &&
         waitingIn.compare(waitingIn.size() - pipeWrite.size(), pipeWrite.size(), pipeWrite) == 0;
}

TEST(AudiogramOutputLines, AReaderThatLeavesBeforeTheCompleteLineFailsTheRenderAndRemovesTheOutput) {
  ScopedTempDir dir;
  constexpr int kFrames = 3;
  Json manifest = makeManifest(dir, 1080, 1080, kFrames);
  std::string manifestPath = writeManifest(dir, manifest);
  // A pipe of one page that nobody reads, filled beforehand so that the
  // progress lines still fit and the complete line no longer does: the
  // program's main thread then waits in that write.
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // F_SETPIPE_SZ sets the capacity to one 4096-byte page. The ASSERT checks that exactly that size
  // was granted.
  ASSERT_EQ(fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  size_t progressBytes = 0;
  // For 3 frames each progress line is 73 bytes, 219 in all. The complete line is 30.
  for (int k = 1; k <= kFrames; ++k) {
    progressBytes += ("{\"type\":\"progress\",\"phase\":\"render\",\"completedFrames\":" + std::to_string(k) +
                      ",\"totalFrames\":" + std::to_string(kFrames) + "}\n")
                         .size();
  }
  const size_t completeBytes = std::string("{\"type\":\"complete\",\"ok\":true}\n").size();
  // 4096 - 219 - 30 + 1 = 3848 bytes of filler leaves 248 free. That holds all 219 bytes of
  // progress, but then only 29 of the 30 bytes of the complete line.
  const std::string filler(4096 - progressBytes - completeBytes + 1, 'x');
  ASSERT_EQ(write(out[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  bool wasBlocked = false;
  RunResult run = runWithOutputOn({"render", manifestPath}, out[1], [&](int pid) {
    // The parent's write end is closed, so the child holds the only writer.
    close(out[1]);
    // Checks up to 6000 times, 10 ms apart, about 60 s in all. The assignment in the condition
    // records whether the child was seen blocked.
    for (int i = 0; i < 6000 && !(wasBlocked = blockedWritingAPipe(pid)); ++i) usleep(10000);
    // Closing the only read end makes the waiting write fail, and the program must report this and
    // clean up.
    close(out[0]);
  });
  EXPECT_TRUE(wasBlocked);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Writing render completion failed\n");
  EXPECT_FALSE(fileExists(dir.file("out.mp4")));
  EXPECT_TRUE(temporaryAudioFiles(dir).empty());
}

}  // namespace
}  // namespace audiogram_test
