/*
 * Writes FLAC packets to a file through the FFmpeg FLAC muxer. create sets up the container and
 * stream from the description and opens the output file, but the container header is written only
 * on the first writePackets or on optimize. setMagicCookie supplies the stream header, either
 * before writing or later as packet side data. optimize writes the trailer, and after that no more
 * packets are accepted.
 */
#include "export/audio/audio_file.h"

#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "export/audio/ffmpeg_holders.h"
#include "export/audio/format_checks.h"
#include "export/audio/file_io.h"
#include "export/audio/status.h"

namespace {

constexpr uint32_t kLargestMagicCookie = 1u << 20;

}  // namespace

struct AudioFile::Impl {
  ScopedOutputContext container;
  AVStream* stream = nullptr;
  std::unique_ptr<FileIO> file;
  ScopedPacket packet{av_packet_alloc()};
  bool headerWritten = false;
  bool finished = false;
  int64_t packetsWritten = 0;
  int64_t nextPts = 0;

  OSStatus writeHeaderOnce() {
    if (headerWritten) {
      return noErr;
    }
    headerWritten = true;
    return statusFromAVError(avformat_write_header(container.get(), nullptr));
  }
};

AudioFile::AudioFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFile::~AudioFile() = default;

OSStatus AudioFile::create(const FileURL& url, AudioFileTypeID fileType, const AudioStreamBasicDescription& format,
                           const FileIdentity& kept, std::unique_ptr<AudioFile>& out) {
  if (fileType != kAudioFileFLACType) {
    return kAudioFileUnsupportedFileTypeError;
  }
  if (format.mFormatID != kAudioFormatFLAC) {
    return kAudioFileUnsupportedDataFormatError;
  }
  if (!isWholeSampleRate(format.mSampleRate, kHighestFlacSampleRate) || format.mChannelsPerFrame < 1 ||
      format.mChannelsPerFrame > kMostChannels) {
    return kAudio_ParamError;
  }
  auto impl = std::make_unique<Impl>();
  AVFormatContext* container = nullptr;
  int result = avformat_alloc_output_context2(&container, nullptr, "flac", nullptr);
  if (result < 0) {
    return statusFromAVError(result);
  }
  impl->container.reset(container);
  // The bitexact flag keeps FFmpeg from writing its own identifying metadata, so the output
  // depends only on what is written.
  container->flags |= AVFMT_FLAG_BITEXACT;
  impl->stream = avformat_new_stream(container, nullptr);
  if (impl->stream == nullptr || !impl->packet) {
    return statusFromErrno(ENOMEM);
  }
  AVCodecParameters& codec = *impl->stream->codecpar;
  codec.codec_type = AVMEDIA_TYPE_AUDIO;
  codec.codec_id = AV_CODEC_ID_FLAC;
  codec.sample_rate = static_cast<int>(format.mSampleRate);
  av_channel_layout_default(&codec.ch_layout, static_cast<int>(format.mChannelsPerFrame));
  codec.bits_per_raw_sample = 16;
  // frame_size carries the fixed block size taken from the description's frames per packet.
  codec.frame_size = static_cast<int>(format.mFramesPerPacket);
  impl->stream->time_base = AVRational{1, codec.sample_rate};
  // Any existing file at url is replaced, and kept goes to FileIO unchanged.
  if (OSStatus status = FileIO::create(url, CreateMode::ReplaceExisting, kept, impl->file); status != noErr) {
    return status;
  }
  container->pb = impl->file->io();
  out.reset(new AudioFile(std::move(impl)));
  return noErr;
}

OSStatus AudioFile::setMagicCookie(const void* data, uint32_t size) {
  if ((data == nullptr && size > 0) || size > kLargestMagicCookie) {
    return kAudio_ParamError;
  }
  AVCodecParameters& codec = *impl_->stream->codecpar;
  av_freep(&codec.extradata);
  codec.extradata_size = 0;
  // The buffer gets AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes of padding as FFmpeg expects for
  // extradata, so a zero size still yields a padded empty buffer.
  codec.extradata = static_cast<uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
  if (codec.extradata == nullptr) {
    return statusFromErrno(ENOMEM);
  }
  if (size > 0) {
    std::memcpy(codec.extradata, data, size);
  }
  codec.extradata_size = static_cast<int>(size);
  // Before the header is written, extradata alone is enough because the header is built from it.
  // After optimize, nothing more is sent.
  if (!impl_->headerWritten || impl_->finished) {
    return noErr;
  }
  // After the first packets the muxer takes a new header only as packet
  // side data; it rewrites the file's header with it when it finishes.
  AVPacket& packet = *impl_->packet;
  uint8_t* header = av_packet_new_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, size);
  if (header == nullptr) {
    return statusFromErrno(ENOMEM);
  }
  std::memcpy(header, data, size);
  packet.stream_index = impl_->stream->index;
  // The side-data packet carries no audio and sits at the current pts with zero duration, so
  // packet timing is unchanged.
  packet.pts = packet.dts = impl_->nextPts;
  packet.duration = 0;
  const int result = av_write_frame(impl_->container.get(), &packet);
  av_packet_unref(&packet);
  return statusFromAVError(result);
}

OSStatus AudioFile::writePackets(uint32_t numBytes, const AudioStreamPacketDescription* descriptions,
                                 int64_t startingPacket, uint32_t& ioPackets, const void* buffer) {
  const uint32_t offered = ioPackets;
  ioPackets = 0;
  Impl& impl = *impl_;
  // Packets must arrive in order with no gaps, so startingPacket has to equal the count already
  // written.
  if (impl.finished || startingPacket != impl.packetsWritten || descriptions == nullptr || buffer == nullptr) {
    return kAudio_ParamError;
  }
  if (OSStatus status = impl.writeHeaderOnce(); status != noErr) {
    return status;
  }
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  for (uint32_t i = 0; i < offered; ++i) {
    const AudioStreamPacketDescription& description = descriptions[i];
    // Each packet must lie wholly inside the numBytes of buffer. For example, numBytes 100 rejects
    // offset 90 with size 20.
    if (description.mStartOffset < 0 || description.mDataByteSize == 0 ||
        description.mStartOffset > static_cast<int64_t>(numBytes) ||
        description.mDataByteSize > numBytes - static_cast<uint64_t>(description.mStartOffset)) {
      return kAudio_ParamError;
    }
    AVPacket& packet = *impl.packet;
    // The packet borrows the caller's bytes and is reset right after writing, so it never keeps a
    // pointer into buffer.
    packet.data = const_cast<uint8_t*>(bytes + description.mStartOffset);
    packet.size = static_cast<int>(description.mDataByteSize);
    packet.stream_index = impl.stream->index;
    packet.pts = packet.dts = impl.nextPts;
    // Durations and pts are in frames, following the stream's 1/sample_rate time base.
    packet.duration = description.mVariableFramesInPacket;
    const int result = av_write_frame(impl.container.get(), &packet);
    packet.data = nullptr;
    packet.size = 0;
    if (result < 0) {
      return statusFromAVError(result);
    }
    impl.nextPts += description.mVariableFramesInPacket;
    ++impl.packetsWritten;
    // On an error part way through, ioPackets reports the packets written before it.
    ++ioPackets;
  }
  return noErr;
}

OSStatus AudioFile::optimize() {
  Impl& impl = *impl_;
  if (impl.finished) {
    return noErr;
  }
  // A file with no packets still gets its header before the trailer.
  if (OSStatus status = impl.writeHeaderOnce(); status != noErr) {
    return status;
  }
  // finished is set before the trailer is written, so a second call returns noErr even if the
  // trailer failed.
  impl.finished = true;
  return statusFromAVError(av_write_trailer(impl.container.get()));
}

// Closes the file only if create got far enough to open it.
OSStatus AudioFile::close() { return impl_->file ? impl_->file->close() : noErr; }
