/*
 * Tests the program's inspect command against one audiogram that is rendered once for the whole
 * suite. It checks the single JSON line printed for a good file. It also checks the exit code and
 * exact message for a wrong track layout, for bad paths and non-movies, and for output that cannot
 * be written. SetUpTestSuite renders into a shared temporary directory, and TearDownTestSuite
 * deletes it. Every test reads out.mp4 from that directory and writes its own derived files there.
 */
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/export/audiogram/audiogram_fixture.h"
#include "tests/export/audiogram/media_probe.h"

namespace audiogram_test {
namespace {

class AudiogramInspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScopedTempDir;
    RunResult run = renderManifest(*dir_, makeManifest(*dir_, 1920, 1080, 4));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string rendered() { return dir_->file("out.mp4"); }
  // A heap pointer, so the one temporary directory lives from suite setup until TearDownTestSuite
  // deletes it.
  static ScopedTempDir* dir_;
};

ScopedTempDir* AudiogramInspect::dir_ = nullptr;

TEST_F(AudiogramInspect, PrintsTheFactsOfARenderedFileAsOneLine) {
  RunResult run = runProgram({"inspect", rendered()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  // The only newline is the last character, so the facts come as exactly one line.
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  Json facts = Json::parse(run.out);
  EXPECT_EQ(facts["ok"], true);
  EXPECT_EQ(facts["videoTrackCount"], 1);
  EXPECT_EQ(facts["audioTrackCount"], 1);
  EXPECT_EQ(facts["videoCodec"], "h264");
  EXPECT_EQ(facts["audioCodec"], "aac");
  EXPECT_EQ(facts["width"], 1920);
  EXPECT_EQ(facts["height"], 1080);
  EXPECT_EQ(facts["audioSampleRate"], 48000);
  EXPECT_EQ(facts["audioChannelCount"], 2);
  EXPECT_DOUBLE_EQ(facts["audioStartSeconds"].get<double>(), 0.0);
  // The video lasts 4/30 s, about 0.133 s. The audio and the overall duration follow 26048 samples
  // at 48 kHz, about 0.543 s, within 2 ms.
  EXPECT_NEAR(facts["videoDurationSeconds"].get<double>(), 4.0 / 30, 1e-6);
  EXPECT_NEAR(facts["audioDurationSeconds"].get<double>(), 26048.0 / 48000, 0.002);
  EXPECT_NEAR(facts["durationSeconds"].get<double>(), 26048.0 / 48000, 0.002);
  EXPECT_GT(facts["audioBitRate"].get<double>(), 100000);
  EXPECT_LT(facts["audioBitRate"].get<double>(), 260000);
}

TEST_F(AudiogramInspect, RefusesFilesWithoutOneVideoAndOneAudioTrack) {
  // Copies every packet into a new file with the audio track written twice, giving one video and
  // two audio tracks.
  ASSERT_TRUE(remuxWithAudioCopies(rendered(), dir_->file("two-audio.mp4"), 2));
  RunResult run = runProgram({"inspect", dir_->file("two-audio.mp4")});
  EXPECT_EQ(run.exitCode, 1);
  // The duration in "%f" form: six decimals.
  const std::string prefix = "Rendered audiogram track layout is invalid (video=1 audio=2 duration=";
  // rfind from position 0 checks that the message begins with the prefix. The remainder must be
  // the duration, ")" and a newline.
  ASSERT_EQ(run.err.rfind(prefix, 0), 0u) << run.err;
  std::string duration = run.err.substr(prefix.size());
  // std::to_string prints a double the way "%f" does, so re-printing the parsed number matches
  // only when the message used that same form.
  EXPECT_EQ(duration, std::to_string(std::stod(duration)) + ")\n");

  // Zero audio copies drop the audio track, and the video-only file must be refused with nothing
  // on stdout.
  ASSERT_TRUE(remuxWithAudioCopies(rendered(), dir_->file("silent.mp4"), 0));
  run = runProgram({"inspect", dir_->file("silent.mp4")});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err.rfind("Rendered audiogram track layout is invalid (video=1 audio=0 duration=", 0), 0u) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(AudiogramInspect, RefusesPathsAndFilesThatAreNotRenderedAudiograms) {
  std::ofstream(dir_->file("text.mp4")) << "not a movie";
  struct Case {
    std::string path;
    std::string message;
  };
  // Each path trips a different check: a relative path, a missing file, the directory itself, a
  // text file with a movie name, and the suite's WAV file. The last two are expected to fail at
  // loading tracks.
  const Case cases[] = {
      {"out.mp4", "Rendered audiogram must be absolute\n"},
      {dir_->file("missing.mp4"), "Rendered audiogram is unavailable\n"},
      {dir_->path(), "Rendered audiogram must be a regular file\n"},
      {dir_->file("text.mp4"), "Could not load tracks\n"},
      {dir_->file("source.wav"), "Could not load tracks\n"},
  };
  for (const Case& c : cases) {
    RunResult run = runProgram({"inspect", c.path});
    EXPECT_EQ(run.exitCode, 1) << c.path;
    EXPECT_EQ(run.err, c.message) << c.path;
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(AudiogramInspect, FailsWhenItsLineCannotBeWritten) {
  int out[2];
  // The read end is closed before the run, so writing to the write end fails. The program's single
  // line therefore cannot be written, and it must exit with 1 and its own message.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);  // the reader is gone before the program starts
  RunResult run = runWithOutputOn({"inspect", rendered()}, out[1]);
  close(out[1]);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "Writing media inspection failed\n");
}

}  // namespace
}  // namespace audiogram_test
