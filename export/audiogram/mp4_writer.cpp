/*
 * Encodes the drawn frames to H.264 and copies the temporary AAC track into a new MP4, appending
 * video and audio from two threads. writeAudiogramMp4 opens the temporary audio, creates the
 * output file and muxer, sets up both streams and writes the header. It then runs VideoWorker and
 * copyAudioSamples side by side. Both append through MediaWriter, whose lock serialises the muxer
 * and holds the first error, and the audio thread waits so it stays at most kAudioLeadSeconds
 * ahead of the video. After both join, the trailer is written only if no error or signal occurred.
 */
#include "export/audiogram/mp4_writer.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "export/audiogram/cancellation.h"
#include "export/audiogram/failure.h"
#include "export/audiogram/frame_drawing.h"
#include "export/audiogram/output_lines.h"

namespace audiogram {
namespace {

// The audio worker stays at most this far ahead of the appended video, so the
// muxer interleaves without holding the whole audio track.
constexpr double kAudioLeadSeconds = 1.0;

// Closes the demuxer of the temporary audio on every exit.
struct ScopedInput {
  AVFormatContext* format = nullptr;
  ~ScopedInput() { avformat_close_input(&format); }
};

// Closes the output's I/O context before freeing the muxer context; a null context means nothing
// was allocated.
struct ScopedOutput {
  AVFormatContext* format = nullptr;
  ~ScopedOutput() {
    if (!format) return;
    if (format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
  }
};

struct ScopedEncoder {
  AVCodecContext* codec = nullptr;
  ~ScopedEncoder() { avcodec_free_context(&codec); }
};

// The writer both workers append to; its lock also guards the first error.
class MediaWriter {
 public:
  explicit MediaWriter(AVFormatContext* output) : output_(output) {}

  // av_interleaved_write_frame buffers packets from both streams to order them by time, so every
  // call must go through this lock; it takes over the packet's data and leaves the packet blank
  // for reuse.
  int writePacket(AVPacket* packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    return av_interleaved_write_frame(output_, packet);
  }

  // Later descriptions are dropped, so the message reported is the earliest one.
  void recordFirstError(const std::string& description) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!firstError_) firstError_ = description;
  }

  std::optional<std::string> firstError() {
    std::lock_guard<std::mutex> lock(mutex_);
    return firstError_;
  }

  // finished stays true once set; waiters are woken after the lock is released.
  void videoAppended(double seconds, bool finished) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      videoSeconds_ = seconds;
      videoFinished_ = videoFinished_ || finished;
    }
    videoProgress_.notify_all();
  }

  // Waits until audio at this time may be appended; a signal is noticed
  // within one poll interval.
  void waitForAudioTurn(double audioSeconds, const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(mutex_);
    // E.g. with video appended to 3.0 s, an audio packet at 4.2 s waits until video passes 3.2 s;
    // nothing waits once video has finished, so a failed or short video can't hold audio back.
    while (!videoFinished_ && audioSeconds > videoSeconds_ + kAudioLeadSeconds && !gCancelled.load() && !stop.load()) {
      videoProgress_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

 private:
  // Not owned; ScopedOutput in writeAudiogramMp4 frees it after both workers have joined.
  AVFormatContext* output_;
  std::mutex mutex_;
  std::condition_variable videoProgress_;
  std::optional<std::string> firstError_;
  // Seconds of video appended so far: completed frames divided by frames per second.
  double videoSeconds_ = 0;
  bool videoFinished_ = false;
};

class VideoWorker {
 public:
  VideoWorker(const RenderManifest& manifest, const RenderFonts& fonts, const ScopedImage& brandImage,
              AVCodecContext* encoder, AVStream* stream, MediaWriter& writer, const std::atomic<bool>& stop)
      : manifest_(manifest),
        fonts_(fonts),
        brandImage_(brandImage),
        encoder_(encoder),
        stream_(stream),
        writer_(writer),
        stop_(stop) {}

  // Frees whatever renderVideoFrames managed to allocate, also after an early return.
  ~VideoWorker() {
    sws_freeContext(scaler_);
    av_frame_free(&picture_);
    av_packet_free(&packet_);
  }

  // Whatever happens while rendering, the final videoAppended marks the video finished, so the
  // audio worker's wait ends even after an error or cancellation.
  void run() {
    try {
      renderVideoFrames();
    } catch (const std::exception& error) {
      writer_.recordFirstError(error.what());
    }
    writer_.videoAppended(static_cast<double>(completedFrames_) / static_cast<double>(manifest_.framesPerSecond), true);
  }

 private:
  void renderVideoFrames() {
    int width = static_cast<int>(manifest_.width);
    int height = static_cast<int>(manifest_.height);
    // Cairo's ARGB32 pixels are native-endian 32-bit words, which on little-endian machines lie in
    // memory as the BGRA bytes the scaler reads.
    int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    std::vector<unsigned char> pixels;
    picture_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    scaler_ = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (picture_ && packet_ && scaler_) {
      picture_->format = AV_PIX_FMT_YUV420P;
      picture_->width = width;
      picture_->height = height;
      // Full-range sRGB in, BT.709 limited range out, as the stream is tagged.
      sws_setColorspaceDetails(scaler_, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                               1 << 16, 1 << 16);
    }
    // av_frame_get_buffer allocates the YUV planes only after format and size were set above.
    if (!picture_ || !packet_ || !scaler_ || av_frame_get_buffer(picture_, 0) < 0) {
      writer_.recordFirstError("Could not allocate a video frame");
      return;
    }
    // One pixel buffer serves every frame; each turn wraps it in a fresh Cairo surface.
    pixels.resize(static_cast<size_t>(stride) * static_cast<size_t>(height));

    while (completedFrames_ < manifest_.totalFrames) {
      // Cancellation is checked once per frame, so a signal stops rendering within one frame.
      if (gCancelled.load() || stop_.load()) return;
      cairo_surface_t* surface =
          cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_ARGB32, width, height, stride);
      cairo_t* context = cairo_create(surface);
      if (cairo_status(context) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(context);
        cairo_surface_destroy(surface);
        writer_.recordFirstError("Could not draw a video frame");
        return;
      }
      std::optional<std::string> drawingError;
      try {
        // Only runtime_error is caught here; other exceptions leave the loop and are recorded by
        // run().
        drawAudiogramFrame(context, completedFrames_, manifest_, fonts_, brandImage_);
      } catch (const std::runtime_error& error) {
        drawingError = error.what();
      }
      cairo_destroy(context);
      // The flush completes Cairo's drawing into pixels before the scaler reads them; the data
      // stays valid after the surface is destroyed because the vector owns it.
      cairo_surface_flush(surface);
      cairo_surface_destroy(surface);
      if (drawingError) {
        writer_.recordFirstError(*drawingError);
        return;
      }

      const uint8_t* source[1] = {pixels.data()};
      int sourceStride[1] = {stride};
      // The encoder may still hold a reference to the previous frame's planes; this gives the
      // frame planes of its own before they are overwritten.
      if (av_frame_make_writable(picture_) < 0) {
        writer_.recordFirstError("Could not allocate a video frame");
        return;
      }
      sws_scale(scaler_, source, sourceStride, 0, height, picture_->data, picture_->linesize);
      // pts counts frames in the encoder's 1/fps time base, e.g. frame 45 at 30 fps is 1.5 s.
      picture_->pts = completedFrames_;
      if (!encode(picture_)) {
        writer_.recordFirstError("Could not append a video frame");
        return;
      }
      completedFrames_ += 1;
      if (!printProgressLine(completedFrames_, manifest_.totalFrames)) {
        writer_.recordFirstError("Writing render progress failed");
        return;
      }
      // Reporting progress after each frame lets the audio worker advance; e.g. 45 frames at 30
      // fps report 1.5 s.
      writer_.videoAppended(static_cast<double>(completedFrames_) / static_cast<double>(manifest_.framesPerSecond),
                            false);
    }
    // A null frame drains the frames the encoder still holds; it is sent only after every frame
    // was appended.
    if (!encode(nullptr)) writer_.recordFirstError("Could not append a video frame");
  }

  // Sends one frame, or the flush, then writes every packet the encoder has ready; EAGAIN means it
  // needs more input and EOF that a flush is complete.
  bool encode(AVFrame* frame) {
    if (avcodec_send_frame(encoder_, frame) < 0) return false;
    for (;;) {
      int result = avcodec_receive_packet(encoder_, packet_);
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
      if (result < 0) return false;
      // The muxer may change the stream's time base while writing the header, so each packet is
      // rescaled from 1/fps.
      av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      if (writer_.writePacket(packet_) < 0) return false;
    }
  }

  const RenderManifest& manifest_;
  const RenderFonts& fonts_;
  const ScopedImage& brandImage_;
  AVCodecContext* encoder_;
  AVStream* stream_;
  MediaWriter& writer_;
  const std::atomic<bool>& stop_;
  SwsContext* scaler_ = nullptr;
  AVFrame* picture_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t completedFrames_ = 0;
};

// Copies AAC packets from the temporary file into the output stream without decoding, pacing them
// against the video; end of file is the normal way out, and a read or write error is recorded and
// stops the copy.
void copyAudioSamples(AVFormatContext* input, int inputIndex, AVStream* output, MediaWriter& writer,
                      const std::atomic<bool>& stop) {
  AVPacket* packet = av_packet_alloc();
  if (!packet) {
    writer.recordFirstError("Could not append audio");
    return;
  }
  AVRational inputBase = input->streams[inputIndex]->time_base;
  while (!gCancelled.load() && !stop.load()) {
    int result = av_read_frame(input, packet);
    if (result == AVERROR_EOF) break;
    if (result < 0) {
      char description[AV_ERROR_MAX_STRING_SIZE];
      av_strerror(result, description, sizeof description);
      writer.recordFirstError(description);
      break;
    }
    // Packets of any other stream in the temporary file are dropped.
    if (packet->stream_index != inputIndex) {
      av_packet_unref(packet);
      continue;
    }
    // Pacing uses pts, or dts when pts is unset; a packet with neither is written without waiting.
    int64_t time = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (time != AV_NOPTS_VALUE) writer.waitForAudioTurn(static_cast<double>(time) * av_q2d(inputBase), stop);
    av_packet_rescale_ts(packet, inputBase, output->time_base);
    packet->stream_index = output->index;
    // The byte position in the input file means nothing in the output.
    packet->pos = -1;
    result = writer.writePacket(packet);
    av_packet_unref(packet);
    if (result < 0) {
      writer.recordFirstError("Could not append audio");
      break;
    }
  }
  av_packet_free(&packet);
}

// The temporary file's one AAC track; returns its stream index.
int openTemporaryAudio(const ScopedTemporaryFile& temporaryAudio, ScopedInput* input) {
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  // Only the file protocol may open; the mov demuxer reads the MP4-family container that holds the
  // AAC track.
  const AVInputFormat* demuxer = av_find_input_format("mov");
  int result = avformat_open_input(&input->format, temporaryAudio.descriptorUrl().c_str(), demuxer, &options);
  av_dict_free(&options);
  if (result < 0 || avformat_find_stream_info(input->format, nullptr) < 0) {
    fail("Temporary AAC must contain one audio track");
  }
  int audioIndex = -1;
  int audioTracks = 0;
  for (unsigned i = 0; i < input->format->nb_streams; ++i) {
    if (input->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      audioIndex = static_cast<int>(i);
      ++audioTracks;
    }
  }
  // The track is copied as is, so it must already be AAC; exactly one audio stream is required,
  // whatever other streams exist.
  if (audioTracks != 1) fail("Temporary AAC must contain one audio track");
  if (input->format->streams[audioIndex]->codecpar->codec_id != AV_CODEC_ID_AAC) {
    fail("Temporary AAC format is invalid");
  }
  return audioIndex;
}

bool openVideoEncoder(const RenderManifest& manifest, AVFormatContext* output, ScopedEncoder* encoder) {
  // A failure anywhere here returns false, and the caller reports it as a missing video input.
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec || !(encoder->codec = avcodec_alloc_context3(codec))) return false;
  AVCodecContext* video = encoder->codec;
  int fps = static_cast<int>(manifest.framesPerSecond);
  video->width = static_cast<int>(manifest.width);
  video->height = static_cast<int>(manifest.height);
  video->pix_fmt = AV_PIX_FMT_YUV420P;
  video->time_base = AVRational{1, fps};
  video->framerate = AVRational{fps, 1};
  video->bit_rate = manifest.videoBitRate;
  // A key frame every two seconds, e.g. every 60 frames at 30 fps.
  video->gop_size = 2 * fps;
  // Tagged limited-range BT.709, matching the scaler setup in renderVideoFrames.
  video->color_range = AVCOL_RANGE_MPEG;
  video->colorspace = AVCOL_SPC_BT709;
  video->color_primaries = AVCOL_PRI_BT709;
  video->color_trc = AVCOL_TRC_BT709;
  // When the container keeps codec headers itself, as MP4 does, the encoder must emit them as
  // extradata rather than inside the stream.
  if (output->oformat->flags & AVFMT_GLOBALHEADER) video->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "profile", "high", 0);
  av_dict_set(&options, "preset", "veryfast", 0);
  int result = avcodec_open2(video, codec, &options);
  av_dict_free(&options);
  return result >= 0;
}

}  // namespace

void writeAudiogramMp4(const RenderManifest& manifest, const RenderFonts& fonts, const ScopedImage& brandImage,
                       const ScopedTemporaryFile& temporaryAudio) {
  // Checks the signal flag before anything is opened or created.
  failIfCancelled();
  ScopedInput input;
  int audioIndex = openTemporaryAudio(temporaryAudio, &input);

  // The output is created here or not at all: an existing file is never
  // replaced, and only the file made here is ever removed.
  ScopedCreatedFile outputFile(true);
  ScopedOutput output;
  // A signal breaks off the muxer's writing, also while it finishes the file.
  const AVIOInterruptCB interrupt{interruptedBySignal, nullptr};
  if (!outputFile.create(manifest.outputPath, 0666) ||
      avformat_alloc_output_context2(&output.format, nullptr, "mp4", manifest.outputPath.c_str()) < 0 ||
      avio_open2(&output.format->pb, outputFile.descriptorUrl().c_str(), AVIO_FLAG_WRITE, &interrupt, nullptr) < 0) {
    fail("Could not create the MP4 writer");
  }
  // Set on the context as well, so I/O the muxer opens by itself can be broken off too.
  output.format->interrupt_callback = interrupt;
  // The muxer reopens the file by this name to move its index to the front.
  av_freep(&output.format->url);
  output.format->url = av_strdup(outputFile.descriptorUrl().c_str());

  ScopedEncoder video;
  AVStream* videoStream = nullptr;
  // Any failed step leaves videoStream null, so the single message below names which input is
  // missing.
  if (openVideoEncoder(manifest, output.format, &video) &&
      (videoStream = avformat_new_stream(output.format, nullptr)) &&
      avcodec_parameters_from_context(videoStream->codecpar, video.codec) >= 0) {
    videoStream->time_base = video.codec->time_base;
    videoStream->avg_frame_rate = video.codec->framerate;
  } else {
    videoStream = nullptr;
  }
  AVStream* audioStream = avformat_new_stream(output.format, nullptr);
  const AVStream* audioSource = input.format->streams[audioIndex];
  if (audioStream && avcodec_parameters_copy(audioStream->codecpar, audioSource->codecpar) >= 0) {
    // A zero tag lets the MP4 muxer choose its own tag for AAC instead of keeping the source's.
    audioStream->codecpar->codec_tag = 0;
    // Starts from the input's time base; copyAudioSamples rescales each packet to whatever base
    // the stream has after the header is written.
    audioStream->time_base = audioSource->time_base;
  } else {
    audioStream = nullptr;
  }
  if (!videoStream || !audioStream) {
    fail(std::string("Could not attach MP4 writer inputs (video=") + (videoStream ? "yes" : "no") +
         " audio=" + (audioStream ? "yes" : "no") + ")");
  }

  AVDictionary* muxerOptions = nullptr;
  // +faststart moves the index to the front of the file when the trailer is written.
  av_dict_set(&muxerOptions, "movflags", "+faststart", 0);
  int started = avformat_write_header(output.format, &muxerOptions);
  av_dict_free(&muxerOptions);
  if (started < 0) {
    failIfCancelled();  // the signal broke off the writing
    fail("Could not start media rendering");
  }

  MediaWriter writer(output.format);
  // stop ends the workers early only when the second thread can't start.
  std::atomic<bool> stop{false};
  VideoWorker videoWorker(manifest, fonts, brandImage, video.codec, videoStream, writer, stop);
  std::thread videoThread;
  std::thread audioThread;
  // If the audio thread fails to start, stop makes the video worker return at its next frame, and
  // it is joined before fail() throws, because destroying a joinable std::thread during unwinding
  // terminates the program.
  try {
    videoThread = std::thread([&] { videoWorker.run(); });
    audioThread = std::thread([&] { copyAudioSamples(input.format, audioIndex, audioStream, writer, stop); });
  } catch (const std::system_error&) {
    stop.store(true);
    if (videoThread.joinable()) videoThread.join();
    fail("Could not start media rendering");
  }
  videoThread.join();
  audioThread.join();

  // A signal takes precedence over any error the workers recorded, and no trailer is written for a
  // failed or cancelled render.
  failIfCancelled();
  if (std::optional<std::string> error = writer.firstError()) fail(*error);
  bool finished = av_write_trailer(output.format) >= 0;
  // avio_closep comes first in the expression so the file is closed even when the trailer failed.
  finished = avio_closep(&output.format->pb) >= 0 && finished;
  failIfCancelled();
  // The file must still be where the parent will look for it: a directory
  // removed or renamed meanwhile leaves nothing at the path.
  if (!finished || !outputFile.isStillAtItsPath()) fail("MP4 finalization failed");
  // The parent learns of the file only from this line; without it the render
  // has failed and the file goes.
  if (!printCompleteLine()) fail("Writing render completion failed");
  // Only now is the created file left in place when outputFile goes out of scope.
  outputFile.keep();
}

}  // namespace audiogram
