// Reading an audio file as interleaved 16-bit PCM: FFmpeg demuxes and
// decodes it and, when the client format asks for another rate, resamples.
#pragma once

#include <memory>

#include "export/audio/file_identity.h"
#include "export/audio/file_url.h"
#include "export/audio/stream_description.h"

struct AVInputFormat;

class AudioReader {
 public:
  // Opens only regular files whose container is one of the comma-separated
  // FFmpeg demuxer names; nothing else is ever opened for it.
  static OSStatus open(const FileURL& url, const char* demuxers, std::unique_ptr<AudioReader>& out);
  // Reads the file as this one container, without probing: a file whose type
  // is known, as a type hint gives it. A probe cannot tell an ADTS stream of
  // only a few frames from other data.
  static OSStatus openAs(const FileURL& url, const char* demuxer, std::unique_ptr<AudioReader>& out);
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  // The file's own data format; sets ioSize to the size of the description.
  OSStatus getFileDataFormat(uint32_t& ioSize, AudioStreamBasicDescription& format) const;

  // The file opened, whatever its path names later.
  const FileIdentity& fileIdentity() const;

  // Interleaved packed signed 16-bit PCM with the file's channel count, at
  // any rate; without one, reading delivers the file's rate.
  OSStatus setClientFormat(const AudioStreamBasicDescription& client);

  // Up to ioFrames frames into the one buffer of data; fewer only at the end
  // of the file, 0 after it. Sets the buffer's byte size to what it delivered.
  OSStatus read(uint32_t& ioFrames, AudioBufferList& data);

  // The file's length in frames at its own rate.
  OSStatus lengthInFrames(int64_t& frames);

  OSStatus close();

 private:
  struct Impl;
  explicit AudioReader(std::unique_ptr<Impl> impl);
  // demuxer: the container to read the file as; nothing: probe for one of demuxers.
  static OSStatus openWith(const FileURL& url, const char* demuxers, const AVInputFormat* demuxer,
                           std::unique_ptr<AudioReader>& out);
  std::unique_ptr<Impl> impl_;
};

using ScopedAudioReader = std::unique_ptr<AudioReader>;
