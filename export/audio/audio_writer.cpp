/*
 * Encodes interleaved 16-bit PCM with FFmpeg and muxes it into a file written through FileIO.
 * create picks the muxer and encoder, configures the stream and encoder, creates the file and, for
 * PCM, opens the encoder and writes the header at once; for AAC, start waits for the first write
 * or close, so setConverterBitRate still applies. write sends PCM in chunks of up to
 * kPcmFrameCapacity samples through writePcm, or fills fixed-size planar float frames through
 * writeFloatFrames; each frame goes to encode and drainPackets. close runs finish, which starts if
 * needed, sends a partial frame, flushes the encoder and writes the trailer, then closes the file.
 */
#include "export/audio/audio_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "export/audio/ffmpeg_holders.h"
#include "export/audio/format_checks.h"
#include "export/audio/status.h"

namespace {

// Samples per encoder frame when the encoder takes any size (PCM).
constexpr int kPcmFrameCapacity = 16384;

// FFmpeg muxer names; any other type yields null, which create reports as an unsupported file
// type.
const char* muxerFor(AudioFileTypeID fileType) {
  switch (fileType) {
    case kAudioFileADTSType: return "adts";
    case kAudioFileM4AType: return "ipod";
    case kAudioFileMPEG4Type: return "mp4";
    case kAudioFileAIFFType: return "aiff";
    case kAudioFileWAVEType: return "wav";
    default: return nullptr;
  }
}

// AAC takes the encoder by name; PCM must pass isSignedInterleavedPcm16, and the big-endian flag
// picks the S16BE or S16LE codec.
const AVCodec* encoderFor(const AudioStreamBasicDescription& format) {
  if (format.mFormatID == kAudioFormatMPEG4AAC) {
    return avcodec_find_encoder_by_name("aac");  // FFmpeg's own encoder
  }
  if (!isSignedInterleavedPcm16(format)) {
    return nullptr;
  }
  return avcodec_find_encoder((format.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0 ? AV_CODEC_ID_PCM_S16BE
                                                                                       : AV_CODEC_ID_PCM_S16LE);
}

}  // namespace

struct AudioWriter::Impl {
  ScopedOutputContext container;
  AVStream* stream = nullptr;
  const AVCodec* codec = nullptr;
  ScopedCodecContext encoder;
  std::unique_ptr<FileIO> file;
  ScopedFrame frame{av_frame_alloc()};
  ScopedPacket packet{av_packet_alloc()};
  uint32_t channels = 0;
  // 0 leaves the encoder's own bit rate.
  int64_t bitRate = 0;
  bool started = false;
  bool closed = false;
  int frameSize = 0;  // 0: the encoder takes frames of any size
  int staged = 0;     // samples waiting in frame for a fixed-size encoder
  // Counted in samples, since the encoder's time base is 1 / sample rate.
  int64_t nextPts = 0;

  bool isAAC() const { return codec->id == AV_CODEC_ID_AAC; }

  // started is set first, so neither write nor finish reruns a start that failed. The encoder
  // opens before its parameters are copied so codecpar carries its extradata into the header.
  OSStatus start() {
    started = true;
    if (bitRate > 0) {
      encoder->bit_rate = bitRate;
    }
    int result = avcodec_open2(encoder.get(), codec, nullptr);
    if (result >= 0) {
      result = avcodec_parameters_from_context(stream->codecpar, encoder.get());
    }
    if (result < 0) {
      return statusFromAVError(result);
    }
    // The muxer may change the stream's time base in avformat_write_header, which is why
    // drainPackets rescales each packet.
    stream->time_base = encoder->time_base;
    if ((result = avformat_write_header(container.get(), nullptr)) < 0) {
      return statusFromAVError(result);
    }
    frameSize = (codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) != 0 ? 0 : encoder->frame_size;
    // Only S16 fits writePcm and only planar float fits writeFloatFrames, so any other encoder
    // format is refused.
    const AVSampleFormat expected = frameSize > 0 ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    if (encoder->sample_fmt != expected || (frameSize > 0 && frameSize > kPcmFrameCapacity)) {
      return kAudioFileUnsupportedDataFormatError;
    }
    frame->format = encoder->sample_fmt;
    // A fixed-size encoder gets a frame of exactly its size, e.g. 1024 for AAC; PCM gets 16384.
    frame->nb_samples = frameSize > 0 ? frameSize : kPcmFrameCapacity;
    if ((result = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout)) < 0 ||
        (result = av_frame_get_buffer(frame.get(), 0)) < 0) {
      return statusFromAVError(result);
    }
    return noErr;
  }

  // EAGAIN means the encoder wants more input and EOF that a flush is complete; both end the loop
  // without error.
  OSStatus drainPackets() {
    for (;;) {
      int result = avcodec_receive_packet(encoder.get(), packet.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) {
        return noErr;
      }
      if (result < 0) {
        return statusFromAVError(result);
      }
      av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
      packet->stream_index = stream->index;
      result = av_write_frame(container.get(), packet.get());
      av_packet_unref(packet.get());
      if (result < 0) {
        return statusFromAVError(result);
      }
    }
  }

  // A null input starts the encoder's flush.
  OSStatus encode(const AVFrame* input) {
    const int result = avcodec_send_frame(encoder.get(), input);
    return result < 0 ? statusFromAVError(result) : drainPackets();
  }

  // A frame the encoder still holds is copied first, always at full size,
  // so the copy has room for any count of samples up to it.
  OSStatus makeFrameWritable(int capacity) {
    frame->nb_samples = capacity;
    return statusFromAVError(av_frame_make_writable(frame.get()));
  }

  OSStatus writePcm(const int16_t* samples, uint32_t frames) {
    while (frames > 0) {
      // Chunks never exceed the frame buffer: 40000 frames go as 16384, 16384 and 7232.
      const int count = static_cast<int>(std::min<uint32_t>(frames, kPcmFrameCapacity));
      if (OSStatus status = makeFrameWritable(kPcmFrameCapacity); status != noErr) {
        return status;
      }
      frame->nb_samples = count;
      // Interleaved S16 lies in data[0]: count * channels * 2 bytes.
      std::memcpy(frame->data[0], samples, static_cast<size_t>(count) * channels * sizeof(int16_t));
      frame->pts = nextPts;
      nextPts += count;
      if (OSStatus status = encode(frame.get()); status != noErr) {
        return status;
      }
      samples += static_cast<size_t>(count) * channels;
      frames -= static_cast<uint32_t>(count);
    }
    return noErr;
  }

  // Fills fixed-size frames of planar floats, the AAC encoder's input.
  OSStatus writeFloatFrames(const int16_t* samples, uint32_t frames) {
    while (frames > 0) {
      // The frame is made writable only when a new frame starts, since a partly filled one was
      // never given to the encoder.
      if (staged == 0) {
        if (OSStatus status = makeFrameWritable(frameSize); status != noErr) {
          return status;
        }
      }
      // Fills only the space left, e.g. with frameSize 1024 and 1000 staged, at most 24 samples.
      const int count = static_cast<int>(std::min<uint32_t>(frames, static_cast<uint32_t>(frameSize - staged)));
      for (uint32_t c = 0; c < channels; ++c) {
        float* plane = reinterpret_cast<float*>(frame->extended_data[c]) + staged;
        const int16_t* source = samples + c;
        for (int i = 0; i < count; ++i) {
          // Scaling by 1 / 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
          plane[i] = static_cast<float>(source[static_cast<size_t>(i) * channels]) * (1.0f / 32768.0f);
        }
      }
      staged += count;
      samples += static_cast<size_t>(count) * channels;
      frames -= static_cast<uint32_t>(count);
      // A full frame is sent at once; the rest of the input starts the next one.
      if (staged == frameSize) {
        if (OSStatus status = sendStaged(); status != noErr) {
          return status;
        }
      }
    }
    return noErr;
  }

  // At close the last frame may be short, with nb_samples below frameSize; pts advances by what
  // was staged.
  OSStatus sendStaged() {
    frame->nb_samples = staged;
    frame->pts = nextPts;
    nextPts += staged;
    staged = 0;
    return encode(frame.get());
  }

  // The order matters: a never-started encoder is opened so the header exists, the partial frame
  // goes before the flush, and the trailer comes last.
  OSStatus finish() {
    OSStatus status = started ? noErr : start();
    if (status == noErr && staged > 0) {
      status = sendStaged();
    }
    if (status == noErr) {
      status = encode(nullptr);
    }
    if (status == noErr) {
      status = statusFromAVError(av_write_trailer(container.get()));
    }
    return status;
  }
};

AudioWriter::AudioWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioWriter::~AudioWriter() = default;

OSStatus AudioWriter::create(const FileURL& url, AudioFileTypeID fileType,
                             const AudioStreamBasicDescription& fileFormat, CreateMode mode, const FileIdentity& kept,
                             std::unique_ptr<AudioWriter>& out) {
  auto impl = std::make_unique<Impl>();
  const char* muxer = muxerFor(fileType);
  if (muxer == nullptr) {
    return kAudioFileUnsupportedFileTypeError;
  }
  impl->codec = encoderFor(fileFormat);
  if (impl->codec == nullptr) {
    return kAudioFileUnsupportedDataFormatError;
  }
  // The rate must pass isWholeSampleRate and the channel count lie between 1 and kMostChannels.
  if (!isWholeSampleRate(fileFormat.mSampleRate, kHighestSampleRate) || fileFormat.mChannelsPerFrame < 1 ||
      fileFormat.mChannelsPerFrame > kMostChannels || !impl->frame || !impl->packet) {
    return kAudio_ParamError;
  }
  impl->channels = fileFormat.mChannelsPerFrame;

  AVFormatContext* container = nullptr;
  int result = avformat_alloc_output_context2(&container, nullptr, muxer, nullptr);
  if (result < 0) {
    return statusFromAVError(result);
  }
  impl->container.reset(container);
  container->flags |= AVFMT_FLAG_BITEXACT;  // no library name or version in the file
  if (fileType == kAudioFileM4AType || fileType == kAudioFileMPEG4Type) {
    // The track's length is kept in the movie's time scale, by default
    // milliseconds, which would round a track of a few samples to nothing.
    result = av_opt_set_int(container->priv_data, "movie_timescale", static_cast<int64_t>(fileFormat.mSampleRate), 0);
    if (result < 0) {
      return statusFromAVError(result);
    }
  }
  impl->stream = avformat_new_stream(container, nullptr);
  impl->encoder.reset(avcodec_alloc_context3(impl->codec));
  if (impl->stream == nullptr || !impl->encoder) {
    return statusFromErrno(ENOMEM);
  }
  AVCodecContext& encoder = *impl->encoder;
  // The first format the encoder lists; start refuses it unless it is the one the write path
  // expects.
  encoder.sample_fmt = impl->codec->sample_fmts[0];
  encoder.sample_rate = static_cast<int>(fileFormat.mSampleRate);
  av_channel_layout_default(&encoder.ch_layout, static_cast<int>(impl->channels));
  encoder.time_base = AVRational{1, encoder.sample_rate};
  // Muxers that want a global header get the codec configuration as extradata instead of in each
  // packet.
  if ((container->oformat->flags & AVFMT_GLOBALHEADER) != 0) {
    encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }

  // The file is created only after every check above, so those failures leave no file behind.
  if (OSStatus status = FileIO::create(url, mode, kept, impl->file); status != noErr) {
    return status;
  }
  container->pb = impl->file->io();
  // For AAC start waits, so a bit rate set before the first write still applies.
  if (!impl->isAAC()) {
    if (OSStatus status = impl->start(); status != noErr) {
      // Dropping impl first releases the container and the file before the path is unlinked; only
      // an exclusively created file is removed.
      impl.reset();
      if (mode == CreateMode::FailIfExists) {
        ::unlink(url.path.c_str());
      }
      return status;
    }
  }
  out.reset(new AudioWriter(std::move(impl)));
  return noErr;
}

OSStatus AudioWriter::setClientFormat(const AudioStreamBasicDescription& client) {
  const Impl& impl = *impl_;
  // Only checks the client format; nothing is stored, and the rate must equal the encoder's
  // exactly.
  const bool matches = isSignedInterleavedPcm16(client) && client.mChannelsPerFrame == impl.channels &&
                       client.mSampleRate == impl.encoder->sample_rate;
  return matches ? noErr : kAudio_ParamError;
}

// create succeeds only after setting the encoder, so this holds for every writer it returns.
bool AudioWriter::hasConverter() const { return impl_->encoder != nullptr; }

OSStatus AudioWriter::setConverterBitRate(uint32_t bitsPerSecond) {
  // After start the encoder is open and a new rate could not take effect.
  if (impl_->started || bitsPerSecond == 0) {
    return kAudio_ParamError;
  }
  impl_->bitRate = bitsPerSecond;
  return noErr;
}

OSStatus AudioWriter::write(uint32_t frames, const AudioBufferList& data) {
  Impl& impl = *impl_;
  // data must be one buffer with at least frames * 2 * channels bytes.
  if (impl.closed || data.mNumberBuffers != 1 || data.mBuffers[0].mData == nullptr ||
      data.mBuffers[0].mDataByteSize / (2 * impl.channels) < frames) {
    return kAudio_ParamError;
  }
  if (!impl.started) {
    if (OSStatus status = impl.start(); status != noErr) {
      return status;
    }
  }
  const auto* samples = static_cast<const int16_t*>(data.mBuffers[0].mData);
  return impl.frameSize > 0 ? impl.writeFloatFrames(samples, frames) : impl.writePcm(samples, frames);
}

const FileIdentity& AudioWriter::fileIdentity() const { return impl_->file->identity(); }

// closed is set first, so a second close returns noErr. The file is closed even when finish fails,
// and finish's error wins over the file's.
OSStatus AudioWriter::close() {
  Impl& impl = *impl_;
  if (impl.closed) {
    return noErr;
  }
  impl.closed = true;
  const OSStatus finished = impl.finish();
  const OSStatus closed = impl.file->close();
  return finished != noErr ? finished : closed;
}
