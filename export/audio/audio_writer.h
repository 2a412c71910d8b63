// Writing interleaved 16-bit PCM to an audio file: FFmpeg encodes it (the
// native AAC encoder, or big- or little-endian 16-bit PCM) and muxes it into
// an ADTS, MPEG-4 audio, MPEG-4, AIFF or WAV file.
#pragma once

#include <memory>

#include "export/audio/file_url.h"
#include "export/audio/file_io.h"
#include "export/audio/stream_description.h"

class AudioWriter {
 public:
  // Creates the file, never over kept (see FileIO::create), and, for PCM,
  // writes its header. A file this call created exclusively is removed
  // again when the call fails after that.
  static OSStatus create(const FileURL& url, AudioFileTypeID fileType, const AudioStreamBasicDescription& fileFormat,
                         CreateMode mode, const FileIdentity& kept, std::unique_ptr<AudioWriter>& out);
  ~AudioWriter();
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;

  // The PCM that write takes: interleaved signed 16-bit samples in the
  // machine's byte order, at the file's rate and channel count.
  OSStatus setClientFormat(const AudioStreamBasicDescription& client);

  // Whether an encoder stands between the client PCM and the file's data.
  bool hasConverter() const;

  // The encoder opens at the first write (or at close), so a bit rate set
  // before then governs the whole stream.
  OSStatus setConverterBitRate(uint32_t bitsPerSecond);

  OSStatus write(uint32_t frames, const AudioBufferList& data);

  // Flushes the encoder, finishes the container and closes the file.
  OSStatus close();

  // The file created, whatever its path names later.
  const FileIdentity& fileIdentity() const;

 private:
  struct Impl;
  explicit AudioWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using ScopedAudioWriter = std::unique_ptr<AudioWriter>;
