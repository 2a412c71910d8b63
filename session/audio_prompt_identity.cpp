/*
 * Converts a stat record into an identity of device, inode, size and modification and change times
 * in nanoseconds, and compares identities field by field. A record that fails conversion never
 * matches anything.
 */
#include "session/audio_prompt_identity.h"

#include <limits>

namespace {

// Rejects negative values and nanosecond fields of a second or more, then checks for overflow
// before multiplying.
bool NanosecondsFromTimespec(const struct timespec& time, std::uint64_t& nanoseconds) {
  constexpr std::uint64_t kNanosecondsPerSecond = 1000000000;
  if (time.tv_sec < 0 || time.tv_nsec < 0 || time.tv_nsec > 999999999) return false;
  const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
  const auto fraction = static_cast<std::uint64_t>(time.tv_nsec);
  // For example, with a fraction of 0 the largest accepted second count is 18446744073.
  if (seconds > (std::numeric_limits<std::uint64_t>::max() - fraction) / kNanosecondsPerSecond) {
    return false;
  }
  nanoseconds = seconds * kNanosecondsPerSecond + fraction;
  return true;
}

}  // namespace

bool AudioPromptIdentityFromStat(const struct stat& info, AudioPromptIdentity& identity) {
  // A negative size is rejected before it is cast to unsigned.
  if (!S_ISREG(info.st_mode) || info.st_size < 0) return false;
  AudioPromptIdentity result;
  if (!NanosecondsFromTimespec(info.st_mtim, result.mtimeNs) ||
      !NanosecondsFromTimespec(info.st_ctim, result.ctimeNs)) {
    return false;
  }
  // Linux's dev_t is an unsigned 64-bit number; it is kept as it is.
  result.device = static_cast<std::uint64_t>(info.st_dev);
  result.inode = static_cast<std::uint64_t>(info.st_ino);
  result.size = static_cast<std::uint64_t>(info.st_size);
  // identity is written only on success and stays untouched otherwise.
  identity = result;
  return true;
}

// All five fields must be equal, so a file rewritten in place with the same size still differs
// through its time stamps.
bool SameAudioPromptIdentity(const AudioPromptIdentity& a, const AudioPromptIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs &&
         a.ctimeNs == b.ctimeNs;
}

bool StatMatchesAudioPromptIdentity(const struct stat& info, const AudioPromptIdentity& expected) {
  AudioPromptIdentity actual;
  return AudioPromptIdentityFromStat(info, actual) && SameAudioPromptIdentity(actual, expected);
}
