/*
 * Makes the inputs the audiogram exporter tests need and runs the exporter as a child process. The
 * writers build a 440 Hz sine WAV, brand PNGs drawn with cairo, and WOFF fonts rebuilt from the
 * Geist WOFF2 files. makeManifest creates the WAV and the brand image in the test directory when
 * they are missing and returns a manifest naming them; a test may change it before writeManifest
 * or renderManifest saves it. runProgram and runWithOutputOn both start the binary through
 * spawnProgram, which sets its standard streams and sanitizer options, then collect standard error
 * and the exit code from waitForExit.
 */
#include "tests/export/audiogram/audiogram_fixture.h"

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <woff2/decode.h>
#include <zlib.h>

#include "tests/support/checkout_files.h"

extern char** environ;

namespace audiogram_test {

namespace {

// Little-endian, as RIFF headers store numbers; only the low 16 bits of value are written.
void put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put32(std::string* out, uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(file.good()) << path;
}

}  // namespace

// Header sizes come from claimedFrames while the samples come from frames, so a test can write a
// header that disagrees with its data. With the defaults, 24000 frames × 2 channels × 2 bytes give
// 96000 data bytes and a RIFF size of 96036.
void writeWave(const std::string& path, const WaveSpec& spec) {
  int bytesPerSample = spec.bitsPerSample / 8;
  int64_t claimed = spec.claimedFrames >= 0 ? spec.claimedFrames : spec.frames;
  uint32_t dataBytes = static_cast<uint32_t>(claimed * spec.channels * bytesPerSample);
  std::string wave = "RIFF";
  put32(&wave, 36 + dataBytes);
  wave += "WAVEfmt ";
  put32(&wave, 16);
  put16(&wave, 1);
  put16(&wave, static_cast<uint32_t>(spec.channels));
  put32(&wave, static_cast<uint32_t>(spec.sampleRate));
  put32(&wave, static_cast<uint32_t>(spec.sampleRate * spec.channels * bytesPerSample));
  put16(&wave, static_cast<uint32_t>(spec.channels * bytesPerSample));
  put16(&wave, static_cast<uint32_t>(spec.bitsPerSample));
  wave += "data";
  put32(&wave, dataBytes);
  for (int64_t i = 0; i < spec.frames; ++i) {
    // A 440 Hz sine at 0.4 of full scale, with the same value written to every channel.
    double sample = 0.4 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / spec.sampleRate);
    for (int c = 0; c < spec.channels; ++c) {
      int32_t value = static_cast<int32_t>(std::lround(sample * 32767));
      for (int b = 0; b < bytesPerSample; ++b) {
        // The 16-bit value fills the top two bytes of each sample and any lower bytes stay zero.
        // For 24 bits, b runs 0, 1, 2 with shifts -8, 0, 8, so the bytes written are 0, low, high.
        int shift = 8 * b - (bytesPerSample - 2) * 8;
        wave.push_back(static_cast<char>(shift >= 0 ? (value >> shift) & 0xFF : 0));
      }
    }
  }
  writeBytes(path, wave);
}

void writeBrandPng(const std::string& path, BrandKind kind, int width, int height) {
  // A new ARGB32 surface starts fully transparent, so only what is filled below becomes opaque.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* context = cairo_create(surface);
  if (kind == BrandKind::greyMark) {
    cairo_set_source_rgb(context, 128 / 255.0, 128 / 255.0, 128 / 255.0);
  } else {
    cairo_set_source_rgb(context, 1, 1, 1);
  }
  if (kind == BrandKind::smallMark) {
    // 999 opaque pixels: 27 x 37.
    cairo_rectangle(context, 100, 100, 27, 37);
  } else {
    // The default mark is a disc of radius 200 centred in the image.
    cairo_arc(context, width / 2.0, height / 2.0, 200, 0, 2 * M_PI);
  }
  cairo_fill(context);
  // Adds one opaque pixel at the top-left corner, on top of the mark.
  if (kind == BrandKind::opaqueCorner) {
    cairo_rectangle(context, 0, 0, 1, 1);
    cairo_fill(context);
  }
  cairo_destroy(context);
  ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

std::string geistFontPath(const std::string& file) {
  return corvane::testing::CheckoutFile(".deps/fonts/node_modules/@fontsource-variable/geist/files/" + file);
}

std::vector<std::string> geistFontPaths() {
  std::vector<std::string> paths;
  for (const char* subset : {"latin", "latin-ext", "cyrillic", "cyrillic-ext", "vietnamese"}) {
    paths.push_back(geistFontPath(std::string("geist-") + subset + "-wght-normal.woff2"));
  }
  return paths;
}

namespace {

// Reads width bytes starting at at, most significant first, as sfnt and WOFF headers store them.
uint32_t bigEndian(const std::string& bytes, size_t at, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void putBigEndian(std::string* out, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

// The output buffer is sized from the WOFF2 header before decoding. A failed conversion records a
// test failure but still returns the buffer.
std::string trueTypeFromWoff2(const std::string& woff2Path) {
  std::ifstream in(woff2Path, std::ios::binary);
  const std::string woff2((std::istreambuf_iterator<char>(in)), {});
  const auto* data = reinterpret_cast<const uint8_t*>(woff2.data());
  std::string ttf(woff2::ComputeWOFF2FinalSize(data, woff2.size()), '\0');
  EXPECT_TRUE(woff2::ConvertWOFF2ToTTF(reinterpret_cast<uint8_t*>(ttf.data()), ttf.size(), data, woff2.size()));
  return ttf;
}

std::string woffFromTrueType(const std::string& trueType) {
  // numTables sits at offset 4 of the sfnt header. The WOFF header takes 44 bytes and each
  // directory entry 20, so table data starts at 44 + 20n. The rebuilt sfnt needs 12 header bytes
  // plus 16 per table record; for example, 16 tables put the data at 364 and start the sfnt size
  // at 268.
  const uint32_t tables = bigEndian(trueType, 4, 2);
  const uint32_t dataStart = 44 + 20 * tables;
  uint32_t sfntSize = 12 + 16 * tables;
  std::string directory;
  std::string data;
  for (uint32_t i = 0; i < tables; ++i) {
    const size_t record = 12 + 16 * i;
    // Each sfnt table record holds a tag, checksum, offset and length of four bytes each; the
    // table is cut out using the last two.
    const std::string table = trueType.substr(bigEndian(trueType, record + 8, 4), bigEndian(trueType, record + 12, 4));
    uLongf packedSize = compressBound(table.size());
    std::string packed(packedSize, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                       reinterpret_cast<const Bytef*>(table.data()), table.size()),
              Z_OK);
    packed.resize(packedSize);
    if (packed.size() >= table.size()) packed = table;  // stored as is when that is smaller
    // A WOFF entry is tag, offset, compressed length, original length and checksum; the tag and
    // checksum are copied from the sfnt record.
    directory.append(trueType, record, 4);
    putBigEndian(&directory, dataStart + static_cast<uint32_t>(data.size()), 4);
    putBigEndian(&directory, static_cast<uint32_t>(packed.size()), 4);
    putBigEndian(&directory, static_cast<uint32_t>(table.size()), 4);
    directory.append(trueType, record + 4, 4);
    data += packed;
    // Each table starts on a four-byte boundary, so 13 bytes of data become 16. The sfnt size
    // counts each original table padded the same way.
    data.resize((data.size() + 3) & ~size_t{3}, '\0');
    sfntSize += (static_cast<uint32_t>(table.size()) + 3) & ~3u;
  }
  std::string woff = "wOFF";
  woff.append(trueType, 0, 4);  // flavour
  // The total length is dataStart plus the padded data, because the header and directory together
  // fill exactly dataStart bytes.
  putBigEndian(&woff, dataStart + static_cast<uint32_t>(data.size()), 4);
  putBigEndian(&woff, tables, 2);
  putBigEndian(&woff, 0, 2);
  putBigEndian(&woff, sfntSize, 4);
  putBigEndian(&woff, 1, 2);  // version 1.0
  putBigEndian(&woff, 0, 2);
  woff.append(20, '\0');  // no metadata, no private data
  return woff + directory + data;
}

namespace {

Json rect(double x, double y, double width, double height) {
  return Json{{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

}  // namespace

// The fixed values match the default WaveSpec: 48000 Hz, two channels and 24000 frames, with a
// trim that covers all of them.
Json makeManifest(const ScopedTempDir& dir, int width, int height, int64_t totalFrames) {
  std::string wave = dir.file("source.wav");
  if (!fileExists(wave)) writeWave(wave, WaveSpec{});
  std::string brand = dir.file("brand.png");
  if (!fileExists(brand)) writeBrandPng(brand, BrandKind::whiteMark);

  // For 1080 by 1080, inner is 952, titleY is 324 and waveY is round(756) + 20 = 776. barGap is
  // (952 - 48 × 12) / 47 = 8, so the 48 bars fill the inner width exactly. The waveform sits at
  // 0.75 of the height only on frames taller than wide.
  double inset = 64;
  double inner = width - 2 * inset;
  double titleY = std::round(height * 0.3);
  double waveY = std::round(height * (height > width ? 0.75 : 0.7)) + 20;
  constexpr int kBars = 48;
  double barWidth = 12;
  Json bars = Json::array();
  // Bars alternate 0.6 and 0.8, starting with 0.6.
  for (int k = 0; k < kBars; ++k) bars.push_back(k % 2 ? 0.8 : 0.6);
  Json layout = {
      {"barCount", kBars},
      {"brand", rect(inset, inset, 96, 96)},
      {"brandName", rect(inset + 112, inset + 16, 400, 64)},
      {"badge", rect(width - inset - 220, inset + 16, 220, 64)},
      {"title", rect(inset, titleY, inner, 240)},
      {"subtitle", rect(inset, titleY + 264, inner, 120)},
      {"waveform", rect(inset, waveY, inner, 160)},
      {"safeInsetX", inset},
      {"safeInsetY", inset},
      {"brandFontSize", 40},
      {"badgeFontSize", 28},
      {"titleFontSize", 96},
      {"subtitleFontSize", 40},
      {"timeBaselineY", waveY + 220},
      {"timeFontSize", 36},
      {"barGap", (inner - kBars * barWidth) / (kBars - 1)},
      {"barWidth", barWidth},
  };
  return Json{
      {"schemaVersion", 3},
      {"sourceWavePath", wave},
      {"outputPath", dir.file("out.mp4")},
      {"brandPath", brand},
      {"fontPaths", geistFontPaths()},
      {"title", "Night Drive"},
      {"subtitle", "Take three"},
      {"badgeLabel", "Song"},
      {"width", width},
      {"height", height},
      {"framesPerSecond", 30},
      {"totalFrames", totalFrames},
      {"videoBitRate", 8000000},
      {"audioSampleRate", 48000},
      {"audioBitRate", 192000},
      {"sourceSampleRateHz", 48000},
      {"sourceChannelCount", 2},
      {"sourceFrameCount", 24000},
      {"trimStartFrame", 0},
      {"trimEndFrame", 24000},
      {"palette", {{"start", "#1A2B6D"}, {"end", "#D0602A"}}},
      {"layout", layout},
      {"bars", bars},
  };
}

std::string writeManifest(const ScopedTempDir& dir, const Json& manifest, const std::string& name) {
  std::string path = dir.file(name);
  writeBytes(path, manifest.dump());
  return path;
}

// Falls back to the current directory when CORVANE_BINARY_DIR is unset.
std::string programPath() {
  const char* binary = std::getenv("CORVANE_BINARY_DIR");
  return std::string(binary ? binary : ".") + "/export/audiogram/corvane-audiogram-export";
}

namespace {

// Starts the program with standard output and standard error on these
// descriptors; its pid, or -1.
int spawnProgram(const std::vector<std::string>& arguments, int stdoutFd, int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on descriptors 1 and 2, so the O_CLOEXEC pipe ends reach the program
  // only as its standard streams.
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  std::string program = programPath();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // posix_spawn takes non-const char pointers, so the arguments are copied; these copies and
  // program must outlive the call.
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The program's own sanitizer suppressions, for the libraries it draws and
  // encodes with.
  const char* source = std::getenv("CORVANE_SOURCE_DIR");
  std::string supportDir = std::string(source ? source : ".") + "/tests/export/audiogram/";
  std::vector<std::string> environment;
  // Any inherited LSAN_OPTIONS and TSAN_OPTIONS are dropped, so the child sees exactly one of
  // each: the ones added below.
  for (char** variable = environ; *variable; ++variable) {
    if (strncmp(*variable, "LSAN_OPTIONS=", 13) != 0 && strncmp(*variable, "TSAN_OPTIONS=", 13) != 0) {
      environment.push_back(*variable);
    }
  }
  environment.push_back("LSAN_OPTIONS=suppressions=" + supportDir + "lsan.supp:print_suppressions=0");
  environment.push_back("TSAN_OPTIONS=halt_on_error=1 suppressions=" + supportDir + "tsan.supp");
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << program;
    return -1;
  }
  return pid;
}

int waitForExit(int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal yields 128 plus the signal number, as shells report it, so SIGINT
  // gives 130. The result is -1 when waitpid fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& arguments,
                     const std::function<bool(const std::string& line, int pid)>& onStdoutLine,
                     const std::function<void(int pid)>& onStarted) {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the read ends and the other write ends out of the child.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  // One page: the program runs at most a page of lines ahead of onStdoutLine.
  fcntl(outPipe[1], F_SETPIPE_SZ, 4096);
  int pid = spawnProgram(arguments, outPipe[1], errPipe[1]);
  // The parent's write ends must close, or the reads below never see end of file after the child
  // exits.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }
  if (onStarted) onStarted(pid);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  size_t lineStart = 0;
  int open = 2;
  auto closeStream = [&](int i) {
    close(fds[i].fd);
    fds[i].fd = -1;
    --open;
  };
  // Reads both streams until each reports end of file or an error, so a full standard error pipe
  // never stalls the program. A failing poll, such as one interrupted by EINTR, is retried.
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count <= 0) {
        closeStream(i);
        continue;
      }
      (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(count));
      if (i == 0 && onStdoutLine) {
        size_t end;
        // lineStart marks the first byte of out not yet handed to onStdoutLine; a partial last
        // line waits for more data.
        while (fds[0].fd >= 0 && (end = result.out.find('\n', lineStart)) != std::string::npos) {
          bool goOn = onStdoutLine(result.out.substr(lineStart, end - lineStart), pid);
          lineStart = end + 1;
          // Stopping cuts out just after the refused line and closes the read end. The program's
          // later writes then fail with a broken pipe, while standard error is still drained.
          if (!goOn) {
            result.out.resize(lineStart);
            closeStream(0);
          }
        }
      }
    }
  }
  // The wait comes only after both streams close, so all output is collected first.
  result.exitCode = waitForExit(pid);
  return result;
}

RunResult runWithOutputOn(const std::vector<std::string>& arguments, int stdoutFd,
                          const std::function<void(int pid)>& whileRunning) {
  RunResult result;
  // A file, so a long report never blocks the program.
  int errors = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (errors < 0) {
    ADD_FAILURE() << "could not make a file for standard error";
    return result;
  }
  // When the start fails, exitCode stays -1 and the file is still read, which gives an empty err.
  int pid = spawnProgram(arguments, stdoutFd, errors);
  if (pid >= 0) {
    if (whileRunning) whileRunning(pid);
    result.exitCode = waitForExit(pid);
  }
  char buffer[4096];
  ssize_t count;
  // Reads with pread from offset zero, because the shared file offset sits at the end after the
  // program's writes.
  for (off_t offset = 0; (count = pread(errors, buffer, sizeof buffer, offset)) > 0; offset += count) {
    result.err.append(buffer, static_cast<size_t>(count));
  }
  close(errors);
  return result;
}

RunResult renderManifest(const ScopedTempDir& dir, const Json& manifest) {
  return runProgram({"render", writeManifest(dir, manifest)});
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool fileExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Returns bare file names. The length check keeps the prefix and suffix from overlapping, so
// "out.mp4.audio.m4a", at 17 characters, is not counted.
std::vector<std::string> temporaryAudioFiles(const ScopedTempDir& dir) {
  const std::string prefix = "out.mp4.audio.";
  const std::string suffix = ".m4a";
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace audiogram_test
