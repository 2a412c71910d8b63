#include "export/audio/verification.h"

#include <cmath>

#include "export/audio/input_formats.h"
#include "export/audio/status.h"

void verifyConvertedAudio(const FileURL& url, uint32_t expectedFormatID, const AudioStreamBasicDescription& input) {
  ScopedAudioReader converted = openAudioFile(url, kConvertedAudioDemuxers, "Reopening the converted audio");
  const AudioStreamBasicDescription format = fileDataFormat(*converted);
  if (format.mFormatID != expectedFormatID || format.mChannelsPerFrame != input.mChannelsPerFrame ||
      !(std::fabs(format.mSampleRate - input.mSampleRate) <= 0.5)) {
    fail("Converted audio format does not match the request");
  }
  int64_t frames = 0;
  checkStatus(converted->lengthInFrames(frames), "Reading the converted audio length");
  if (frames < 1) {
    fail("Converted audio is empty");
  }
  checkStatus(converted->close(), "Closing the converted audio");
  converted.reset();
}
