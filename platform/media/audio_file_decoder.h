// Decodes a user's audio file with FFmpeg into interleaved 32-bit float
// frames at a chosen rate, mono or stereo: the stand-in for the platform's
// audio file reader and converter. Only local audio containers open (wav,
// w64, aiff, caf, mp3, flac, ogg, mov/mp4) and only through the "file"
// protocol, so a file cannot make FFmpeg read anything else.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct AudioFileFormat {
  double sampleRate = 0;
  int channels = 0;
};

class AudioFileDecoder {
 public:
  enum class ReadStatus {
    Data,         // at least one frame was read
    EndOfStream,  // no frame is left
    Failed,       // the file could not be read or decoded
  };

  AudioFileDecoder();
  ~AudioFileDecoder();
  AudioFileDecoder(const AudioFileDecoder&) = delete;
  AudioFileDecoder& operator=(const AudioFileDecoder&) = delete;

  // Opens the file's first audio stream and its decoder. False when FFmpeg
  // cannot open it as audio.
  bool Open(const std::string& path);

  // The stream's own rate and channel count.
  AudioFileFormat processingFormat() const;

  // Sets the frames Read hands out: interleaved floats at sampleRate with one
  // channel (the equal-weight average of every input channel) or two (a mono
  // input on both at full level, otherwise the first two input channels).
  // False when no such conversion can be set up, also for a stream rate
  // above 384000 Hz.
  bool SetOutputFormat(int sampleRate, int channels);

  // Fills up to maxFrames output frames (maxFrames * channels floats); fewer
  // only at the end of the stream, after the resampler has been flushed.
  // Decodes no more of the file than the frames asked for need.
  ReadStatus Read(float* out, size_t maxFrames, size_t& framesRead);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
