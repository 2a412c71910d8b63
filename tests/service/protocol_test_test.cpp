// "protocol-test --json" run as the real program, and the fixture writers
// and check record it is built from.
#include <fcntl.h>
#include <glob.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "service/protocol_test_checks.h"
#include "service/protocol_test_fixtures.h"
#include "tests/service/helper_process.h"
#include "tests/service/temp_dir_entries.h"

namespace fs = std::filesystem;

namespace {

// The exact line the command prints when every check passes; tests compare it byte for byte, so
// the key order, the count of 119 and the trailing newline all matter.
constexpr char kAllPassLine[] = "{\"checks\":119,\"failures\":[],\"ok\":true,\"protocolVersion\":4}\n";

// Gathers every path matching the protocol-test directory pattern in /tmp, so a set taken before a
// run and one taken after show whether the run left a directory behind. A failed or empty glob
// yields an empty set, and globfree runs in both cases.
std::set<std::string> ProtocolTestDirectories() {
  std::set<std::string> found;
  glob_t matches{};
  if (glob("/tmp/corvane-ilvaro-protocol.*", 0, nullptr, &matches) == 0) {
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) found.insert(matches.gl_pathv[i]);
  }
  globfree(&matches);
  return found;
}

struct CommandRun {
  int exitCode = -1;
  std::string output;
};

// dup2 does not carry over the close-on-exec flag, so this stdout copy of the pipe survives execl
// while the O_CLOEXEC originals close.
bool OutputToPipe(int pipeEnd) { return dup2(pipeEnd, STDOUT_FILENO) == STDOUT_FILENO; }

// Runs "protocol-test --json"; prepare runs in the child with the write end
// of the pipe that is read as the output, and a false result ends the child
// with 125.
CommandRun RunProtocolTestCommand(const std::function<bool(int)>& prepare) {
  CommandRun run;
  int output[2];
  // O_CLOEXEC means the exec'd program keeps only its stdout copy of the write end, so the reader
  // sees end of file as soon as the program exits.
  if (pipe2(output, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return run;
  }
  const pid_t child = fork();
  if (child == 0) {
    // 125 marks a failed prepare and 127 a failed exec, so setup failures stay apart from the
    // program's own exit codes.
    if (!prepare(output[1])) _exit(125);
    execl(CORVANE_HELPER_PATH, CORVANE_HELPER_PATH, "protocol-test", "--json", nullptr);
    _exit(127);
  }
  // The parent's copy of the write end must be closed, or read would never return 0 and the loop
  // below would block after the child exits.
  close(output[1]);
  char buffer[4096];
  // Reads until end of file, retrying on EINTR and stopping on any other error, so output holds
  // whatever arrived before that point.
  for (ssize_t count; (count = read(output[0], buffer, sizeof buffer)) != 0;) {
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) break;
    run.output.append(buffer, static_cast<std::size_t>(count));
  }
  close(output[0]);
  run.exitCode = WaitForExitCode(child, std::chrono::seconds(60));
  return run;
}

// In a private mount namespace, /tmp stays visible but read-only.
bool MakeTmpReadOnly(int pipeEnd) {
  // The order matters: stdout goes to the pipe first; unshare gives the child its own mount table;
  // the recursive MS_PRIVATE keeps the later remount from reaching the host; binding /tmp onto
  // itself makes it a mount of its own that can then be remounted read-only. Any failing step
  // returns false, so the child exits with 125.
  return OutputToPipe(pipeEnd) && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("/tmp", "/tmp", nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// Closing input, a zero exit, the all-pass line and an unchanged set of directories together show
// that the command ran every check and removed its own temporary directory.
TEST(ProtocolTestCommand, EveryCheckHoldsAndNothingIsLeftBehind) {
  const std::set<std::string> before = ProtocolTestDirectories();
  HelperProcess helper({"protocol-test", "--json"});
  helper.CloseInput();
  ASSERT_EQ(helper.Wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(helper.Output(), kAllPassLine);
  EXPECT_EQ(ProtocolTestDirectories(), before);
}

TEST(ProtocolTestCommand, WithoutItsTemporaryDirectoryItReports86ChecksAndFails) {
  // With /tmp read-only the command cannot create its directory. The expected line shows that 86
  // checks still ran and that the failure is recorded as the condition text "false". A 125 becomes
  // an assertion that explains the need for root instead of a confusing mismatch.
  const CommandRun run = RunProtocolTestCommand(MakeTmpReadOnly);
  ASSERT_NE(run.exitCode, 125) << "could not make /tmp read-only in a private mount namespace (needs root)";
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.output, "{\"checks\":86,\"failures\":[\"false\"],\"ok\":false,\"protocolVersion\":4}\n");
}

TEST(ProtocolTestCommand, ALineThatCannotBeWrittenExitsWith1) {
  const std::set<std::string> before = ProtocolTestDirectories();
  // /dev/full opens, but every write to it fails, so the result line cannot be written. stdout is
  // not the pipe here, so only the exit code is checked.
  const CommandRun full = RunProtocolTestCommand([](int) {
    const int device = open("/dev/full", O_WRONLY);
    return device >= 0 && dup2(device, STDOUT_FILENO) == STDOUT_FILENO;
  });
  EXPECT_EQ(full.exitCode, 1);

  // With stdout closed, the only write end left is the close-on-exec original, so the pipe reads
  // empty. Neither run may leave a directory behind.
  const CommandRun closed = RunProtocolTestCommand([](int) { return close(STDOUT_FILENO) == 0; });
  EXPECT_EQ(closed.exitCode, 1);
  EXPECT_EQ(closed.output, "");
  EXPECT_EQ(ProtocolTestDirectories(), before);
}

TEST(ProtocolTestRecord, AFailedCheckKeepsItsConditionAsTextAndOkStaysFalse) {
  // Only false checks are recorded, as their condition's source text, in order. With decimal "00",
  // the first fails because it is not "0", the second passes, and the third fails because it is
  // not "01".
  ProtocolTestRecord record;
  const std::string decimal = "00";
  PROTOCOL_TEST_CHECK(record, decimal == "0" && decimal.size() == 1);
  PROTOCOL_TEST_CHECK(record, true);
  PROTOCOL_TEST_CHECK(record, !decimal.empty() && decimal == "01");
  EXPECT_FALSE(record.ok);
  EXPECT_EQ(record.failures, (std::vector<std::string>{"decimal == \"0\" && decimal.size() == 1",
                                                       "!decimal.empty() && decimal == \"01\""}));
}

// Reads the whole file as raw bytes; a missing file gives an empty vector.
std::vector<unsigned char> FileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The top byte is cast before the shift by 24 so the shift is done on an unsigned value rather
// than on a promoted int.
std::uint32_t LittleEndian32(const std::vector<unsigned char>& bytes, std::size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Sample data starts after the 44-byte header at two little-endian bytes per sample; the int16
// cast makes values with the high bit set negative, e.g. bytes 0x00, 0xF0 give 0xF000, which is
// -4096.
std::int16_t Sample(const std::vector<unsigned char>& bytes, std::size_t index) {
  return static_cast<std::int16_t>(bytes[44 + 2 * index] | bytes[45 + 2 * index] << 8);
}

// Eight samples at 8000 Hz: 44 header bytes plus 16 data bytes make 60, the RIFF size is 60 − 8 =
// 52, and the byte rate is 8000 × 2 = 16000. The pattern steps by 4096, and the file must be
// readable and writable by its owner only.
TEST(ProtocolTestWave, HeaderAndPatternAreByteExact) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "pattern.wav";
  ASSERT_TRUE(WriteProtocolTestWave(file, 8000, 8));
  const std::vector<unsigned char> bytes = FileBytes(file);
  ASSERT_EQ(bytes.size(), 60u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  EXPECT_EQ(LittleEndian32(bytes, 4), 52u);
  EXPECT_EQ(LittleEndian32(bytes, 16), 16u);
  EXPECT_EQ(LittleEndian32(bytes, 20), 0x00010001u);  // PCM, one channel
  EXPECT_EQ(LittleEndian32(bytes, 24), 8000u);
  EXPECT_EQ(LittleEndian32(bytes, 28), 16000u);
  EXPECT_EQ(LittleEndian32(bytes, 32), 0x00100002u);  // 2 bytes per frame, 16 bits
  EXPECT_EQ(LittleEndian32(bytes, 40), 16u);
  const std::int16_t expected[8] = {0, 4096, 8192, 4096, 0, -4096, -8192, -4096};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(Sample(bytes, i), expected[i]) << i;
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// With the marker flag set, every sample before index 160000 (ten seconds at 16000 Hz) holds 1024,
// and the eight from there on hold 30000.
TEST(ProtocolTestWave, MarkerSamplesStartAt160000) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "marker.wav";
  ASSERT_TRUE(WriteProtocolTestWave(file, 16000, 160008, true));
  const std::vector<unsigned char> bytes = FileBytes(file);
  ASSERT_EQ(bytes.size(), 44u + 2 * 160008);
  EXPECT_EQ(Sample(bytes, 0), 1024);
  EXPECT_EQ(Sample(bytes, 159999), 1024);
  for (std::size_t i = 160000; i < 160008; ++i) EXPECT_EQ(Sample(bytes, i), 30000) << i;
}

// MakeFile leaves a one-byte file holding 'x'. The WAV writer refuses to replace it and also fails
// when the parent directory does not exist.
TEST(ProtocolTestWave, AnExistingPathIsLeftAlone) {
  ScopedTempDir temp;
  const fs::path file = MakeFile(temp, "taken.wav");
  EXPECT_FALSE(WriteProtocolTestWave(file, 8000, 8));
  EXPECT_EQ(FileBytes(file), (std::vector<unsigned char>{'x'}));
  EXPECT_FALSE(WriteProtocolTestWave(temp.path() / "missing" / "a.wav", 8000, 8));
}

struct ReadBack {
  SF_INFO info{};
  std::vector<short> samples;
};

// info is filled by sf_open and samples holds frames × channels interleaved shorts. If the file
// cannot be opened, a failure is recorded and an empty result is returned, so callers see zero
// frames.
ReadBack ReadSoundFile(const fs::path& file) {
  ReadBack back;
  SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &back.info);
  if (sound == nullptr) {
    ADD_FAILURE() << "libsndfile cannot read " << file;
    return back;
  }
  back.samples.resize(static_cast<std::size_t>(back.info.frames * back.info.channels));
  sf_readf_short(sound, back.samples.data(), back.info.frames);
  sf_close(sound);
  return back;
}

// Frame i is at samples 2i and 2i + 1: channel 0 holds the tone at 8191 and channel 1 at 4095.
// static_cast truncates toward zero, so the expected values are rounded the same way the writer
// must round. The literal at index 18 pins one value independently of the formula.
TEST(ProtocolTestConvertedAudio, StereoAiffHoldsTheToneAtTwoLevels) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "stereo.aiff";
  ASSERT_TRUE(WriteProtocolTestConvertedAudio(file, kAudioFileAIFFType, kAudioFormatLinearPCM, 2));
  const ReadBack back = ReadSoundFile(file);
  EXPECT_EQ(back.info.format, SF_FORMAT_AIFF | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG);
  EXPECT_EQ(back.info.samplerate, 16000);
  EXPECT_EQ(back.info.channels, 2);
  ASSERT_EQ(back.info.frames, 4096);
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{18}, std::size_t{4095}}) {
    const double s = std::sin(1382.300767579509 * static_cast<double>(i) / 16000);
    EXPECT_EQ(back.samples[2 * i], static_cast<short>(s * 8191)) << i;
    EXPECT_EQ(back.samples[2 * i + 1], static_cast<short>(s * 4095)) << i;
  }
  EXPECT_EQ(back.samples[2 * 18], 8189);  // near the first crest
}

// Unlike the WAV writer, this writer replaces the existing file; called without a channel count,
// it produces one channel.
TEST(ProtocolTestConvertedAudio, MuLawCafReplacesAnExistingFile) {
  ScopedTempDir temp;
  const fs::path file = MakeFile(temp, "compressed.caf");
  ASSERT_TRUE(WriteProtocolTestConvertedAudio(file, kAudioFileCAFType, kAudioFormatULaw));
  const ReadBack back = ReadSoundFile(file);
  EXPECT_EQ(back.info.format, SF_FORMAT_CAF | SF_FORMAT_ULAW);
  EXPECT_EQ(back.info.channels, 1);
  EXPECT_EQ(back.info.frames, 4096);
}

// An unsupported format, an unknown file type and a channel count of zero each return false and
// leave no file behind.
TEST(ProtocolTestConvertedAudio, OtherFormatsCreateNothing) {
  ScopedTempDir temp;
  const fs::path file = temp.path() / "other.caf";
  constexpr AudioFormatID kAudioFormatMPEG4AAC = 0x61616320;  // 'aac '
  EXPECT_FALSE(WriteProtocolTestConvertedAudio(file, kAudioFileCAFType, kAudioFormatMPEG4AAC));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(WriteProtocolTestConvertedAudio(file, 0x57415645 /* 'WAVE' */, kAudioFormatLinearPCM));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(WriteProtocolTestConvertedAudio(file, kAudioFileCAFType, kAudioFormatLinearPCM, 0));
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
