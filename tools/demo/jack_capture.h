// A JACK client that records two output ports of another client into
// memory and writes them as a 16-bit stereo WAV file.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/jack/jack_process_gate.h"

class JackCapture {
 public:
  explicit JackCapture(double seconds) : seconds_(seconds) {}
  ~JackCapture();
  JackCapture(const JackCapture&) = delete;
  JackCapture& operator=(const JackCapture&) = delete;

  // Opens on the default server and connects sourcePorts[i] to input i.
  bool Open(const std::array<std::string, 2>& sourcePorts, std::string& error);
  bool Full() const { return recorded_.load() == frames_; }
  std::size_t recordedFrames() const { return recorded_.load(); }
  // Closes the client, then writes what was recorded.
  bool WriteWav(const std::string& path, std::string& error);
  // The largest absolute sample of frames [from, to) once the client is closed.
  float Peak(std::size_t from, std::size_t to) const;

 private:
  static int OnProcess(jack_nframes_t frames, void* self) noexcept;

  double seconds_;
  jack_client_t* client_ = nullptr;
  corvane::JackProcessGate processGate_;
  std::array<jack_port_t*, 2> ports_{};
  std::size_t frames_ = 0;
  std::vector<float> interleaved_;
  std::atomic<std::size_t> recorded_{0};
  int sampleRate_ = 0;
};
