/*
 * Maps errno, FFmpeg and libsndfile errors to the program's OSStatus codes, so a step through any
 * of the three libraries reports in one form, and fails a step whose status is not zero.
 */
#include "export/audiogram/audio_status.h"

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}
#include <sndfile.h>

#include "export/audiogram/failure.h"

namespace audiogram {

OSStatus statusFromErrno(int error) {
  switch (error) {
    case 0: return 0;
    case ENOENT: return kStatusFileNotFound;
    case EACCES:
    case EPERM:
    case EEXIST: return kStatusPermissions;
    case EINVAL: return kStatusParameter;
    // Any other errno becomes its negation, e.g. ENOSPC gives -28 on Linux.
    default: return -error;
  }
}

OSStatus statusFromAVError(int error) {
  if (error >= 0) return 0;
  switch (error) {
    case AVERROR_INVALIDDATA: return kStatusInvalidData;
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_MUXER_NOT_FOUND: return kStatusUnknownFileType;
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_ENCODER_NOT_FOUND:
    case AVERROR_PATCHWELCOME: return kStatusUnsupportedFormat;
    default: break;
  }
  // FFmpeg's named errors are tags far below -4096; values above it are negated errno codes, e.g.
  // AVERROR(ENOENT) becomes ENOENT and then -43.
  if (error > -4096) return statusFromErrno(AVUNERROR(error));
  return error;
}

OSStatus statusFromSndfileError(int error, int savedErrno) {
  switch (error) {
    case SF_ERR_NO_ERROR: return 0;
    case SF_ERR_UNRECOGNISED_FORMAT: return kStatusUnknownFileType;
    case SF_ERR_UNSUPPORTED_ENCODING: return kStatusUnsupportedFormat;
    case SF_ERR_MALFORMED_FILE: return kStatusInvalidData;
    // Uses the errno the caller saved right after the failing call, since later calls may change
    // errno; with none saved, the negated libsndfile code.
    case SF_ERR_SYSTEM: return savedErrno != 0 ? statusFromErrno(savedErrno) : -error;
    // Other libsndfile codes are positive, so negating them keeps every failure non-zero.
    default: return -error;
  }
}

void checkAudioStatus(OSStatus status, const std::string& step) {
  if (status == 0) return;
  // The status is printed in decimal, unlike statusText's quoted four characters.
  fail(step + " failed (" + std::to_string(status) + ")");
}

}  // namespace audiogram
