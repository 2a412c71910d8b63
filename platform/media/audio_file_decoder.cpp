#include "platform/media/audio_file_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* kAudioDemuxers = "wav,w64,aiff,caf,mp3,flac,ogg,mov";

// Input frames handed to the resampler at once: at most 65536, and few enough
// that one slice yields about an 8192-frame output chunk.
constexpr int64_t kMaxInputSlice = 65536;
constexpr int64_t kOutputChunk = 8192;

// The highest stream rate converted. The resampler's filter grows with the
// ratio of the rates, so a header claiming billions of frames a second
// would make it allocate gigabytes.
constexpr int kMaxInputRate = 384000;

// The largest block FFmpeg may allocate at once. Its demuxers size some
// tables by the counts a header claims (an MP4 chunk table of a 1 KiB file
// can ask for a gigabyte); no table of a real file up to 100 MiB comes near.
constexpr size_t kMaxFfmpegBlock = size_t{128} << 20;

void SetUpFfmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxFfmpegBlock);
  });
}

// Frees an FFmpeg object through its own call, which takes the pointer's
// address.
template <typename T, void (*Free)(T**)>
struct FreeByAddress {
  void operator()(T* object) const { Free(&object); }
};

using ScopedFormat = std::unique_ptr<AVFormatContext, FreeByAddress<AVFormatContext, avformat_close_input>>;
using ScopedCodec = std::unique_ptr<AVCodecContext, FreeByAddress<AVCodecContext, avcodec_free_context>>;
using ScopedPacket = std::unique_ptr<AVPacket, FreeByAddress<AVPacket, av_packet_free>>;
using ScopedFrame = std::unique_ptr<AVFrame, FreeByAddress<AVFrame, av_frame_free>>;
using ScopedResampler = std::unique_ptr<SwrContext, FreeByAddress<SwrContext, swr_free>>;

// The open options, which FFmpeg fills and reads through their address.
struct ScopedDictionary {
  AVDictionary* value = nullptr;
  ScopedDictionary() = default;
  ScopedDictionary(const ScopedDictionary&) = delete;
  ScopedDictionary& operator=(const ScopedDictionary&) = delete;
  ~ScopedDictionary() { av_dict_free(&value); }
};

struct ScopedChannelLayout {
  AVChannelLayout value{};
  ScopedChannelLayout() = default;
  ScopedChannelLayout(const ScopedChannelLayout&) = delete;
  ScopedChannelLayout& operator=(const ScopedChannelLayout&) = delete;
  ~ScopedChannelLayout() { av_channel_layout_uninit(&value); }
};

}  // namespace

// Declared in the order they are made, so they are freed the other way round.
struct AudioFileDecoder::Impl {
  ScopedFormat format;
  ScopedCodec codec;
  ScopedPacket packet;
  ScopedFrame frame;
  ScopedResampler resampler;
  int streamIndex = -1;

  int inputRate = 0;
  int inputChannels = 0;
  AVSampleFormat inputFormat = AV_SAMPLE_FMT_NONE;
  int outputRate = 0;
  int outputChannels = 0;
  int64_t inputTotal = 0;   // input frames handed to the resampler
  int64_t outputTotal = 0;  // frames it gave back
  int64_t inputSlice = 1;

  // Converted frames not yet handed out: pendingFrames of them, from frame
  // pendingStart on, so a read hands frames out without moving the rest.
  std::vector<float> pending;
  size_t pendingStart = 0;
  size_t pendingFrames = 0;

  bool frameLoaded = false;
  int frameOffset = 0;
  bool packetsDone = false;
  bool decoderDone = false;
  bool flushed = false;
  bool failed = false;

  bool LoadNextFrame();
  bool ConvertSlice();
  bool Flush();
  float* ReservePending(int frames);
};

AudioFileDecoder::AudioFileDecoder() : impl_(std::make_unique<Impl>()) {}
AudioFileDecoder::~AudioFileDecoder() = default;

bool AudioFileDecoder::Open(const std::string& path) {
  SetUpFfmpeg();
  impl_ = std::make_unique<Impl>();
  Impl& d = *impl_;

  {
    ScopedDictionary options;
    av_dict_set(&options.value, "protocol_whitelist", "file", 0);
    av_dict_set(&options.value, "format_whitelist", kAudioDemuxers, 0);
    // A failed open frees the context and leaves the pointer null.
    AVFormatContext* format = nullptr;
    const int result = avformat_open_input(&format, path.c_str(), nullptr, &options.value);
    d.format.reset(format);
    if (result < 0) return false;
  }
  if (avformat_find_stream_info(d.format.get(), nullptr) < 0) return false;

  const AVCodec* decoder = nullptr;
  d.streamIndex = av_find_best_stream(d.format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (d.streamIndex < 0 || decoder == nullptr) return false;
  for (unsigned i = 0; i < d.format->nb_streams; ++i) {
    if (static_cast<int>(i) != d.streamIndex) d.format->streams[i]->discard = AVDISCARD_ALL;
  }

  d.codec.reset(avcodec_alloc_context3(decoder));
  if (d.codec == nullptr) return false;
  if (avcodec_parameters_to_context(d.codec.get(), d.format->streams[d.streamIndex]->codecpar) < 0) {
    return false;
  }
  d.codec->thread_count = 1;
  if (avcodec_open2(d.codec.get(), decoder, nullptr) < 0) return false;

  d.packet.reset(av_packet_alloc());
  d.frame.reset(av_frame_alloc());
  return d.packet != nullptr && d.frame != nullptr;
}

AudioFileFormat AudioFileDecoder::processingFormat() const {
  if (impl_->codec == nullptr) return {};
  return {static_cast<double>(impl_->codec->sample_rate), impl_->codec->ch_layout.nb_channels};
}

bool AudioFileDecoder::SetOutputFormat(int sampleRate, int channels) {
  Impl& d = *impl_;
  if (d.codec == nullptr || d.resampler != nullptr) return false;
  if (sampleRate <= 0 || (channels != 1 && channels != 2)) return false;
  const int inputRate = d.codec->sample_rate;
  const int inputChannels = d.codec->ch_layout.nb_channels;
  if (inputRate <= 0 || inputRate > kMaxInputRate || inputChannels <= 0 || d.codec->sample_fmt == AV_SAMPLE_FMT_NONE) {
    return false;
  }

  {
    ScopedChannelLayout inputLayout;
    if (d.codec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&inputLayout.value, inputChannels);
    } else if (av_channel_layout_copy(&inputLayout.value, &d.codec->ch_layout) < 0) {
      return false;
    }
    ScopedChannelLayout outputLayout;
    av_channel_layout_default(&outputLayout.value, channels);
    // A failed set-up frees the context and leaves the pointer null.
    SwrContext* resampler = nullptr;
    const int result = swr_alloc_set_opts2(&resampler, &outputLayout.value, AV_SAMPLE_FMT_FLT, sampleRate,
                                           &inputLayout.value, d.codec->sample_fmt, inputRate, 0, nullptr);
    d.resampler.reset(resampler);
    if (result < 0 || d.resampler == nullptr) return false;
  }

  // Our own channel mapping, never FFmpeg's downmix with its centre and
  // surround weights.
  std::vector<double> matrix(static_cast<size_t>(channels * inputChannels), 0.0);
  if (channels == 1) {
    std::fill(matrix.begin(), matrix.end(), 1.0 / inputChannels);
  } else {
    matrix[0] = 1.0;
    matrix[static_cast<size_t>(inputChannels) + (inputChannels == 1 ? 0 : 1)] = 1.0;
  }
  if (swr_set_matrix(d.resampler.get(), matrix.data(), inputChannels) < 0 || swr_init(d.resampler.get()) < 0) {
    d.resampler.reset();
    return false;
  }

  d.inputRate = inputRate;
  d.inputChannels = inputChannels;
  d.inputFormat = d.codec->sample_fmt;
  d.outputRate = sampleRate;
  d.outputChannels = channels;
  d.inputSlice = std::clamp<int64_t>(kOutputChunk * inputRate / sampleRate, 1, kMaxInputSlice);
  return true;
}

// Decodes the next frame of the audio stream. False at the end of the
// stream or on a failure (then failed is set).
bool AudioFileDecoder::Impl::LoadNextFrame() {
  while (true) {
    int result = avcodec_receive_frame(codec.get(), frame.get());
    if (result == 0) {
      if (frame->nb_samples <= 0) {
        av_frame_unref(frame.get());
        continue;
      }
      // The resampler was set up for the stream's opening format; the
      // decoder's own parameters follow the stream, so they cannot tell.
      if (frame->format != inputFormat || frame->sample_rate != inputRate ||
          frame->ch_layout.nb_channels != inputChannels) {
        failed = true;
        return false;
      }
      frameLoaded = true;
      frameOffset = 0;
      return true;
    }
    if (result == AVERROR_EOF) {
      decoderDone = true;
      return false;
    }
    // A packet the decoder rejects as damaged is skipped, as players do.
    if (result != AVERROR(EAGAIN) && result != AVERROR_INVALIDDATA) {
      failed = true;
      return false;
    }
    if (result == AVERROR_INVALIDDATA) continue;
    if (packetsDone) {
      decoderDone = true;
      return false;
    }

    result = av_read_frame(format.get(), packet.get());
    if (result == AVERROR_EOF) {
      packetsDone = true;
      avcodec_send_packet(codec.get(), nullptr);
      continue;
    }
    if (result < 0) {
      failed = true;
      return false;
    }
    if (packet->stream_index == streamIndex) {
      result = avcodec_send_packet(codec.get(), packet.get());
      if (result < 0 && result != AVERROR_INVALIDDATA && result != AVERROR(EAGAIN)) {
        av_packet_unref(packet.get());
        failed = true;
        return false;
      }
    }
    av_packet_unref(packet.get());
  }
}

float* AudioFileDecoder::Impl::ReservePending(int frames) {
  const size_t channels = static_cast<size_t>(outputChannels);
  if (pendingStart > 0) {
    std::memmove(pending.data(), pending.data() + pendingStart * channels, pendingFrames * channels * sizeof(float));
    pendingStart = 0;
  }
  const size_t needed = (pendingFrames + static_cast<size_t>(frames)) * channels;
  if (pending.size() < needed) pending.resize(needed);
  return pending.data() + pendingFrames * channels;
}

// Converts the next slice of the loaded frame into pending frames.
bool AudioFileDecoder::Impl::ConvertSlice() {
  const int count = static_cast<int>(std::min<int64_t>(frame->nb_samples - frameOffset, inputSlice));
  const AVSampleFormat sampleFormat = static_cast<AVSampleFormat>(frame->format);
  const int sampleBytes = av_get_bytes_per_sample(sampleFormat);
  const int channels = frame->ch_layout.nb_channels;
  std::vector<const uint8_t*> input;
  if (av_sample_fmt_is_planar(sampleFormat)) {
    for (int c = 0; c < channels; ++c) {
      input.push_back(frame->extended_data[c] + static_cast<size_t>(frameOffset) * sampleBytes);
    }
  } else {
    input.push_back(frame->extended_data[0] + static_cast<size_t>(frameOffset) * sampleBytes * channels);
  }

  const int capacity = swr_get_out_samples(resampler.get(), count);
  if (capacity < 0) return false;
  uint8_t* output = reinterpret_cast<uint8_t*>(ReservePending(capacity));
  const int converted = swr_convert(resampler.get(), &output, capacity, input.data(), count);
  if (converted < 0) return false;
  pendingFrames += static_cast<size_t>(converted);
  outputTotal += converted;
  inputTotal += count;

  frameOffset += count;
  if (frameOffset >= frame->nb_samples) {
    av_frame_unref(frame.get());
    frameLoaded = false;
  }
  return true;
}

// Drains what the resampler still holds at the end of the stream. Its
// filter only lets go of the last input once enough follows, so silence is
// fed after the input and the output is cut to the input's length at the
// output rate.
bool AudioFileDecoder::Impl::Flush() {
  const int64_t ratio = (inputRate + outputRate - 1) / outputRate;
  if (swr_inject_silence(resampler.get(), static_cast<int>(64 * std::max<int64_t>(ratio, 1) + 64)) < 0) {
    return false;
  }
  while (true) {
    const int capacity = static_cast<int>(kOutputChunk);
    uint8_t* output = reinterpret_cast<uint8_t*>(ReservePending(capacity));
    const int converted = swr_convert(resampler.get(), &output, capacity, nullptr, 0);
    if (converted < 0) return false;
    if (converted == 0) break;
    pendingFrames += static_cast<size_t>(converted);
    outputTotal += converted;
  }
  const int64_t expected = av_rescale_rnd(inputTotal, outputRate, inputRate, AV_ROUND_NEAR_INF);
  if (outputTotal > expected) {
    const int64_t excess = std::min<int64_t>(outputTotal - expected, static_cast<int64_t>(pendingFrames));
    pendingFrames -= static_cast<size_t>(excess);
    outputTotal -= excess;
  }
  return true;
}

AudioFileDecoder::ReadStatus AudioFileDecoder::Read(float* out, size_t maxFrames, size_t& framesRead) {
  framesRead = 0;
  Impl& d = *impl_;
  if (d.resampler == nullptr || d.failed) return ReadStatus::Failed;

  while (d.pendingFrames < maxFrames && !d.flushed) {
    if (!d.frameLoaded && !d.decoderDone && !d.LoadNextFrame()) {
      if (d.failed) return ReadStatus::Failed;
    }
    if (d.frameLoaded) {
      if (!d.ConvertSlice()) {
        d.failed = true;
        return ReadStatus::Failed;
      }
    } else if (d.decoderDone) {
      if (!d.Flush()) {
        d.failed = true;
        return ReadStatus::Failed;
      }
      d.flushed = true;
    }
  }

  framesRead = std::min(maxFrames, d.pendingFrames);
  const size_t channels = static_cast<size_t>(d.outputChannels);
  if (framesRead > 0) {
    std::memcpy(out, d.pending.data() + d.pendingStart * channels, framesRead * channels * sizeof(float));
  }
  d.pendingFrames -= framesRead;
  d.pendingStart = d.pendingFrames == 0 ? 0 : d.pendingStart + framesRead;
  return framesRead > 0 ? ReadStatus::Data : ReadStatus::EndOfStream;
}
