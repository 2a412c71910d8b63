/*
 * Reopens a converted file with the demuxer for its container and checks its data format, channel
 * count and sample rate (within half a hertz) against the request and the input, and that it holds
 * at least one frame, throwing on any mismatch.
 */
#include "export/audio/verification.h"

#include <cmath>

#include "export/audio/input_formats.h"
#include "export/audio/status.h"

namespace {

// A file type with no case, such as WAVE, gets an empty demuxer name.
const char* demuxerFor(AudioFileTypeID fileType) {
  switch (fileType) {
    case kAudioFileADTSType: return "aac";
    case kAudioFileM4AType:
    case kAudioFileMPEG4Type: return "mov";
    case kAudioFileAIFFType: return "aiff";
    case kAudioFileFLACType: return "flac";
    default: return "";
  }
}

}  // namespace

void verifyConvertedAudio(const FileURL& url, const OutputFormat& format, const AudioStreamBasicDescription& input) {
  ScopedAudioReader converted;
  checkStatus(AudioReader::openAs(url, demuxerFor(format.fileType), converted), "Reopening the converted audio");
  const AudioStreamBasicDescription written = fileDataFormat(*converted);
  // The rate test is written as !(difference <= 0.5), so a NaN rate also counts as a mismatch.
  if (written.mFormatID != format.formatID || written.mChannelsPerFrame != input.mChannelsPerFrame ||
      !(std::fabs(written.mSampleRate - input.mSampleRate) <= 0.5)) {
    fail("Converted audio format does not match the request");
  }
  int64_t frames = 0;
  checkStatus(converted->lengthInFrames(frames), "Reading the converted audio length");
  if (frames < 1) {
    fail("Converted audio is empty");
  }
  // Closed explicitly so a close failure is reported; reset then releases the reader.
  checkStatus(converted->close(), "Closing the converted audio");
  converted.reset();
}
