/*
 * Checks the source WAV against the manifest and transcodes its trimmed range into a temporary M4A
 * of AAC audio. Chunks of 16-bit frames are read with libsndfile and mono is widened to stereo.
 * AacFileWriter then resamples the frames, queues planar float samples in a FIFO and encodes each
 * full encoder frame into the muxer. The writer needs prepare, create, configureInput and
 * openEncoder in that order, then its writes, then finish.
 */
#include "export/audiogram/source_audio.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
}
#include <sndfile.h>

#include "export/audiogram/audio_status.h"
#include "export/audiogram/cancellation.h"
#include "export/audiogram/failure.h"

namespace audiogram {
namespace {

// Frames per read and per padding write, so the shared stereo buffer holds 32768 samples.
constexpr int kCopyFrames = 16384;
constexpr int kClientChannels = 2;

class ScopedSndfile {
 public:
  ~ScopedSndfile() {
    if (file_) sf_close(file_);
  }
  SNDFILE* open(const std::string& path, SF_INFO* info) {
    file_ = sf_open(path.c_str(), SFM_READ, info);
    return file_;
  }
  SNDFILE* get() const { return file_; }
  // Returns sf_close's result so a close failure can be reported; clearing the handle keeps the
  // destructor from closing it again.
  int close() {
    int result = sf_close(file_);
    file_ = nullptr;
    return result;
  }

 private:
  SNDFILE* file_ = nullptr;
};

// Samples stored as plain PCM; FLAC, Ogg and MPEG files report PCM sample
// formats for what they decode to.
bool isLinearPcm(int format) {
  int container = format & SF_FORMAT_TYPEMASK;
  if (container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG) return false;
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE: return true;
    default: return false;
  }
}

// The encoder's side: interleaved 16-bit stereo at the source rate in,
// resampled to the AAC rate, cut into encoder frames and muxed into M4A.
class AacFileWriter {
 public:
  // Frees whatever setup reached, so a writer that failed partway is also torn down; the output
  // file is closed before its context is freed.
  ~AacFileWriter() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    if (fifo_) av_audio_fifo_free(fifo_);
    swr_free(&resampler_);
    avcodec_free_context(&encoder_);
    if (format_) {
      if (format_->pb) avio_closep(&format_->pb);
      avformat_free_context(format_);
    }
  }

  // Configures the encoder but does not open it: openEncoder runs after create, which may set the
  // global-header flag that must be set before opening.
  void prepare(int outputRate, int64_t bitRate) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) fail("AAC encoder is unavailable");
    encoder_ = avcodec_alloc_context3(codec);
    if (!encoder_) checkAudioStatus(statusFromAVError(AVERROR(ENOMEM)), "Preparing the AAC format");
    encoder_->sample_rate = outputRate;
    encoder_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder_->bit_rate = bitRate;
    encoder_->time_base = AVRational{1, outputRate};
    av_channel_layout_default(&encoder_->ch_layout, kClientChannels);
  }

  void create(const std::string& url) {
    const char* step = "Creating temporary AAC audio";
    checkAudioStatus(statusFromAVError(avformat_alloc_output_context2(&format_, nullptr, "ipod", nullptr)), step);
    if (format_->oformat->flags & AVFMT_GLOBALHEADER) encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    stream_ = avformat_new_stream(format_, nullptr);
    if (!stream_) checkAudioStatus(statusFromAVError(AVERROR(ENOMEM)), step);
    checkAudioStatus(statusFromAVError(avio_open(&format_->pb, url.c_str(), AVIO_FLAG_WRITE)), step);
  }

  void configureInput(int sourceRate) {
    const char* step = "Configuring AAC source PCM";
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    // Must follow prepare, since the output side copies the encoder's layout, format and rate:
    // interleaved stereo S16 at the source rate becomes planar float at the AAC rate.
    checkAudioStatus(statusFromAVError(swr_alloc_set_opts2(&resampler_, &encoder_->ch_layout, encoder_->sample_fmt,
                                                           encoder_->sample_rate, &stereo, AV_SAMPLE_FMT_S16,
                                                           sourceRate, 0, nullptr)),
                     step);
    checkAudioStatus(statusFromAVError(swr_init(resampler_)), step);
  }

  // The encoder's frame_size is known only once it is open, so the FIFO is sized here rather than
  // earlier.
  void openEncoder() {
    checkAudioStatus(statusFromAVError(avcodec_open2(encoder_, encoder_->codec, nullptr)),
                     "Configuring the AAC bit rate");
    const char* step = "Creating temporary AAC audio";
    checkAudioStatus(statusFromAVError(avcodec_parameters_from_context(stream_->codecpar, encoder_)), step);
    // Writing the header may change the stream's time base, which is why encode rescales every
    // packet.
    stream_->time_base = encoder_->time_base;
    checkAudioStatus(statusFromAVError(avformat_write_header(format_, nullptr)), step);
    fifo_ = av_audio_fifo_alloc(encoder_->sample_fmt, kClientChannels, encoder_->frame_size);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!fifo_ || !frame_ || !packet_) checkAudioStatus(statusFromAVError(AVERROR(ENOMEM)), step);
  }

  // frames of interleaved stereo 16-bit PCM; nullptr with 0 flushes the resampler.
  int write(const int16_t* samples, int frames) {
    const uint8_t* input[1] = {reinterpret_cast<const uint8_t*>(samples)};
    // Bound on the output for this input plus the samples the resampler still holds; 16384 frames
    // from 44100 to 48000 Hz give a little over 17833.
    int capacity = swr_get_out_samples(resampler_, frames);
    if (capacity < 0) return capacity;
    uint8_t** converted = nullptr;
    int result = av_samples_alloc_array_and_samples(&converted, nullptr, kClientChannels, std::max(capacity, 1),
                                                    encoder_->sample_fmt, 0);
    if (result < 0) return result;
    int produced = swr_convert(resampler_, converted, capacity, samples ? input : nullptr, frames);
    // A short FIFO write counts as out of memory; the conversion buffer is still freed before
    // returning.
    if (produced > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(converted), produced) < produced) {
      produced = AVERROR(ENOMEM);
    }
    av_freep(&converted[0]);
    av_freep(&converted);
    if (produced < 0) return produced;
    // Only whole encoder frames are sent; the rest waits in the FIFO for more input or for finish.
    while (av_audio_fifo_size(fifo_) >= encoder_->frame_size) {
      if ((result = encodeFromFifo(encoder_->frame_size)) < 0) return result;
    }
    return 0;
  }

  // Drains the resampler, encodes the leftovers as one shorter frame, flushes the encoder with a
  // null frame, writes the trailer and closes the file; the first negative result is returned.
  int finish() {
    int result = write(nullptr, 0);
    if (result < 0) return result;
    if (av_audio_fifo_size(fifo_) > 0 && (result = encodeFromFifo(av_audio_fifo_size(fifo_))) < 0) return result;
    if ((result = encode(nullptr)) < 0) return result;
    if ((result = av_write_trailer(format_)) < 0) return result;
    return avio_closep(&format_->pb);
  }

 private:
  // The pts is a running sample count in the one-sample time base, so frames of 1024 get 0, 1024
  // and 2048.
  int encodeFromFifo(int frames) {
    av_frame_unref(frame_);
    frame_->nb_samples = frames;
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = encoder_->sample_rate;
    int result = av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout);
    if (result < 0 || (result = av_frame_get_buffer(frame_, 0)) < 0) return result;
    if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), frames) < frames) return AVERROR(EIO);
    frame_->pts = nextPts_;
    nextPts_ += frames;
    return encode(frame_);
  }

  int encode(AVFrame* frame) {
    int result = avcodec_send_frame(encoder_, frame);
    if (result < 0) return result;
    for (;;) {
      result = avcodec_receive_packet(encoder_, packet_);
      // EAGAIN means the encoder wants more input and EOF means a flush is done; neither is an
      // error.
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return 0;
      if (result < 0) return result;
      av_packet_rescale_ts(packet_, encoder_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      result = av_interleaved_write_frame(format_, packet_);
      if (result < 0) return result;
    }
  }

  AVCodecContext* encoder_ = nullptr;
  AVFormatContext* format_ = nullptr;
  AVStream* stream_ = nullptr;
  SwrContext* resampler_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t nextPts_ = 0;
};

// errno is saved before sf_error runs and is passed on with the libsndfile code.
OSStatus sndfileStatus(SNDFILE* file) {
  int savedErrno = errno;
  return statusFromSndfileError(sf_error(file), savedErrno);
}

}  // namespace

void checkSourceWave(const RenderManifest& manifest) {
  SF_INFO info{};
  ScopedSndfile source;
  if (!source.open(manifest.sourceWavePath, &info)) fail("Source WAV must contain one audio track");
  if (!isLinearPcm(info.format) || info.samplerate != manifest.sourceSampleRateHz ||
      info.channels != manifest.sourceChannelCount) {
    fail("Source WAV metadata does not match the manifest");
  }
}

void writeTemporaryAac(const RenderManifest& manifest, ScopedTemporaryFile& temporaryFile) {
  ScopedSndfile source;
  SF_INFO info{};
  errno = 0;
  if (!source.open(manifest.sourceWavePath, &info))
    checkAudioStatus(sndfileStatus(nullptr), "Opening the source audio");
  // Stricter than checkSourceWave: frames are read with sf_readf_short and handed to the resampler
  // as S16, so 16-bit samples are required; with integer rates the half-unit tolerance means the
  // rates must be equal.
  bool isPcm16 =
      isLinearPcm(info.format) && (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16 &&
      info.channels == manifest.sourceChannelCount &&
      std::fabs(static_cast<double>(info.samplerate) - static_cast<double>(manifest.sourceSampleRateHz)) <= 0.5;
  if (!isPcm16) fail("Source audio is not the expected PCM16 WAV");
  int sourceChannels = info.channels;

  AacFileWriter aac;
  // Prepared first so a missing AAC encoder fails before any file is created.
  aac.prepare(static_cast<int>(manifest.audioSampleRate), manifest.audioBitRate);
  // A name of its own for each run: a file that a killed run left behind
  // never blocks the next one.
  if (!temporaryFile.createUnique(manifest.outputPath + ".audio.", ".m4a")) {
    checkAudioStatus(statusFromErrno(errno), "Creating temporary AAC audio");
  }
  aac.create(temporaryFile.descriptorUrl());
  aac.configureInput(info.samplerate);
  aac.openEncoder();

  // A seek past the real end leaves nothing to read, like a source that ends early.
  bool atEnd = manifest.trimStartFrame >= info.frames;
  // An atEnd source is never read, so any wanted frames fail with the ended-early message.
  if (!atEnd && sf_seek(source.get(), manifest.trimStartFrame, SEEK_SET) < 0) {
    checkAudioStatus(sndfileStatus(source.get()), "Seeking the saved trim");
  }

  // Sized for stereo even for mono sources, so mono can be widened in place.
  std::vector<int16_t> buffer(static_cast<size_t>(kCopyFrames) * kClientChannels, 0);
  int64_t remaining = manifest.trimEndFrame - manifest.trimStartFrame;
  while (remaining > 0) {
    failIfCancelled();
    int wanted = static_cast<int>(std::min<int64_t>(remaining, kCopyFrames));
    sf_count_t read = atEnd ? 0 : sf_readf_short(source.get(), buffer.data(), wanted);
    if (read < 0) checkAudioStatus(sndfileStatus(source.get()), "Reading saved-trim PCM");
    // A zero read with frames still wanted means the file ends before the trim end.
    if (read == 0) fail("Source audio ended before the saved trim");
    if (sourceChannels == 1) {
      // Runs backwards so each mono sample is read before its slot is overwritten: sample 2 moves
      // to 4 and 5 before sample 1 moves to 2 and 3.
      for (sf_count_t i = read; i-- > 0;) {
        buffer[static_cast<size_t>(2 * i)] = buffer[static_cast<size_t>(i)];
        buffer[static_cast<size_t>(2 * i + 1)] = buffer[static_cast<size_t>(i)];
      }
    }
    checkAudioStatus(statusFromAVError(aac.write(buffer.data(), static_cast<int>(read))), "Writing AAC audio");
    remaining -= read;
  }

  // 2048 samples at the AAC rate, converted to source frames and rounded up: a 44100 Hz source at
  // a 48000 Hz AAC rate gives ceil(90316800 / 48000) = 1882 frames.
  int64_t padding =
      (static_cast<int64_t>(info.samplerate) * 2048 + manifest.audioSampleRate - 1) / manifest.audioSampleRate;
  std::fill(buffer.begin(), buffer.end(), int16_t{0});
  while (padding > 0) {
    failIfCancelled();
    int frames = static_cast<int>(std::min<int64_t>(padding, kCopyFrames));
    checkAudioStatus(statusFromAVError(aac.write(buffer.data(), frames)), "Writing AAC alignment padding");
    padding -= frames;
  }

  checkAudioStatus(statusFromAVError(aac.finish()), "Finalizing AAC audio");
  // Closing explicitly lets a close failure fail the run instead of passing silently in the
  // destructor.
  checkAudioStatus(source.close() == 0 ? 0 : sndfileStatus(nullptr), "Closing source audio");
}

}  // namespace audiogram
