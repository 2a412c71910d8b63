/*
 * Decodes an approved audio file into float samples for two uses: a fixed-length 16 kHz mono
 * prompt and a variable-length 48 kHz stereo prefill. Each function opens the file through
 * ScopedApprovedAudioFile and decodes from its descriptor path with AudioFileDecoder at the target
 * format. It checks that the file is still approved before judging what it read, then rejects
 * non-finite samples and clamps the rest. Outputs are emptied first, so any failure leaves them
 * empty and code names the reason.
 */
#include "session/user_audio_decoding.h"

#include <algorithm>
#include <cmath>

#include "platform/core/strings.h"
#include "platform/media/audio_file_decoder.h"
#include "session/approved_audio_file.h"

namespace {

constexpr const char* kDecodeFailed = "audio_prompt_decode_failed";
constexpr size_t kOutputChunkFrames = 8192;
// Consecutive reads that give no frames are retried; the eighth in a row ends the prompt loop with
// emptyOutputs at 8, which fails the decode.
constexpr int kMaxEmptyOutputs = 7;
constexpr size_t kMaxLabelBytes = 255;

bool Fail(std::string& code, std::string& message, const char* failureCode, const char* text) {
  code = failureCode;
  message = text;
  return false;
}

// Refuses NaN and infinite values and clamps the rest to [-1, 1].
bool ClampFiniteSamples(std::vector<float>& samples) {
  for (float& sample : samples) {
    if (!std::isfinite(sample)) return false;
    sample = std::clamp(sample, -1.0f, 1.0f);
  }
  return true;
}

std::string AudioPromptLabel(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  if (name.empty() || name.size() > kMaxLabelBytes || !ToNSString(name)) return "Audio prompt";
  return name;
}

// Swapping with an empty vector releases the capacity, which clear would keep.
void Discard(std::vector<float>& samples) { std::vector<float>().swap(samples); }

}  // namespace

bool DecodeAudioPrompt(const std::filesystem::path& file, const AudioPromptIdentity& expected,
                       std::vector<float>& samples, std::string& label, std::string& code, std::string& message) {
  Discard(samples);
  label.clear();

  ScopedApprovedAudioFile approved;
  if (!approved.Open(file, expected, "the audio prompt", true, code, message)) return false;

  AudioFileDecoder decoder;
  if (!decoder.Open(approved.DescriptorPath())) {
    return Fail(code, message, kDecodeFailed, "the selected file is not a supported audio file");
  }
  const AudioFileFormat format = decoder.processingFormat();
  // The source must have a finite rate from 1 kHz to 384 kHz and 1 to 32 channels before the
  // conversion is set up.
  if (!std::isfinite(format.sampleRate) || format.sampleRate < 1000 || format.sampleRate > 384000 ||
      format.channels < 1 || format.channels > 32) {
    return Fail(code, message, kDecodeFailed, "the audio prompt has an unsupported audio format");
  }
  if (!decoder.SetOutputFormat(16000, 1)) {
    return Fail(code, message, kDecodeFailed, "the audio prompt could not be converted to 16 kHz mono");
  }

  std::vector<float> decoded;
  decoded.reserve(kAudioPromptSamples);
  std::vector<float> chunk(kOutputChunkFrames);
  bool failed = false;
  int emptyOutputs = 0;
  while (decoded.size() < kAudioPromptSamples && emptyOutputs <= kMaxEmptyOutputs) {
    // Never asks past the prompt length: with 155904 samples held, it asks for 4096 rather than
    // 8192.
    const size_t wanted = std::min(kAudioPromptSamples - decoded.size(), kOutputChunkFrames);
    size_t got = 0;
    const AudioFileDecoder::ReadStatus status = decoder.Read(chunk.data(), wanted, got);
    if (status == AudioFileDecoder::ReadStatus::Failed) {
      failed = true;
      // A failed read discards what was decoded, so a partial prompt is never used.
      decoded.clear();
      break;
    }
    if (got > 0) {
      decoded.insert(decoded.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
      emptyOutputs = 0;
    } else {
      ++emptyOutputs;
    }
    if (status == AudioFileDecoder::ReadStatus::EndOfStream) break;
  }

  // Checked before the decode result is judged, so a file that changed reports
  // invalid_audio_prompt even if decoding also failed.
  if (!approved.StillApproved()) {
    return Fail(code, message, "invalid_audio_prompt", "the audio prompt changed while it was being decoded");
  }
  approved.Close();
  if (decoded.empty() || emptyOutputs > kMaxEmptyOutputs || failed) {
    return Fail(code, message, kDecodeFailed, "the audio prompt did not contain decodable audio");
  }

  if (!ClampFiniteSamples(decoded)) {
    return Fail(code, message, kDecodeFailed, "the audio prompt contained invalid samples");
  }
  // A shorter prompt repeats from its start, a whole copy at a time.
  const size_t held = decoded.size();
  decoded.resize(kAudioPromptSamples);
  // With 70000 samples held, the copies fill 70000 to 140000 and then the last 20000; each copy
  // reads from the first held values and never overlaps its target.
  for (size_t filled = held; filled < kAudioPromptSamples; filled += held) {
    std::copy_n(decoded.begin(), std::min(held, kAudioPromptSamples - filled),
                decoded.begin() + static_cast<std::ptrdiff_t>(filled));
  }

  samples = std::move(decoded);
  label = AudioPromptLabel(file);
  return true;
}

bool DecodePrefillAudio(const std::filesystem::path& file, const AudioPromptIdentity& expected,
                        std::vector<float>& samples, std::uint64_t& frames, std::string& code, std::string& message) {
  Discard(samples);
  frames = 0;

  ScopedApprovedAudioFile approved;
  if (!approved.Open(file, expected, "the prefill audio", false, code, message)) return false;

  AudioFileDecoder decoder;
  if (!decoder.Open(approved.DescriptorPath()) || !decoder.SetOutputFormat(48000, 2)) {
    return Fail(code, message, kDecodeFailed, "the prefill audio could not be converted to 48 kHz stereo");
  }

  // Room for the longest prefill at once, but each chunk is sized only as it
  // is decoded into, so a short file never touches the pages a long one fills.
  std::vector<float> decoded;
  // 2688000 floats, the full interleaved stereo capacity, so the later resizes never move the
  // buffer.
  decoded.reserve(kMaxPrefillFrames * 2);
  std::uint64_t held = 0;
  bool readFailed = false;
  while (held < kMaxPrefillFrames) {
    const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(kMaxPrefillFrames - held, kOutputChunkFrames));
    decoded.resize(static_cast<size_t>(held + wanted) * 2);
    size_t got = 0;
    // Frames are interleaved left and right, so frame held starts at float held * 2.
    const AudioFileDecoder::ReadStatus status = decoder.Read(decoded.data() + held * 2, wanted, got);
    if (status == AudioFileDecoder::ReadStatus::Failed) {
      readFailed = true;
      break;
    }
    // Unlike the prompt loop, a single empty read ends the prefill.
    if (got == 0) break;
    held += got;
  }

  if (!approved.StillApproved()) {
    return Fail(code, message, "invalid_audio_prompt", "the prefill audio changed while it was being decoded");
  }
  approved.Close();
  if (readFailed || held == 0) {
    return Fail(code, message, kDecodeFailed, "the prefill audio did not contain decodable audio");
  }

  // Drops the unused tail of the last chunk and returns the reserved room the file did not fill;
  // 10000 frames leave 20000 floats.
  decoded.resize(static_cast<size_t>(held * 2));
  decoded.shrink_to_fit();
  if (!ClampFiniteSamples(decoded)) {
    return Fail(code, message, kDecodeFailed, "the prefill audio contained invalid samples");
  }
  samples = std::move(decoded);
  frames = held;
  return true;
}
