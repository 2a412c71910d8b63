/*
 * Reads an audio file through FFmpeg and hands out interleaved signed 16-bit frames. openWith
 * opens the file through FileIO, probes for a demuxer (or takes the given one) and checks it
 * against the allowed comma list, picks the best audio stream, discards the others and opens its
 * decoder, while describe records the file's own format. read copies from Impl's pending bytes
 * and, when they run out, calls produce, which alternates avcodec_receive_frame with feedDecoder
 * and passes each frame to appendConverted. The first decoded frame fixes the sample format and
 * rate and decides whether a resampler is needed, so setClientFormat is accepted only before it.
 */
#include "export/audio/audio_reader.h"

#include <algorithm>
#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
}

#include "export/audio/ffmpeg_holders.h"
#include "export/audio/file_io.h"
#include "export/audio/format_checks.h"
#include "export/audio/status.h"

namespace {

// flags holds the platform's signed, big-endian and float bits; planar means each channel sits in
// its own plane.
struct PcmLayout {
  uint32_t flags;
  bool planar;
};

// The linear PCM codecs in the platform's terms; nothing for the others.
bool linearPcmLayout(AVCodecID codec, PcmLayout& layout) {
  constexpr uint32_t kSigned = kAudioFormatFlagIsSignedInteger;
  constexpr uint32_t kBig = kAudioFormatFlagIsBigEndian;
  constexpr uint32_t kFloat = kAudioFormatFlagIsFloat;
  switch (codec) {
    // Unsigned 8-bit sets none of the flags: neither signed, float nor big-endian.
    case AV_CODEC_ID_PCM_U8: layout = {0, false}; return true;
    case AV_CODEC_ID_PCM_S8: layout = {kSigned, false}; return true;
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_S24LE:
    case AV_CODEC_ID_PCM_S32LE:
    case AV_CODEC_ID_PCM_S64LE: layout = {kSigned, false}; return true;
    case AV_CODEC_ID_PCM_S16BE:
    case AV_CODEC_ID_PCM_S24BE:
    case AV_CODEC_ID_PCM_S32BE:
    case AV_CODEC_ID_PCM_S64BE: layout = {kSigned | kBig, false}; return true;
    case AV_CODEC_ID_PCM_F32LE:
    case AV_CODEC_ID_PCM_F64LE: layout = {kFloat, false}; return true;
    case AV_CODEC_ID_PCM_F32BE:
    case AV_CODEC_ID_PCM_F64BE: layout = {kFloat | kBig, false}; return true;
    // Planar codecs make describe mark the format non-interleaved and count one channel's bytes
    // per frame.
    case AV_CODEC_ID_PCM_S8_PLANAR:
    case AV_CODEC_ID_PCM_S16LE_PLANAR:
    case AV_CODEC_ID_PCM_S24LE_PLANAR:
    case AV_CODEC_ID_PCM_S32LE_PLANAR: layout = {kSigned, true}; return true;
    case AV_CODEC_ID_PCM_S16BE_PLANAR: layout = {kSigned | kBig, true}; return true;
    default: return false;
  }
}

// Linear PCM gets a full byte layout, e.g. S16LE stereo: 16 bits, 16 / 8 * 2 = 4 bytes per frame
// and per packet; S16LE_PLANAR stereo gives 2. Compressed codecs get only a format ID and their
// frames per packet.
AudioStreamBasicDescription describe(const AVCodecParameters& codec) {
  AudioStreamBasicDescription format;
  format.mSampleRate = codec.sample_rate;
  // A negative channel count becomes 0, which makes bytesPerFrame 0, and read then rejects every
  // call.
  format.mChannelsPerFrame = static_cast<uint32_t>(std::max(codec.ch_layout.nb_channels, 0));
  PcmLayout pcm{};
  if (linearPcmLayout(codec.codec_id, pcm)) {
    // av_get_bits_per_sample gives the width for the codec, e.g. 24 for S24LE, which is 3 bytes
    // per channel.
    const auto bits = static_cast<uint32_t>(av_get_bits_per_sample(codec.codec_id));
    format.mFormatID = kAudioFormatLinearPCM;
    format.mFormatFlags = pcm.flags | kAudioFormatFlagIsPacked | (pcm.planar ? kAudioFormatFlagIsNonInterleaved : 0);
    format.mBitsPerChannel = bits;
    format.mFramesPerPacket = 1;
    format.mBytesPerFrame = bits / 8 * (pcm.planar ? 1 : format.mChannelsPerFrame);
    format.mBytesPerPacket = format.mBytesPerFrame;
    return format;
  }
  switch (codec.codec_id) {
    case AV_CODEC_ID_MP3: format.mFormatID = kAudioFormatMPEGLayer3; break;
    case AV_CODEC_ID_AAC: format.mFormatID = kAudioFormatMPEG4AAC; break;
    case AV_CODEC_ID_FLAC: format.mFormatID = kAudioFormatFLAC; break;
    default: break;
  }
  // frame_size is 0 for codecs whose packets have no fixed frame count, and negatives clamp to 0.
  format.mFramesPerPacket = static_cast<uint32_t>(std::max(codec.frame_size, 0));
  return format;
}

// The client format must pass isSignedInterleavedPcm16, have the file's channel count and a rate
// passing isWholeSampleRate with kHighestSampleRate.
bool isClientPcm16(const AudioStreamBasicDescription& format, uint32_t channels) {
  return isSignedInterleavedPcm16(format) && format.mChannelsPerFrame == channels &&
         isWholeSampleRate(format.mSampleRate, kHighestSampleRate);
}

}  // namespace

// file provides the AVIOContext that container reads from, so the container must be closed before
// the file is dropped, as release does.
struct AudioReader::Impl {
  std::unique_ptr<FileIO> file;
  FileIdentity identity;
  AVFormatContext* container = nullptr;
  AVStream* stream = nullptr;
  ScopedCodecContext decoder;
  // openWith checks both allocations and fails with ENOMEM if either is null.
  ScopedPacket packet{av_packet_alloc()};
  ScopedFrame frame{av_frame_alloc()};
  AudioStreamBasicDescription fileFormat;

  // Output rate: openWith sets it to the stream's rate, and setClientFormat may change it before
  // the first frame.
  int clientRate = 0;
  // Two bytes per channel of S16 output, e.g. 4 for stereo.
  uint32_t bytesPerFrame = 0;

  // What the first decoded frame fixed; later frames must keep it.
  bool sawFirstFrame = false;
  AVSampleFormat decodedFormat = AV_SAMPLE_FMT_NONE;
  int decodedRate = 0;
  ScopedResampler resampler;

  // flushSent: the null packet went to the decoder after the demuxer's end; decoderDrained: no
  // more decoded frames will come; ended: the resampler was flushed too and nothing more will be
  // produced.
  bool flushSent = false;
  bool decoderDrained = false;
  bool ended = false;
  // pending holds converted bytes; pendingOffset counts those read has already copied out.
  std::vector<uint8_t> pending;
  size_t pendingOffset = 0;

  ~Impl() { release(); }

  // avformat_close_input nulls container, so a second call from close and the destructor does
  // nothing.
  void release() {
    if (container != nullptr) {
      avformat_close_input(&container);
    }
    file.reset();
  }

  // If the decoder already yields S16 at the client rate no resampler is made and frames are
  // copied as they are; otherwise swr converts the decoded format and rate to S16 at clientRate.
  OSStatus startConversion(const AVFrame& first) {
    if (static_cast<uint32_t>(first.ch_layout.nb_channels) != fileFormat.mChannelsPerFrame) {
      return kAudioFileUnsupportedDataFormatError;
    }
    decodedFormat = static_cast<AVSampleFormat>(first.format);
    decodedRate = first.sample_rate;
    sawFirstFrame = true;
    if (decodedFormat == AV_SAMPLE_FMT_S16 && decodedRate == clientRate) {
      return noErr;
    }
    // The same layout on both sides: only the sample format and rate change.
    AVChannelLayout layout{};
    // A default layout for the count on both sides makes only the number of channels matter, not
    // the stream's own channel order.
    av_channel_layout_default(&layout, first.ch_layout.nb_channels);
    SwrContext* context = nullptr;
    int result = swr_alloc_set_opts2(&context, &layout, AV_SAMPLE_FMT_S16, clientRate, &layout, decodedFormat,
                                     decodedRate, 0, nullptr);
    // The holder takes the context before the result is checked, so it also owns one that swr_init
    // then fails on.
    resampler.reset(context);
    if (result >= 0) {
      result = swr_init(resampler.get());
    }
    return statusFromAVError(result);
  }

  // Later frames must keep the first frame's format, rate and channel count; a change fails the
  // read with an unsupported-format error.
  OSStatus appendConverted(const AVFrame& decoded) {
    if (!sawFirstFrame) {
      if (OSStatus status = startConversion(decoded); status != noErr) {
        return status;
      }
    } else if (decoded.format != decodedFormat || decoded.sample_rate != decodedRate ||
               static_cast<uint32_t>(decoded.ch_layout.nb_channels) != fileFormat.mChannelsPerFrame) {
      return kAudioFileUnsupportedDataFormatError;
    }
    if (!resampler) {
      // S16 is interleaved, so every channel sits in data[0]: 1024 stereo frames are 1024 * 4 =
      // 4096 bytes.
      const auto* bytes = decoded.data[0];
      pending.insert(pending.end(), bytes, bytes + static_cast<size_t>(decoded.nb_samples) * bytesPerFrame);
      return noErr;
    }
    // extended_data has one pointer per plane, so planar decoder output works here too.
    return resample(const_cast<const uint8_t**>(decoded.extended_data), decoded.nb_samples);
  }

  // Converts input frames (none: drains the resampler) onto the pending bytes.
  OSStatus resample(const uint8_t** input, int inputFrames) {
    // swr_get_out_samples bounds the output, including samples held back from earlier calls;
    // pending grows by that bound, then shrinks to what swr_convert returned.
    const int capacity = swr_get_out_samples(resampler.get(), inputFrames);
    if (capacity < 0) {
      return statusFromAVError(capacity);
    }
    const size_t start = pending.size();
    pending.resize(start + static_cast<size_t>(capacity) * bytesPerFrame);
    uint8_t* output = pending.data() + start;
    const int converted = swr_convert(resampler.get(), &output, capacity, input, inputFrames);
    if (converted < 0) {
      // On failure pending returns to its earlier size, so bytes already converted are kept.
      pending.resize(start);
      return statusFromAVError(converted);
    }
    pending.resize(start + static_cast<size_t>(converted) * bytesPerFrame);
    return noErr;
  }

  // Decodes until some converted frames are pending or the audio has ended.
  OSStatus produce() {
    while (pending.empty() && !ended) {
      if (decoderDrained) {
        if (resampler) {
          // A null input with 0 frames flushes what the resampler still holds.
          if (OSStatus status = resample(nullptr, 0); status != noErr) {
            return status;
          }
        }
        ended = true;  // whatever the resampler still held is the last audio
        return noErr;
      }
      int result = avcodec_receive_frame(decoder.get(), frame.get());
      if (result == 0) {
        const OSStatus status = appendConverted(*frame);
        av_frame_unref(frame.get());
        if (status != noErr) {
          return status;
        }
        continue;
      }
      if (result == AVERROR_EOF) {
        decoderDrained = true;
        continue;
      }
      if (result == AVERROR_INVALIDDATA) {
        continue;  // a damaged frame is skipped, as players do
      }
      if (result != AVERROR(EAGAIN)) {
        return statusFromAVError(result);
      }
      // EAGAIN once the flush packet was sent means no more input can come, so the decoder counts
      // as drained.
      if (flushSent) {
        decoderDrained = true;
        continue;
      }
      if (OSStatus status = feedDecoder(); status != noErr) {
        return status;
      }
    }
    return noErr;
  }

  // Reads packets until one of the chosen stream is accepted; packets of other streams and ones
  // the decoder rejects as invalid are dropped and the next is read. At the demuxer's end it sends
  // a null packet, which puts the decoder into draining.
  OSStatus feedDecoder() {
    for (;;) {
      const int result = av_read_frame(container, packet.get());
      if (result == AVERROR_EOF) {
        flushSent = true;
        return statusFromAVError(avcodec_send_packet(decoder.get(), nullptr));
      }
      if (result < 0) {
        return statusFromAVError(result);
      }
      if (packet->stream_index != stream->index) {
        av_packet_unref(packet.get());
        continue;
      }
      const int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      if (sent == AVERROR_INVALIDDATA) {
        continue;
      }
      return statusFromAVError(sent);
    }
  }
};

AudioReader::AudioReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioReader::~AudioReader() = default;

OSStatus AudioReader::open(const FileURL& url, const char* demuxers, std::unique_ptr<AudioReader>& out) {
  return openWith(url, demuxers, nullptr, out);
}

OSStatus AudioReader::openAs(const FileURL& url, const char* demuxer, std::unique_ptr<AudioReader>& out) {
  const AVInputFormat* format = av_find_input_format(demuxer);
  if (format == nullptr) {
    return kAudioFileUnsupportedFileTypeError;
  }
  return openWith(url, demuxer, format, out);
}

OSStatus AudioReader::openWith(const FileURL& url, const char* demuxers, const AVInputFormat* demuxer,
                               std::unique_ptr<AudioReader>& out) {
  // Demuxers size some tables by the counts a header claims; one block is
  // capped so a tiny hostile file cannot ask for a gigabyte.
  static const bool blocksCapped = (av_max_alloc(size_t{128} << 20), true);
  (void)blocksCapped;
  auto impl = std::make_unique<Impl>();
  if (!impl->packet || !impl->frame) {
    return statusFromErrno(ENOMEM);
  }
  // The file is opened first and its identity kept, so fileIdentity names the file actually read.
  if (OSStatus status = FileIO::openForReading(url, impl->file); status != noErr) {
    return status;
  }
  impl->identity = impl->file->identity();
  AVIOContext* io = impl->file->io();
  const std::string address = url.ffmpegURL();
  int result = 0;
  if (demuxer == nullptr) {
    // INVALIDDATA and EOF mean the data was not recognised or was empty, which becomes an
    // unsupported file type; other errors are passed on.
    result = av_probe_input_buffer2(io, &demuxer, address.c_str(), nullptr, 0, 0);
    if (result < 0 && result != AVERROR_INVALIDDATA && result != AVERROR_EOF) {
      return statusFromAVError(result);
    }
    // av_match_list looks the probed name up in the comma list, e.g. "wav" in "mp3,wav" matches
    // and "aac" does not.
    if (result < 0 || demuxer == nullptr || av_match_list(demuxer->name, demuxers, ',') <= 0) {
      return kAudioFileUnsupportedFileTypeError;
    }
  }

  AVFormatContext* container = avformat_alloc_context();
  if (container == nullptr) {
    return statusFromErrno(ENOMEM);
  }
  container->pb = io;
  // The format whitelist and the "file" protocol whitelist keep the open to the listed demuxers
  // and to plain files; openAs passes its single demuxer as the list.
  container->format_whitelist = av_strdup(demuxers);
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  result = avformat_open_input(&container, address.c_str(), demuxer, &options);
  av_dict_free(&options);
  if (result < 0) {
    return statusFromAVError(result);  // the context is freed on failure
  }
  // From here on the Impl owns the container, so later failures close it when impl is destroyed.
  impl->container = container;
  if ((result = avformat_find_stream_info(container, nullptr)) < 0) {
    return statusFromAVError(result);
  }
  const AVCodec* codec = nullptr;
  // Picks the best audio stream and, through codec, a decoder for it.
  result = av_find_best_stream(container, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (result == AVERROR_STREAM_NOT_FOUND) {
    return kAudioFileUnsupportedDataFormatError;
  }
  if (result < 0) {
    return statusFromAVError(result);
  }
  impl->stream = container->streams[result];
  // Discarding the other streams lets the demuxer skip their packets.
  for (unsigned i = 0; i < container->nb_streams; ++i) {
    if (container->streams[i] != impl->stream) {
      container->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  impl->decoder.reset(avcodec_alloc_context3(codec));
  if (!impl->decoder) {
    return statusFromErrno(ENOMEM);
  }
  if ((result = avcodec_parameters_to_context(impl->decoder.get(), impl->stream->codecpar)) < 0 ||
      (result = avcodec_open2(impl->decoder.get(), codec, nullptr)) < 0) {
    return statusFromAVError(result);
  }
  impl->fileFormat = describe(*impl->stream->codecpar);
  impl->clientRate = impl->stream->codecpar->sample_rate;
  // Output is S16, so 2 bytes for each of the file's channels.
  impl->bytesPerFrame = 2 * impl->fileFormat.mChannelsPerFrame;
  out.reset(new AudioReader(std::move(impl)));
  return noErr;
}

OSStatus AudioReader::getFileDataFormat(uint32_t& ioSize, AudioStreamBasicDescription& format) const {
  format = impl_->fileFormat;
  ioSize = sizeof format;
  return noErr;
}

const FileIdentity& AudioReader::fileIdentity() const { return impl_->identity; }

OSStatus AudioReader::setClientFormat(const AudioStreamBasicDescription& client) {
  // Once the first frame fixed the conversion the rate can no longer change.
  if (impl_->sawFirstFrame || !isClientPcm16(client, impl_->fileFormat.mChannelsPerFrame)) {
    return kAudio_ParamError;
  }
  impl_->clientRate = static_cast<int>(client.mSampleRate);
  return noErr;
}

// data must be one buffer with room for ioFrames frames. The loop refills pending when it is used
// up; e.g. asking 1000 frames with 600 pending copies 600, produces more, then copies the
// remaining 400. Fewer are delivered only once ended is set.
OSStatus AudioReader::read(uint32_t& ioFrames, AudioBufferList& data) {
  const uint32_t wanted = ioFrames;
  ioFrames = 0;
  Impl& impl = *impl_;
  if (data.mNumberBuffers != 1 || impl.bytesPerFrame == 0 ||
      data.mBuffers[0].mDataByteSize / impl.bytesPerFrame < wanted) {
    return kAudio_ParamError;
  }
  auto* destination = static_cast<uint8_t*>(data.mBuffers[0].mData);
  uint32_t delivered = 0;
  while (delivered < wanted) {
    // All pending bytes are used, so the buffer is emptied before refilling and does not keep
    // growing.
    if (impl.pendingOffset == impl.pending.size()) {
      impl.pending.clear();
      impl.pendingOffset = 0;
      if (impl.ended) {
        break;
      }
      if (OSStatus status = impl.produce(); status != noErr) {
        return status;
      }
      continue;
    }
    // Whole frames only: pending always grows in whole frames.
    const size_t available = (impl.pending.size() - impl.pendingOffset) / impl.bytesPerFrame;
    const auto frames = static_cast<uint32_t>(std::min<size_t>(available, wanted - delivered));
    const size_t bytes = static_cast<size_t>(frames) * impl.bytesPerFrame;
    std::memcpy(destination + static_cast<size_t>(delivered) * impl.bytesPerFrame,
                impl.pending.data() + impl.pendingOffset, bytes);
    impl.pendingOffset += bytes;
    delivered += frames;
  }
  ioFrames = delivered;
  data.mBuffers[0].mDataByteSize = delivered * impl.bytesPerFrame;
  return noErr;
}

// A stream duration is rescaled to the file's rate, e.g. 90000 ticks of 1/90000 at 44100 Hz give
// 44100 frames. Otherwise it sums packet durations by reading the remaining packets through the
// container that feedDecoder also reads from.
OSStatus AudioReader::lengthInFrames(int64_t& frames) {
  Impl& impl = *impl_;
  const AVRational perFrame{1, impl.stream->codecpar->sample_rate};
  if (impl.stream->duration != AV_NOPTS_VALUE &&
      impl.container->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
    frames = av_rescale_q(impl.stream->duration, impl.stream->time_base, perFrame);
    return noErr;
  }
  // A length guessed from the bit rate is no length: count the packets.
  int64_t total = 0;
  for (;;) {
    const int result = av_read_frame(impl.container, impl.packet.get());
    if (result == AVERROR_EOF) {
      break;
    }
    if (result < 0) {
      return statusFromAVError(result);
    }
    if (impl.packet->stream_index == impl.stream->index) {
      total += impl.packet->duration;
    }
    av_packet_unref(impl.packet.get());
  }
  frames = av_rescale_q(total, impl.stream->time_base, perFrame);
  return noErr;
}

OSStatus AudioReader::close() {
  // Closes the container and file; the destructor's own release then finds nothing to do.
  impl_->release();
  return noErr;
}
