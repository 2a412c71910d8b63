// Turns a user's approved audio file into samples: an audio prompt (ten
// seconds of 16 kHz mono) or prefill audio (up to 28 s of 48 kHz stereo).
// Both refuse any file but the approved one and decode through its checked
// descriptor; every value handed out lies in [-1, 1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "session/types.h"

inline constexpr size_t kAudioPromptSamples = 160000;
inline constexpr std::uint64_t kMaxPrefillFrames = 1344000;

// True: samples holds exactly kAudioPromptSamples values (a shorter file
// repeats from its start; the rest of a longer one is never decoded) and
// label is the file's name, or "Audio prompt" when that is unusable.
bool DecodeAudioPrompt(const std::filesystem::path& file, const AudioPromptIdentity& expected,
                       std::vector<float>& samples, std::string& label, std::string& code, std::string& message);

// True: frames is 1 to kMaxPrefillFrames and samples holds frames x 2
// interleaved values.
bool DecodePrefillAudio(const std::filesystem::path& file, const AudioPromptIdentity& expected,
                        std::vector<float>& samples, std::uint64_t& frames, std::string& code, std::string& message);
