/*
 * Opens a user audio file only when both the path and the opened descriptor match the approved
 * identity. A failed Open leaves nothing open and fills code and message. A successful one keeps
 * the descriptor and the expected identity, which StillApproved checks again later.
 */
#include "session/approved_audio_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "session/audio_prompt_identity.h"
#include "session/open_without_blocking.h"

namespace {

// Builds the message from subject and suffix, for example "the audio prompt" + " exceeds 100 MiB",
// and returns false so that callers can return its result.
bool Fail(std::string& code, std::string& message, const char* failureCode, std::string_view subject,
          std::string_view what) {
  code = failureCode;
  message = std::string(subject) + std::string(what);
  return false;
}

}  // namespace

ScopedApprovedAudioFile::~ScopedApprovedAudioFile() { Close(); }

void ScopedApprovedAudioFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ScopedApprovedAudioFile::Open(const std::filesystem::path& file, const AudioPromptIdentity& expected,
                                   std::string_view subject, bool requireSameSize, std::string& code,
                                   std::string& message) {
  // Any descriptor from an earlier Open is closed first.
  Close();
  if (!file.is_absolute()) {
    return Fail(code, message, "invalid_audio_prompt", subject, " path must be absolute");
  }
  struct stat named {};
  // lstat examines the named entry itself, so a symbolic link is rejected here.
  if (::lstat(file.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_size < 1) {
    return Fail(code, message, "invalid_audio_prompt", subject, " must be a non-empty regular file");
  }
  if (named.st_size > kMaxUserAudioBytes) {
    return Fail(code, message, "audio_prompt_too_large", subject, " exceeds 100 MiB");
  }
  // O_NOFOLLOW makes the open fail if a link was put in place after the lstat; Release takes over
  // ownership of the descriptor.
  int fd = OpenWithoutBlocking(AT_FDCWD, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC).Release();
  if (fd < 0) {
    return Fail(code, message, "invalid_audio_prompt", subject, " could not be opened safely");
  }
  struct stat opened {};
  // Device and inode must match the lstat record, which shows that the path was not replaced
  // between the check and the open; the identity compares size and both time stamps as well.
  bool approved = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
                  opened.st_ino == named.st_ino && (!requireSameSize || opened.st_size == named.st_size) &&
                  StatMatchesAudioPromptIdentity(opened, expected);
  if (!approved) {
    ::close(fd);
    return Fail(code, message, "invalid_audio_prompt", subject, " no longer matches the approved file");
  }
  fd_ = fd;
  expected_ = expected;
  return true;
}

std::string ScopedApprovedAudioFile::DescriptorPath() const { return "/dev/fd/" + std::to_string(fd_); }

// Always false once the file is closed.
bool ScopedApprovedAudioFile::StillApproved() const {
  struct stat info {};
  return fd_ >= 0 && ::fstat(fd_, &info) == 0 && StatMatchesAudioPromptIdentity(info, expected_);
}
