/*
 * Wraps the FFmpeg FLAC encoder behind a pull-style converter interface. create checks both
 * formats, opens the encoder with a fixed block size and reads the largest frame size from the
 * initial stream header. fillComplexBuffer drains encoded packets into the caller's buffer.
 * Whenever the encoder wants input, feedEncoder sends a block of buffered PCM, pulls more from the
 * input callback, or flushes once the callback reports no frames. The cookie holds the stream
 * header and is replaced by the finished header that arrives with the final packet.
 */
#include "export/audio/audio_converter.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "export/audio/ffmpeg_holders.h"
#include "export/audio/format_checks.h"
#include "export/audio/status.h"

namespace {

// STREAMINFO keeps the largest frame size, 24 bits big-endian, at byte 7.
constexpr int kStreamInfoSize = 34;
constexpr int kMaximumFrameSizeOffset = 7;
constexpr uint32_t kSmallestFlacBlock = 16;
constexpr uint32_t kLargestFlacBlock = 65535;

}  // namespace

struct AudioConverter::Impl {
  ScopedCodecContext encoder;
  ScopedFrame frame{av_frame_alloc()};
  ScopedPacket packet{av_packet_alloc()};
  uint32_t channels = 0;
  int blockSize = 0;
  uint32_t maximumPacketSize = 0;
  std::vector<uint8_t> cookie;
  std::vector<int16_t> pendingSamples;
  size_t pendingOffset = 0;  // in samples
  int64_t nextPts = 0;
  bool inputEnded = false;
  bool flushed = false;

  // pendingSamples holds interleaved samples and pendingOffset counts those already sent, so the
  // unsent remainder divided by channels gives frames.
  size_t pendingFrames() const { return (pendingSamples.size() - pendingOffset) / channels; }

  OSStatus sendPendingBlock() {
    // Only the last block, sent after the input ends, can be short. With blockSize 4096 and 1000
    // frames left, a 1000-frame frame is sent and nextPts advances by 1000.
    const int count = static_cast<int>(std::min<size_t>(pendingFrames(), static_cast<size_t>(blockSize)));
    frame->nb_samples = blockSize;  // a copy of a frame the encoder still holds gets the full size
    if (int result = av_frame_make_writable(frame.get()); result < 0) {
      return statusFromAVError(result);
    }
    frame->nb_samples = count;
    std::memcpy(frame->data[0], pendingSamples.data() + pendingOffset,
                static_cast<size_t>(count) * channels * sizeof(int16_t));
    pendingOffset += static_cast<size_t>(count) * channels;
    // pts counts frames, which matches the encoder's 1/sample_rate time base.
    frame->pts = nextPts;
    nextPts += count;
    return statusFromAVError(avcodec_send_frame(encoder.get(), frame.get()));
  }

  // Gives the encoder its next block: from what is pending, else from the input.
  OSStatus feedEncoder(AudioConverter& self, AudioConverterInputProc input, void* userData, uint32_t packetsWanted) {
    // A full block is sent first, a short tail only after the input has ended, and the flush last,
    // once nothing is pending.
    if (pendingFrames() >= static_cast<size_t>(blockSize) || (inputEnded && pendingFrames() > 0)) {
      return sendPendingBlock();
    }
    if (inputEnded) {
      if (flushed) {
        return kAudio_ParamError;  // a flushed encoder always has a packet or its end
      }
      flushed = true;
      return statusFromAVError(avcodec_send_frame(encoder.get(), nullptr));
    }
    // The callback is asked for enough frames to fill every packet still wanted, so 3 packets of
    // 4096 frames asks for 12288. It may supply fewer, and anything short of a block waits in
    // pendingSamples for a later call.
    uint32_t frames = packetsWanted * static_cast<uint32_t>(blockSize);
    AudioBufferList data{1, {{channels, 0, nullptr}}};
    AudioStreamPacketDescription* descriptions = nullptr;
    if (OSStatus status = input(self, frames, data, &descriptions, userData); status != noErr) {
      return status;
    }
    if (frames == 0) {
      inputEnded = true;
      return noErr;
    }
    const size_t samples = static_cast<size_t>(frames) * channels;
    // The single buffer must hold at least frames times channels 16-bit samples.
    if (data.mNumberBuffers != 1 || data.mBuffers[0].mData == nullptr ||
        data.mBuffers[0].mDataByteSize < samples * sizeof(int16_t)) {
      return kAudio_ParamError;
    }
    // Samples already sent are dropped before appending, so the vector holds only unsent data and
    // pendingOffset restarts at 0.
    pendingSamples.erase(pendingSamples.begin(), pendingSamples.begin() + static_cast<ptrdiff_t>(pendingOffset));
    pendingOffset = 0;
    const auto* supplied = static_cast<const int16_t*>(data.mBuffers[0].mData);
    pendingSamples.insert(pendingSamples.end(), supplied, supplied + samples);
    return noErr;
  }
};

AudioConverter::AudioConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioConverter::~AudioConverter() = default;

OSStatus AudioConverter::create(const AudioStreamBasicDescription& source,
                                const AudioStreamBasicDescription& destination, std::unique_ptr<AudioConverter>& out) {
  if (!isSignedInterleavedPcm16(source) || source.mChannelsPerFrame > kMostChannels ||
      destination.mFormatID != kAudioFormatFLAC) {
    return kAudioFileUnsupportedDataFormatError;
  }
  // Rate and channel count must match between source and destination, and the block size must lie
  // in the 16 to 65535 frame range.
  if (destination.mChannelsPerFrame != source.mChannelsPerFrame || destination.mSampleRate != source.mSampleRate ||
      !isWholeSampleRate(source.mSampleRate, kHighestFlacSampleRate) ||
      destination.mFramesPerPacket < kSmallestFlacBlock || destination.mFramesPerPacket > kLargestFlacBlock) {
    return kAudio_ParamError;
  }
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_FLAC);
  if (codec == nullptr) {
    return kAudioFileUnsupportedDataFormatError;
  }
  auto impl = std::make_unique<Impl>();
  impl->encoder.reset(avcodec_alloc_context3(codec));
  if (!impl->encoder || !impl->frame || !impl->packet) {
    return statusFromErrno(ENOMEM);
  }
  impl->channels = source.mChannelsPerFrame;
  impl->blockSize = static_cast<int>(destination.mFramesPerPacket);
  AVCodecContext& encoder = *impl->encoder;
  encoder.sample_fmt = AV_SAMPLE_FMT_S16;
  encoder.sample_rate = static_cast<int>(source.mSampleRate);
  av_channel_layout_default(&encoder.ch_layout, static_cast<int>(impl->channels));
  // A 1/sample_rate time base makes each pts and packet duration a count of frames.
  encoder.time_base = AVRational{1, encoder.sample_rate};
  encoder.frame_size = impl->blockSize;
  int result = avcodec_open2(&encoder, codec, nullptr);
  if (result < 0) {
    return statusFromAVError(result);
  }
  AVFrame& frame = *impl->frame;
  frame.format = AV_SAMPLE_FMT_S16;
  // The frame's buffer is sized once for a full block, and sendPendingBlock reuses it for every
  // block.
  frame.nb_samples = impl->blockSize;
  if ((result = av_channel_layout_copy(&frame.ch_layout, &encoder.ch_layout)) < 0 ||
      (result = av_frame_get_buffer(&frame, 0)) < 0) {
    return statusFromAVError(result);
  }
  impl->cookie.assign(encoder.extradata, encoder.extradata + std::max(encoder.extradata_size, 0));
  // Bytes 7 to 9 of the header give the largest packet. For example, 0x00 0x12 0x34 gives 0x1234,
  // which is 4660 bytes.
  if (encoder.extradata_size >= kStreamInfoSize) {
    const uint8_t* size = encoder.extradata + kMaximumFrameSizeOffset;
    impl->maximumPacketSize = (uint32_t{size[0]} << 16) | (uint32_t{size[1]} << 8) | size[2];
  }
  out.reset(new AudioConverter(std::move(impl)));
  return noErr;
}

OSStatus AudioConverter::magicCookieSize(uint32_t& size) const {
  size = static_cast<uint32_t>(impl_->cookie.size());
  return noErr;
}

OSStatus AudioConverter::magicCookie(uint32_t& ioSize, void* data) const {
  const auto size = static_cast<uint32_t>(impl_->cookie.size());
  // The caller's buffer must fit the whole cookie, and ioSize is then set to the bytes copied.
  if (data == nullptr || ioSize < size) {
    return kAudio_ParamError;
  }
  std::memcpy(data, impl_->cookie.data(), size);
  ioSize = size;
  return noErr;
}

OSStatus AudioConverter::maximumOutputPacketSize(uint32_t& size) const {
  size = impl_->maximumPacketSize;
  return noErr;
}

OSStatus AudioConverter::fillComplexBuffer(AudioConverterInputProc input, void* userData, uint32_t& ioPackets,
                                           AudioBufferList& output, AudioStreamPacketDescription* descriptions) {
  const uint32_t wanted = ioPackets;
  ioPackets = 0;
  if (output.mNumberBuffers != 1 || output.mBuffers[0].mData == nullptr || descriptions == nullptr) {
    return kAudio_ParamError;
  }
  Impl& impl = *impl_;
  auto* bytes = static_cast<uint8_t*>(output.mBuffers[0].mData);
  const uint32_t capacity = output.mBuffers[0].mDataByteSize;
  uint32_t used = 0;
  uint32_t produced = 0;
  OSStatus status = noErr;
  // EAGAIN means the encoder needs input, so feedEncoder runs and the receive is retried. EOF
  // after the flush ends the loop with what was produced so far.
  while (produced < wanted && status == noErr) {
    const int result = avcodec_receive_packet(impl.encoder.get(), impl.packet.get());
    if (result == AVERROR_EOF) {
      break;
    }
    if (result == AVERROR(EAGAIN)) {
      status = impl.feedEncoder(*this, input, userData, wanted - produced);
      continue;
    }
    if (result < 0) {
      status = statusFromAVError(result);
      break;
    }
    // The encoder hands over the finished stream header (sizes, length,
    // checksum) with its last, empty packet.
    size_t headerSize = 0;
    const uint8_t* header = av_packet_get_side_data(impl.packet.get(), AV_PKT_DATA_NEW_EXTRADATA, &headerSize);
    if (header != nullptr && headerSize == kStreamInfoSize) {
      impl.cookie.assign(header, header + headerSize);
    }
    const auto size = static_cast<uint32_t>(impl.packet->size);
    // Empty packets, such as a final one that carries only the header, produce no description. A
    // packet that does not fit the remaining capacity ends the loop with an error, but the packets
    // already copied are still reported.
    if (size > 0) {
      if (size > impl.maximumPacketSize || size > capacity - used) {
        status = kAudio_ParamError;
      } else {
        std::memcpy(bytes + used, impl.packet->data, size);
        // Each description gives the packet's byte offset in output, its frame count in the
        // variable frames field, and its byte size.
        descriptions[produced] = {used, static_cast<uint32_t>(impl.packet->duration), size};
        used += size;
        ++produced;
      }
    }
    av_packet_unref(impl.packet.get());
  }
  output.mBuffers[0].mDataByteSize = used;
  ioPackets = produced;
  return status;
}

OSStatus AudioConverter::dispose() {
  // Releases only the encoder context, while the cookie and buffered samples stay in Impl.
  impl_->encoder.reset();
  return noErr;
}
