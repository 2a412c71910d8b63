/*
 * Converts FFmpeg and errno results into OSStatus values and turns non-zero statuses into
 * std::runtime_error failures. Four-character codes are printed as quoted text, other values as
 * signed decimals.
 */
#include "export/audio/status.h"

#include <cerrno>
#include <stdexcept>

extern "C" {
#include <libavutil/error.h>
}

std::string statusText(OSStatus status) {
  // Example: -43 is 0xFFFFFFD5, whose top byte 0xFF is not printable, so the text is "-43"; a code
  // whose four bytes are all printable comes out quoted.
  const auto bits = static_cast<uint32_t>(status);
  std::string code;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<unsigned char>((bits >> shift) & 0xFF);
    if (byte < 0x20 || byte > 0x7E) {
      return std::to_string(status);
    }
    code += static_cast<char>(byte);
  }
  return "'" + code + "'";
}

void checkStatus(OSStatus status, const char* step) {
  if (status != noErr) {
    throw std::runtime_error(std::string(step) + " failed (" + statusText(status) + ")");
  }
}

void checkOutputCreated(OSStatus status, const char* step) {
  // Tested before checkStatus so this status gets its own message rather than its code.
  if (status == kOutputIsKeptFileError) {
    fail("Output path names the input audio");
  }
  checkStatus(status, step);
}

void fail(const char* message) { throw std::runtime_error(message); }

OSStatus statusFromAVError(int averror) {
  if (averror >= 0) {
    return noErr;
  }
  // statusFromErrno passes AVERROR(errno) here, so errno values are mapped by the same cases.
  switch (averror) {
    case AVERROR(ENOENT): return kAudio_FileNotFoundError;
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EEXIST): return kAudioFilePermissionsError;
    case AVERROR(EINVAL): return kAudio_ParamError;
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_MUXER_NOT_FOUND: return kAudioFileUnsupportedFileTypeError;
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_ENCODER_NOT_FOUND:
    case AVERROR_PATCHWELCOME: return kAudioFileUnsupportedDataFormatError;
    case AVERROR_INVALIDDATA: return kAudioFileInvalidFileError;
    // Any other failure keeps its negative FFmpeg value, e.g. AVERROR(ENOSPC).
    default: return averror;
  }
}

OSStatus statusFromErrno(int error) { return statusFromAVError(AVERROR(error)); }
