/*
 * Reads media files through FFmpeg's libraries for the tests. Decoding opens a file and gives each
 * stream a decoder, keeping a null entry where none opened so the decoders stay indexed by stream.
 * Its decodeAll feeds every packet through those decoders and passes each decoded frame to a
 * callback that can stop it. probeMedia collects track parameters and counts decoded video frames
 * and audio samples. decodeVideoFrame keeps the luma plane and an RGB24 conversion of one video
 * frame. remuxWithAudioCopies copies packets without decoding into a new MP4, writing each audio
 * track a chosen number of times.
 */
#include "tests/export/audiogram/media_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace audiogram_test {
namespace {

struct Decoding {
  AVFormatContext* format = nullptr;
  // One entry per stream, null where no decoder exists or it failed to open.
  std::vector<AVCodecContext*> decoders;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Decoding() {
    for (AVCodecContext*& decoder : decoders) avcodec_free_context(&decoder);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
  }
  bool open(const std::string& path) {
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(format, nullptr) < 0) return false;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      const AVCodec* codec = avcodec_find_decoder(format->streams[i]->codecpar->codec_id);
      AVCodecContext* decoder = codec ? avcodec_alloc_context3(codec) : nullptr;
      if (decoder) {
        avcodec_parameters_to_context(decoder, format->streams[i]->codecpar);
        decoder->thread_count = 1;
        // A decoder that fails to open is freed, which sets it to null, and that null is pushed in
        // its place.
        if (avcodec_open2(decoder, codec, nullptr) < 0) avcodec_free_context(&decoder);
      }
      decoders.push_back(decoder);
    }
    return true;
  }
  // Calls onFrame(stream, frame) for every decoded frame; stops when it returns false.
  template <typename OnFrame>
  void decodeAll(OnFrame onFrame) {
    // Once the callback returns false, nothing more is drained, read or flushed.
    bool more = true;
    auto drain = [&](unsigned stream) {
      while (more && avcodec_receive_frame(decoders[stream], frame) == 0) {
        more = onFrame(stream, frame);
        // Each frame is unreferenced right after the callback, so a callback must copy whatever it
        // keeps.
        av_frame_unref(frame);
      }
    };
    while (more && av_read_frame(format, packet) >= 0) {
      unsigned stream = static_cast<unsigned>(packet->stream_index);
      // Packets for streams without a decoder, or that the decoder refuses, are dropped without
      // draining.
      if (decoders[stream] && avcodec_send_packet(decoders[stream], packet) >= 0) drain(stream);
      av_packet_unref(packet);
    }
    // At end of input, a null packet puts each decoder into draining mode and releases frames it
    // still held back.
    for (unsigned i = 0; more && i < decoders.size(); ++i) {
      if (decoders[i] && avcodec_send_packet(decoders[i], nullptr) >= 0) drain(i);
    }
  }
};

}  // namespace

MediaFacts probeMedia(const std::string& path) {
  MediaFacts facts;
  Decoding decoding;
  // A file that cannot be opened gives default MediaFacts.
  if (!decoding.open(path)) return facts;
  for (unsigned i = 0; i < decoding.format->nb_streams; ++i) {
    const AVStream* stream = decoding.format->streams[i];
    const AVCodecParameters* parameters = stream->codecpar;
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Track counts add up, but the other fields come from the last track of each kind.
      facts.video.trackCount += 1;
      facts.video.codec = avcodec_get_name(parameters->codec_id);
      facts.video.profile = parameters->profile;
      facts.video.width = parameters->width;
      facts.video.height = parameters->height;
      facts.video.framesPerSecond = av_q2d(stream->avg_frame_rate);
    } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
      facts.audio.trackCount += 1;
      facts.audio.codec = avcodec_get_name(parameters->codec_id);
      facts.audio.sampleRate = parameters->sample_rate;
      facts.audio.channels = parameters->ch_layout.nb_channels;
      // The duration in ticks times the time base: 96000 ticks at 1/48000 give 2.0 s.
      facts.audio.durationSeconds = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }
  }
  decoding.decodeAll([&](unsigned stream, AVFrame* frame) {
    if (decoding.format->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) facts.video.frameCount += 1;
    if (decoding.format->streams[stream]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      // The sample count sums the samples of the decoded frames, so it measures what actually
      // decodes rather than the header duration.
      facts.audio.sampleCount += frame->nb_samples;
    }
    return true;
  });
  return facts;
}

void DecodedFrame::pixel(int x, int y, int rgbOut[3]) const {
  // Pixels are packed row by row at three bytes each: x 2, y 1 in a 4-wide frame start at byte (1
  // × 4 + 2) × 3 = 18.
  const uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  for (int c = 0; c < 3; ++c) rgbOut[c] = p[c];
}

bool decodeVideoFrame(const std::string& path, int64_t frameIndex, DecodedFrame* out) {
  Decoding decoding;
  if (!decoding.open(path)) return false;
  int64_t seen = 0;
  bool found = false;
  decoding.decodeAll([&](unsigned stream, AVFrame* frame) {
    if (decoding.format->streams[stream]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) return true;
    // frameIndex counts decoded video frames from 0, in the order the decoder returns them;
    // earlier frames are passed over.
    if (seen++ != frameIndex) return true;
    out->width = frame->width;
    out->height = frame->height;
    // swscale's vector code stores whole registers, past the last pixel too.
    constexpr size_t kScalerSlack = 64;
    out->rgb.assign(static_cast<size_t>(frame->width) * frame->height * 3 + kScalerSlack, 0);
    out->luma.assign(static_cast<size_t>(frame->width) * frame->height, 0);
    // Rows of plane 0 are copied one at a time because linesize can be wider than the frame.
    for (int y = 0; y < frame->height; ++y) {
      memcpy(&out->luma[static_cast<size_t>(y) * frame->width],
             frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0], static_cast<size_t>(frame->width));
    }
    SwsContext* scaler =
        sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                       frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
    // BT.709 coefficients on both sides, limited range in and full range out. Brightness is 0, and
    // contrast and saturation are 1 << 16, the unity value.
    sws_setColorspaceDetails(scaler, sws_getCoefficients(SWS_CS_ITU709), 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0,
                             1 << 16, 1 << 16);
    uint8_t* planes[1] = {out->rgb.data()};
    int strides[1] = {frame->width * 3};
    sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
    sws_freeContext(scaler);
    found = true;
    // Returning false stops decodeAll once the frame is kept. If the file has fewer frames, found
    // stays false and out is untouched.
    return false;
  });
  return found;
}

bool remuxWithAudioCopies(const std::string& from, const std::string& to, int audioCopies) {
  AVFormatContext* input = nullptr;
  if (avformat_open_input(&input, from.c_str(), nullptr, nullptr) < 0) return false;
  AVFormatContext* output = nullptr;
  bool ok = avformat_find_stream_info(input, nullptr) >= 0 &&
            avformat_alloc_output_context2(&output, nullptr, "mp4", to.c_str()) >= 0;
  // Maps each input stream to the output streams that its packets are written to.
  std::vector<std::vector<int>> targets(ok ? input->nb_streams : 0);
  for (unsigned i = 0; ok && i < input->nb_streams; ++i) {
    bool audio = input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    // Audio streams get audioCopies outputs, and 0 drops them; every other stream gets one output.
    for (int copy = 0; copy < (audio ? audioCopies : 1); ++copy) {
      AVStream* stream = avformat_new_stream(output, nullptr);
      ok = ok && stream && avcodec_parameters_copy(stream->codecpar, input->streams[i]->codecpar) >= 0;
      if (!ok) break;
      // A zero codec tag lets the MP4 muxer pick its own tag for the codec.
      stream->codecpar->codec_tag = 0;
      stream->time_base = input->streams[i]->time_base;
      targets[i].push_back(stream->index);
    }
  }
  ok = ok && avio_open(&output->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(output, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  while (ok && av_read_frame(input, packet) >= 0) {
    for (int target : targets[static_cast<size_t>(packet->stream_index)]) {
      AVPacket* copy = av_packet_clone(packet);
      // Timestamps are rescaled to the output time base, which writing the header may have
      // changed.
      av_packet_rescale_ts(copy, input->streams[packet->stream_index]->time_base, output->streams[target]->time_base);
      copy->stream_index = target;
      ok = av_interleaved_write_frame(output, copy) >= 0;
      av_packet_free(&copy);
    }
    av_packet_unref(packet);
  }
  // The trailer is written only when every earlier step succeeded.
  ok = ok && av_write_trailer(output) >= 0;
  av_packet_free(&packet);
  // The output file and context are released whether or not the remux succeeded.
  if (output) {
    if (output->pb) avio_closep(&output->pb);
    avformat_free_context(output);
  }
  avformat_close_input(&input);
  return ok;
}

}  // namespace audiogram_test
