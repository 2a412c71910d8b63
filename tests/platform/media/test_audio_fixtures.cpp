/*
 * Builds test inputs on disk. It writes raw byte files, sparse files, and WAV files with a 44-byte
 * header holding 16-bit PCM or 32-bit float. It also writes files through libsndfile, generates
 * sine buffers, and converts files by running ffmpeg. WavFile lays out the header from the format
 * values, and both WAV writers hand the result to WriteBytes. Write failures throw
 * std::runtime_error, while ConvertWithFfmpeg reports through its return value.
 */
#include "tests/platform/media/test_audio_fixtures.h"

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

// Appends the low bytes of value, least significant first; with bytes 2, value 0x1234 appends 0x34
// then 0x12.
void AppendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The RIFF size counts everything after its own 8-byte header: 4 for WAVE, 8 plus 16 for fmt, and
// 8 for the data header, hence 36 + data.size(). For 16-bit stereo, blockAlign is 4, and at 44100
// Hz the byte rate is 176400.
std::string WavFile(int formatTag, int sampleRate, int channels, int bitsPerSample, std::string_view data) {
  const int blockAlign = channels * bitsPerSample / 8;
  std::string out = "RIFF";
  AppendLittleEndian(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  AppendLittleEndian(out, 16, 4);
  AppendLittleEndian(out, formatTag, 2);
  AppendLittleEndian(out, channels, 2);
  AppendLittleEndian(out, sampleRate, 4);
  AppendLittleEndian(out, static_cast<std::uint64_t>(sampleRate) * blockAlign, 4);
  AppendLittleEndian(out, blockAlign, 2);
  AppendLittleEndian(out, bitsPerSample, 2);
  out += "data";
  AppendLittleEndian(out, data.size(), 4);
  out += data;
  return out;
}

}  // namespace

void WriteBytes(const std::filesystem::path& file, std::string_view bytes, mode_t mode) {
  // O_NOFOLLOW makes open fail when the last path component is a symbolic link. The mode passed to
  // open is reduced by the umask and ignored for an existing file, so fchmod sets it afterwards.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + file.string());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // write may store fewer bytes than asked, so the loop resumes at done. Zero or an error stops
    // it, and the size check below turns that into an exception once the file is closed.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (done != bytes.size()) throw std::runtime_error("cannot write " + file.string());
}

std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteSparseFile(const std::filesystem::path& file, std::int64_t size) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ftruncate sets the length without writing data, so the file reads as zeros up to size.
  if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot size " + file.string());
  ::close(fd);
}

void WritePcm16Wav(const std::filesystem::path& file, int sampleRate, int channels,
                   const std::vector<std::int16_t>& samples) {
  std::string data;
  data.reserve(samples.size() * 2);
  // Casting to uint16 first keeps negative samples as their two's-complement pattern; -1 is
  // written as 0xFFFF.
  for (std::int16_t sample : samples) AppendLittleEndian(data, static_cast<std::uint16_t>(sample), 2);
  // Format tag 1 marks integer PCM; WriteFloatWav passes 3 for IEEE float.
  WriteBytes(file, WavFile(1, sampleRate, channels, 16, data));
}

void WriteFloatWav(const std::filesystem::path& file, int sampleRate, int channels, const std::vector<float>& samples) {
  std::string data(samples.size() * sizeof(float), '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  WriteBytes(file, WavFile(3, sampleRate, channels, 32, data));
}

void WriteWithSndfile(const std::filesystem::path& file, int sndfileFormat, int sampleRate, int channels,
                      const std::vector<std::int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = channels;
  info.format = sndfileFormat;
  SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
  if (out == nullptr) throw std::runtime_error("libsndfile cannot create " + file.string());
  // samples is interleaved, so the frame count is its length divided by channels.
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  const sf_count_t written = sf_writef_short(out, samples.data(), frames);
  sf_close(out);
  if (written != frames) throw std::runtime_error("libsndfile cannot write " + file.string());
}

std::vector<std::int16_t> SineSamples(int sampleRate, int channels, std::int64_t frames, double frequency,
                                      double level) {
  std::vector<std::int16_t> samples(static_cast<size_t>(frames * channels));
  for (std::int64_t i = 0; i < frames; ++i) {
    // Every channel gets the same value. With level 0.5 the peak is 0.5 * 32767 = 16383.5, which
    // lround turns into 16384.
    double value = level * std::sin(2.0 * M_PI * frequency * static_cast<double>(i) / sampleRate);
    for (int c = 0; c < channels; ++c) {
      samples[static_cast<size_t>(i * channels + c)] = static_cast<std::int16_t>(std::lround(value * 32767.0));
    }
  }
  return samples;
}

bool ConvertWithFfmpeg(const std::filesystem::path& input, const std::vector<std::string>& arguments,
                       const std::filesystem::path& output) {
  std::vector<std::string> command = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                      "error",  "-y",       "-i",           input.string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  command.push_back(output.string());
  std::vector<char*> argv;
  // argv points into the strings held by command, which stay alive and unchanged until
  // posix_spawnp returns.
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp looks ffmpeg up on PATH; -nostdin keeps it from reading the test's input, and -y
  // lets it overwrite output.
  if (::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // Only a normal exit with status 0 counts as success; a signal or nonzero exit code gives false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
