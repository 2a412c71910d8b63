// Refusals: each gives its exact line and exit code, writes nothing to
// standard output, and leaves the directory as it found it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/export/audio/audio_fixtures.h"

namespace audio_export_test {
namespace {

// Wrong argument counts print this line with exit code 2.
const std::string kUsage = "Usage: corvane-audio-export <format> <input.wav> <output>\n";
// Every other refusal prints this prefix followed by its reason, with exit code 1.
const std::string kFailed = "AudioToolbox export failed: ";
// A run still going after 60 s is killed and reports exit code -1, so a program that hangs fails
// the test instead of blocking it.
constexpr unsigned kRefusalDeadlineSeconds = 60;
// The contents placed at a pre-existing output path; they must still be there after the run.
const std::string kEarlierFile = "an earlier file\n";

enum class Input {
  Pcm16,
  Pcm24,
  Float32,
  ThreeChannels,
  Short,
  LongMp3,
  Rate4000,
  Rate37800,
  Flac,
  Playlist,
  Text,
  Fifo,  // with no writer: opening it for reading would wait for one
  Directory,
  None,
};

// Creates the chosen kind of input at path. dir is used only for helper files, such as the
// playlist's target or the WAV the FLAC input is made from.
void makeInput(Input kind, const ScopedTempDir& dir, const std::string& path) {
  // Turns tones into little-endian 16-bit bytes, low byte first, for writeWav.
  const auto pcm = [](int rate, int channels, double seconds) {
    std::vector<uint8_t> bytes;
    for (int16_t sample : makeTones(rate, channels, seconds)) {
      bytes.push_back(static_cast<uint8_t>(sample));
      bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(sample) >> 8));
    }
    return bytes;
  };
  switch (kind) {
    case Input::Pcm16: writePcm16Wav(path, 44100, 2, makeTones(44100, 2, 1.0)); break;
    // One second of silent 24-bit stereo: 44100 frames × 6 bytes.
    case Input::Pcm24: writeWav(path, 44100, 2, 24, 1, std::vector<uint8_t>(44100 * 6, 0)); break;
    // Format tag 3 is float: 32-bit stereo takes 8 bytes per frame.
    case Input::Float32: writeWav(path, 44100, 2, 32, 3, std::vector<uint8_t>(44100 * 8, 0)); break;
    case Input::ThreeChannels: writeWav(path, 44100, 3, 16, 1, pcm(44100, 3, 1.0)); break;
    // 0.9 s of audio, which decode-wav refuses as too short.
    case Input::Short: writePcm16Wav(path, 44100, 2, makeTones(44100, 2, 0.9)); break;
    case Input::LongMp3: {
      // An 11-minute MP3, which decode-wav refuses as too long; the path is single-quoted for the
      // shell.
      const std::string command =
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:r=22050 "
          "-t 660 -c:a libmp3lame -b:a 32k -f mp3 '" +
          path + "'";
      ASSERT_EQ(std::system(command.c_str()), 0);
      break;
    }
    case Input::Rate4000: writePcm16Wav(path, 4000, 1, makeTones(4000, 1, 2.0)); break;
    case Input::Rate37800: writePcm16Wav(path, 37800, 2, makeTones(37800, 2, 1.0)); break;
    case Input::Flac: {
      const std::string source = dir.file("flac-source.wav");
      writePcm16Wav(source, 44100, 2, makeTones(44100, 2, 1.0));
      // The FLAC input is made by the program itself, and the helper WAV is removed before the
      // directory is listed.
      ASSERT_EQ(runExport({"flac", source, path}).exitCode, 0);
      std::remove(source.c_str());
      break;
    }
    case Input::Playlist:  // would make a permissive reader open the other file
      writePcm16Wav(dir.file("other.wav"), 44100, 2, makeTones(44100, 2, 1.0));
      // A two-line ffconcat playlist naming other.wav.
      writeFile(path, "ffconcat version 1.0\nfile other.wav\n");
      break;
    case Input::Text: writeFile(path, "not audio at all\n"); break;
    case Input::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Input::Directory: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
    // Nothing at path: a missing input.
    case Input::None: break;
  }
}

// Whatever is at the output path before the run, which must stay as it was.
enum class Output {
  None,
  File,
  Fifo,    // with no reader: opening it for writing would wait for one
  Device,  // a link to /dev/null, which would take anything written
};

void makeOutput(Output kind, const std::string& path) {
  switch (kind) {
    case Output::None: break;
    case Output::File: writeFile(path, kEarlierFile); break;
    case Output::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    // A symbolic link, so expectOutputUnchanged can check that the link itself survives.
    case Output::Device: ASSERT_EQ(symlink("/dev/null", path.c_str()), 0); break;
  }
}

void expectOutputUnchanged(Output kind, const std::string& path) {
  struct stat info {};
  switch (kind) {
    case Output::None: break;
    case Output::File: EXPECT_EQ(readFile(path), kEarlierFile); break;
    // lstat examines the entry itself, so a link is not followed and a FIFO is not opened.
    case Output::Fifo: EXPECT_TRUE(lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode)); break;
    case Output::Device: EXPECT_TRUE(lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)); break;
  }
}

struct Refusal {
  const char* name;
  Input input;
  Output output;
  std::vector<std::string> arguments;  // "IN" and "OUT" stand for the paths
  // 2 for a usage error, 1 for every other refusal.
  int exitCode;
  std::string err;
};

// Unlike the encoders, decode-wav refuses an output that already exists, as
// DecodeOverAnExistingOutput shows. Each decode case has a matching case that shows where the
// encoder path's message differs.
const Refusal kRefusals[] = {
    {"NoArguments", Input::Pcm16, Output::None, {}, 2, kUsage},
    {"TwoArguments", Input::Pcm16, Output::None, {"aac", "IN"}, 2, kUsage},
    {"FourArguments", Input::Pcm16, Output::None, {"aac", "IN", "OUT", "extra"}, 2, kUsage},
    {"WavIsNoOutputFormat",
     Input::Pcm16,
     Output::None,
     {"wav", "IN", "OUT"},
     1,
     kFailed + "Unsupported output format\n"},
    {"FormatWordsAreCaseSensitive",
     Input::Pcm16,
     Output::None,
     {"AAC", "IN", "OUT"},
     1,
     kFailed + "Unsupported output format\n"},
    {"TwentyFourBitInput",
     Input::Pcm24,
     Output::None,
     {"aac", "IN", "OUT"},
     1,
     kFailed + "Input must be mono or stereo interleaved PCM16 WAV audio\n"},
    {"FloatInput",
     Input::Float32,
     Output::None,
     {"flac", "IN", "OUT"},
     1,
     kFailed + "Input must be mono or stereo interleaved PCM16 WAV audio\n"},
    {"ThreeChannelInput",
     Input::ThreeChannels,
     Output::None,
     {"aiff", "IN", "OUT"},
     1,
     kFailed + "Input must be mono or stereo interleaved PCM16 WAV audio\n"},
    {"AacCannotTakeTheSampleRate",
     Input::Rate37800,
     Output::None,
     {"m4a", "IN", "OUT"},
     1,
     kFailed + "Preparing the destination audio format failed ('fmt?')\n"},
    {"MissingInput",
     Input::None,
     Output::None,
     {"m4a", "IN", "OUT"},
     1,
     kFailed + "Opening the input audio failed (-43)\n"},
    {"InputThatIsNoAudio",
     Input::Text,
     Output::None,
     {"mp4", "IN", "OUT"},
     1,
     kFailed + "Opening the input audio failed ('typ?')\n"},
    {"FifoInput",
     Input::Fifo,
     Output::None,
     {"aiff", "IN", "OUT"},
     1,
     kFailed + "Opening the input audio failed ('typ?')\n"},
    {"DirectoryInput",
     Input::Directory,
     Output::None,
     {"flac", "IN", "OUT"},
     1,
     kFailed + "Opening the input audio failed ('typ?')\n"},
    {"EmptyOutputPath", Input::Pcm16, Output::None, {"aac", "IN", ""}, 1, kFailed + "Could not create a file URL\n"},
    {"FifoOutput",
     Input::Pcm16,
     Output::Fifo,
     {"aiff", "IN", "OUT"},
     1,
     kFailed + "Creating the output audio failed ('typ?')\n"},
    {"AacFifoOutput",
     Input::Pcm16,
     Output::Fifo,
     {"aac", "IN", "OUT"},
     1,
     kFailed + "Creating the output audio failed ('typ?')\n"},
    {"FlacFifoOutput",
     Input::Pcm16,
     Output::Fifo,
     {"flac", "IN", "OUT"},
     1,
     kFailed + "Creating the FLAC file failed ('typ?')\n"},
    {"DeviceOutput",
     Input::Pcm16,
     Output::Device,
     {"m4a", "IN", "OUT"},
     1,
     kFailed + "Creating the output audio failed ('typ?')\n"},
    {"DecodeOverAnExistingOutput",
     Input::Pcm16,
     Output::File,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Creating decoded WAV failed ('prm?')\n"},
    {"DecodeFifoOutput",
     Input::Pcm16,
     Output::Fifo,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Creating decoded WAV failed ('prm?')\n"},
    {"DecodeTooShort",
     Input::Short,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Provider audio is empty or too short\n"},
    {"DecodeTooLong",
     Input::LongMp3,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Provider audio exceeds decoding limits\n"},
    {"DecodeRateTooLow",
     Input::Rate4000,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Provider audio has unsupported geometry\n"},
    {"DecodeThreeChannels",
     Input::ThreeChannels,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Provider audio has unsupported geometry\n"},
    {"DecodeFlacIsNotProviderAudio",
     Input::Flac,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Opening provider audio failed ('typ?')\n"},
    {"DecodeNeverFollowsAPlaylist",
     Input::Playlist,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Opening provider audio failed ('typ?')\n"},
    {"DecodeFifoInput",
     Input::Fifo,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Opening provider audio failed ('typ?')\n"},
    {"DecodeDirectoryInput",
     Input::Directory,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Opening provider audio failed ('typ?')\n"},
    {"DecodeMissingInput",
     Input::None,
     Output::None,
     {"decode-wav", "IN", "OUT"},
     1,
     kFailed + "Opening provider audio failed (-43)\n"},
};

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, ReportsItsLineAndLeavesTheFilesAlone) {
  const Refusal& refusal = GetParam();
  ScopedTempDir dir;
  const std::string input = dir.file("input");
  const std::string output = dir.file("output");
  makeInput(refusal.input, dir, input);
  makeOutput(refusal.output, output);
  // The listing is taken after setup, so the check is only that the run adds or removes no entry.
  const std::vector<std::string> before = directoryEntries(dir.path());
  std::vector<std::string> arguments;
  for (const std::string& argument : refusal.arguments) {
    // IN and OUT become the real paths; every other argument passes as given, including the empty
    // output path.
    arguments.push_back(argument == "IN" ? input : argument == "OUT" ? output : argument);
  }

  // A refusal comes at once; only the long MP3 takes a few seconds.
  const RunResult run = runExport(arguments, "", kRefusalDeadlineSeconds);
  EXPECT_EQ(run.exitCode, refusal.exitCode);
  // The whole stderr text is compared exactly, prefix and newline included.
  EXPECT_EQ(run.err, refusal.err);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(directoryEntries(dir.path()), before);
  // The directory listing cannot tell whether a file's contents changed, so each output kind is
  // checked on its own.
  expectOutputUnchanged(refusal.output, output);
}

INSTANTIATE_TEST_SUITE_P(EdgeCases, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// An output path that names the input file, as it is or through a link, is
// refused before anything is written.
class OutputOverInputTest : public ::testing::TestWithParam<const char*> {};

// Every spelling or link that reaches the input must be refused, with the input's bytes and the
// directory listing unchanged.
TEST_P(OutputOverInputTest, IsRefusedAndTheInputKeptByteForByte) {
  ScopedTempDir dir;
  const std::string input = dir.file("input.wav");
  writePcm16Wav(input, 44100, 2, makeTones(44100, 2, 1.0));
  const std::string original = readFile(input);
  const std::string hardLink = dir.file("hard-link.wav");
  const std::string symbolicLink = dir.file("symbolic-link.wav");
  ASSERT_EQ(link(input.c_str(), hardLink.c_str()), 0);
  // The link target is relative, so it resolves against the link's own directory to input.wav.
  ASSERT_EQ(symlink("input.wav", symbolicLink.c_str()), 0);
  const std::vector<std::string> before = directoryEntries(dir.path());

  const std::pair<std::string, std::string> aliases[] = {
      {input, input},                                 // the same path
      {input, dir.path().string() + "/./input.wav"},  // another spelling
      {input, hardLink},
      {input, symbolicLink},
      {symbolicLink, input},  // the input opened through a link
  };
  for (const auto& [from, to] : aliases) {
    // Labels each failure with the pair that caused it.
    SCOPED_TRACE(from + " -> " + to);
    const RunResult run = runExport({GetParam(), from, to});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, kFailed + "Output path names the input audio\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(readFile(input) == original) << "the input was changed";
    // The listing must match after every pair, so a refusal leaves no temporary file behind.
    EXPECT_EQ(directoryEntries(dir.path()), before);
  }
}

// The input may come to the output path only as the program opens it; an
// earlier look at the path would not see it.
TEST_P(OutputOverInputTest, ArrivingAtTheOpeningIsRefusedAndTheInputKept) {
  ScopedTempDir dir;
  const std::string input = dir.file("input.wav");
  writePcm16Wav(input, 44100, 2, makeTones(44100, 2, 1.0));
  const std::string original = readFile(input);
  const std::string output = dir.file("output");
  // An ordinary, unrelated file stands at the output path until the program reaches its open.
  writeFile(output, kEarlierFile);
  const std::string alias = dir.file("alias");

  // The child is held at its first open of the output path. A hard link to the input is then
  // renamed over that path, so the path names the input only from that moment.
  const RunResult run = runExportStoppedAtOpen({GetParam(), input, output}, output, [&] {
    ASSERT_EQ(link(input.c_str(), alias.c_str()), 0);
    ASSERT_EQ(rename(alias.c_str(), output.c_str()), 0);
  });
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, kFailed + "Output path names the input audio\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(readFile(input) == original) << "the input was changed";
}

// All six encoding modes; decode-wav is left out.
INSTANTIATE_TEST_SUITE_P(EveryEncoding, OutputOverInputTest,
                         ::testing::Values("aac", "m4a", "m4r", "mp4", "aiff", "flac"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace audio_export_test
