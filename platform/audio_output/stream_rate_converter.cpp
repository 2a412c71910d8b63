/*
 * Converts the stream's rate with libsamplerate's callback API. Open sizes every buffer and
 * creates the converter. Each Pull then asks the converter for output frames, and the converter
 * calls FeedConverter whenever it needs more input. FeedConverter renders one kChunkFrames chunk
 * through the stored callback and interleaves it for the converter. Pull relies on the state that
 * a successful Open created.
 */
#include "platform/audio_output/stream_rate_converter.h"

#include <algorithm>

namespace corvane::audio {

StreamRateConverter::~StreamRateConverter() {
  if (state_ != nullptr) src_delete(state_);
}

bool StreamRateConverter::Open(double streamRate, double outputRate, RenderChunk render, std::string* error) {
  chunkLeft_.assign(kChunkFrames, 0.0f);
  chunkRight_.assign(kChunkFrames, 0.0f);
  chunkInterleaved_.assign(kChunkFrames * 2, 0.0f);
  output_.assign(kMaxFrames * 2, 0.0f);
  render_ = std::move(render);
  // The ratio is output frames per input frame: a 48000 Hz stream played on a 44100 Hz server
  // gives 0.91875.
  ratio_ = outputRate / streamRate;
  if (src_is_valid_ratio(ratio_) == 0) {
    *error = "the server's sample rate cannot be converted to";
    return false;
  }
  int status = 0;
  state_ = src_callback_new(FeedConverter, SRC_SINC_FASTEST, 2, &status, this);
  if (state_ == nullptr) {
    *error = std::string("the sample rate converter could not be created: ") + src_strerror(status);
    return false;
  }
  return true;
}

void StreamRateConverter::Pull(std::uint32_t frames, float* left, float* right) {
  long produced = 0;
  // Larger requests read nothing because output_ holds only kMaxFrames stereo frames. A negative
  // result counts as none produced, and the unfilled tail of both channels is zeroed.
  if (frames <= kMaxFrames) produced = src_callback_read(state_, ratio_, frames, output_.data());
  produced = std::max(produced, 0L);
  for (long i = 0; i < produced; ++i) {
    left[i] = output_[2 * i];
    right[i] = output_[2 * i + 1];
  }
  std::fill(left + produced, left + frames, 0.0f);
  std::fill(right + produced, right + frames, 0.0f);
}

long StreamRateConverter::FeedConverter(void* arg, float** data) {
  auto* self = static_cast<StreamRateConverter*>(arg);
  self->render_(kChunkFrames, self->chunkLeft_.data(), self->chunkRight_.data());
  for (std::uint32_t i = 0; i < kChunkFrames; ++i) {
    self->chunkInterleaved_[2 * i] = self->chunkLeft_[i];
    self->chunkInterleaved_[2 * i + 1] = self->chunkRight_[i];
  }
  *data = self->chunkInterleaved_.data();
  return kChunkFrames;
}

}  // namespace corvane::audio
