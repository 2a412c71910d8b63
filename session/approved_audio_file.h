// Opens a user's audio file only if it is exactly the file the parent
// approved: an absolute path of a regular file of 1 byte to 100 MiB, opened
// without following a symbolic link, whose descriptor shows the approved
// identity. Decoders then read it through "/dev/fd/N", so they read the very
// file that was checked, and the identity is checked again afterwards.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "session/types.h"

inline constexpr std::int64_t kMaxUserAudioBytes = 104857600;

class ScopedApprovedAudioFile {
 public:
  ScopedApprovedAudioFile() = default;
  ~ScopedApprovedAudioFile();
  ScopedApprovedAudioFile(const ScopedApprovedAudioFile&) = delete;
  ScopedApprovedAudioFile& operator=(const ScopedApprovedAudioFile&) = delete;

  // subject names the file in messages ("the audio prompt", "the prefill
  // audio"). requireSameSize: the descriptor's size must also equal the
  // path's. False: code and message are set and nothing stays open.
  bool Open(const std::filesystem::path& file, const AudioPromptIdentity& expected, std::string_view subject,
            bool requireSameSize, std::string& code, std::string& message);

  // "/dev/fd/N" of the open descriptor.
  std::string DescriptorPath() const;

  // The descriptor still shows the approved identity.
  bool StillApproved() const;

  void Close();

 private:
  int fd_ = -1;
  AudioPromptIdentity expected_;
};
