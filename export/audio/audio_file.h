// A FLAC file written packet by packet: FFmpeg's FLAC muxer over our own
// output file.
#pragma once

#include <memory>

#include "export/audio/file_identity.h"
#include "export/audio/file_url.h"
#include "export/audio/stream_description.h"

class FileIO;

class AudioFile {
 public:
  // Replaces an existing file, but never kept (see FileIO::create). The
  // stream header waits for the magic cookie and is written with the first
  // packets.
  static OSStatus create(const FileURL& url, AudioFileTypeID fileType, const AudioStreamBasicDescription& format,
                         const FileIdentity& kept, std::unique_ptr<AudioFile>& out);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  OSStatus setMagicCookie(const void* data, uint32_t size);

  // Writes ioPackets packets of buffer, described one each, as packets
  // startingPacket onwards (packets go in order); sets ioPackets to the
  // number written.
  OSStatus writePackets(uint32_t numBytes, const AudioStreamPacketDescription* descriptions, int64_t startingPacket,
                        uint32_t& ioPackets, const void* buffer);

  // Finishes the stream and rewrites its header from the magic cookie.
  OSStatus optimize();

  OSStatus close();

 private:
  struct Impl;
  explicit AudioFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using ScopedAudioFile = std::unique_ptr<AudioFile>;
