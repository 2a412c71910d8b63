/*
 * Builds the audio fixtures for the protocol self-test's decoder checks. WAV files are assembled
 * byte by byte in memory, then written to a newly created file and synced. AIFF and CAF files are
 * written through libsndfile from a tone generated in memory. Each writer removes its file when
 * any step after creation fails, so a caller that gets false finds no partial file.
 */
#include "service/protocol_test_fixtures.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// The canonical header: a 12-byte RIFF part, a 24-byte "fmt " chunk and an 8-byte "data" chunk
// header, so sample bytes start at offset 44.
constexpr std::size_t kWaveHeaderBytes = 44;
constexpr std::uint64_t kMarkerStartSample = 160000;
constexpr std::array<std::int16_t, 8> kWavePattern = {0, 4096, 8192, 4096, 0, -4096, -8192, -4096};

constexpr int kToneSampleRate = 16000;
constexpr std::size_t kToneFrames = 4096;
constexpr double kTwoPiTimes220Hz = 1382.300767579509;

// Copies the text without its terminating zero; the caller must have sized out so the text fits at
// offset.
void PutBytes(std::vector<unsigned char>& out, std::size_t offset, const char* text) {
  for (std::size_t i = 0; text[i] != '\0'; ++i) out[offset + i] = static_cast<unsigned char>(text[i]);
}

// Writes the low bytes of value, least significant first; with bytes 2, value 0xFFFF becomes FF
// FF.
void PutLittleEndian(std::vector<unsigned char>& out, std::size_t offset, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Gives mono 16-bit PCM, two bytes per frame. For 8 frames, dataBytes is 16, the RIFF size field
// is 36 + 16 = 52, and the vector holds 60 bytes.
std::vector<unsigned char> WaveBytes(std::uint32_t sampleRate, std::uint64_t frames, bool marker) {
  const auto dataBytes = static_cast<std::uint32_t>(2 * frames);
  std::vector<unsigned char> bytes(kWaveHeaderBytes + dataBytes);
  PutBytes(bytes, 0, "RIFF");
  PutLittleEndian(bytes, 4, 36 + dataBytes, 4);
  PutBytes(bytes, 8, "WAVEfmt ");
  PutLittleEndian(bytes, 16, 16, 4);
  PutLittleEndian(bytes, 20, 1, 2);  // PCM
  PutLittleEndian(bytes, 22, 1, 2);  // channels
  PutLittleEndian(bytes, 24, sampleRate, 4);
  // Byte rate is two bytes per mono frame times the rate, so 8000 Hz gives 16000.
  PutLittleEndian(bytes, 28, 2 * sampleRate, 4);
  PutLittleEndian(bytes, 32, 2, 2);   // bytes per frame
  PutLittleEndian(bytes, 34, 16, 2);  // bits per sample
  PutBytes(bytes, 36, "data");
  PutLittleEndian(bytes, 40, dataBytes, 4);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const std::int16_t sample = marker ? (i < kMarkerStartSample ? 1024 : 30000) : kWavePattern[i % 8];
    // The cast to uint16_t keeps the two's-complement bits, so -4096 is written as 0x F000 in
    // little-endian order.
    PutLittleEndian(bytes, kWaveHeaderBytes + 2 * i, static_cast<std::uint16_t>(sample), 2);
  }
  return bytes;
}

// Retries after EINTR and resumes after short writes; any other error stops with false and leaves
// part of the data written.
bool WriteEveryByte(int fd, const std::vector<unsigned char>& bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

// The writer's file format for a type and format pair; 0 when it has none.
int SoundFileFormat(AudioFileTypeID fileType, AudioFormatID format) {
  int container = 0;
  if (fileType == kAudioFileAIFFType) container = SF_FORMAT_AIFF;
  if (fileType == kAudioFileCAFType) container = SF_FORMAT_CAF;
  if (container == 0) return 0;
  return format == kAudioFormatLinearPCM ? container | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG : container | SF_FORMAT_ULAW;
}

// The tone is interleaved. Channel 0 has peak 8191, channel 1 has peak 4095, and any further
// channels stay zero.
std::vector<short> ToneFrames(std::uint32_t channels) {
  std::vector<short> frames(kToneFrames * channels, 0);
  for (std::size_t i = 0; i < kToneFrames; ++i) {
    const double s = std::sin(kTwoPiTimes220Hz * static_cast<double>(i) / kToneSampleRate);
    frames[i * channels] = static_cast<short>(s * 8191);
    if (channels >= 2) frames[i * channels + 1] = static_cast<short>(s * 4095);
  }
  return frames;
}

}  // namespace

bool WriteProtocolTestWave(const std::filesystem::path& file, std::uint32_t sampleRate, std::uint64_t frames,
                           bool marker) {
  // The header's sizes are 32-bit: a longer file could not describe itself.
  if (frames > (std::numeric_limits<std::uint32_t>::max() - 36) / 2) return false;
  const std::vector<unsigned char> bytes = WaveBytes(sampleRate, frames, marker);

  // O_EXCL makes this fail on an existing path instead of overwriting it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The fsync failing counts as a failed write, so the file is removed.
  bool written = WriteEveryByte(fd, bytes) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (written && closed) return true;
  ::unlink(file.c_str());
  return false;
}

bool WriteProtocolTestConvertedAudio(const std::filesystem::path& file, AudioFileTypeID fileType, AudioFormatID format,
                                     std::uint32_t channels) {
  if (format != kAudioFormatLinearPCM && format != kAudioFormatULaw) return false;

  SF_INFO info{};
  info.samplerate = kToneSampleRate;
  info.channels = static_cast<int>(channels);
  info.format = SoundFileFormat(fileType, format);
  // sf_format_check rejects pairs libsndfile cannot write. channels is capped before being used to
  // size the frame vector.
  if (info.format == 0 || channels == 0 || channels > 1024 || !sf_format_check(&info)) return false;
  // SFM_WRITE creates the file or truncates an existing one at the path.
  SNDFILE* sound = sf_open(file.c_str(), SFM_WRITE, &info);
  if (sound == nullptr) return false;

  // The writer takes native 16-bit interleaved frames, the client format.
  const std::vector<short> frames = ToneFrames(channels);
  const bool written = sf_writef_short(sound, frames.data(), kToneFrames) == static_cast<sf_count_t>(kToneFrames);
  const bool closed = sf_close(sound) == 0;
  if (written && closed) return true;
  ::unlink(file.c_str());
  return false;
}
