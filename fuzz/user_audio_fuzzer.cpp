// A user's audio file (WAV, AIFF, CAF, MP3 or anything else FFmpeg may
// open) through both decoders, approved with its own identity as the parent
// would approve it, so every input reaches the decoding itself.
#include <sys/stat.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "session/audio_prompt_identity.h"
#include "session/user_audio_decoding.h"

namespace {

// Reads only what the harness owns, so it goes unchecked by the sanitizers
// and runs as one plain loop over raw samples (a sanitized call, such as a
// vector's iterator, would not be inlined here).
[[clang::no_sanitize("address", "undefined")]] bool InUnitRange(const float* samples, std::size_t count) {
  bool inside = true;
  for (std::size_t i = 0; i < count; ++i) inside &= samples[i] >= -1.0f && samples[i] <= 1.0f;
  return inside;
}

void CheckSamples(const std::vector<float>& samples) {
  if (!InUnitRange(samples.data(), samples.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file = ScratchDirectoryPath() + "/input.audio";
  WriteInputFile(file, std::string_view(reinterpret_cast<const char*>(data), size));
  struct stat info {};
  AudioPromptIdentity identity;
  if (lstat(file.c_str(), &info) != 0 || !AudioPromptIdentityFromStat(info, identity)) std::abort();

  std::vector<float> samples;
  std::string label;
  std::string code;
  std::string message;
  if (DecodeAudioPrompt(file, identity, samples, label, code, message)) {
    if (samples.size() != kAudioPromptSamples || label != "input.audio") std::abort();
    CheckSamples(samples);
  } else if (!samples.empty() || code.empty() || message.empty()) {
    std::abort();
  }

  std::uint64_t frames = 0;
  if (DecodePrefillAudio(file, identity, samples, frames, code, message)) {
    if (frames < 1 || frames > kMaxPrefillFrames || samples.size() != frames * 2) std::abort();
    CheckSamples(samples);
  } else if (!samples.empty() || frames != 0 || code.empty() || message.empty()) {
    std::abort();
  }
  return 0;
}
