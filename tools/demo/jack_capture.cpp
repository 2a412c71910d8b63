/*
 * Records two JACK input ports into an interleaved float buffer that is sized for a fixed number
 * of seconds, then writes it out as a 16-bit stereo WAV. Open registers the ports, installs
 * OnProcess through the process gate, activates the client and only then connects the sources. The
 * process callback copies frames in and publishes the count through recorded_. WriteWav closes the
 * client before it reads the buffer, and Peak is meant to be called after that.
 */
#include "tools/demo/jack_capture.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

#include "platform/jack/jack_client_close.h"
#include "tools/demo/jack_client.h"

JackCapture::~JackCapture() {
  if (client_ != nullptr) corvane::CloseJackClient(client_, processGate_, false);
}

bool JackCapture::Open(const std::array<std::string, 2>& sourcePorts, std::string& error) {
  client_ = OpenJackClient("corvane-demo-capture", error);
  if (client_ == nullptr) return false;
  sampleRate_ = static_cast<int>(jack_get_sample_rate(client_));
  // At 48000 Hz and 7 seconds this gives 336000 frames, and the buffer holds twice that many
  // floats, one for left and one for right.
  frames_ = static_cast<std::size_t>(seconds_ * sampleRate_);
  interleaved_.assign(frames_ * 2, 0.0f);
  const char* names[2] = {"in_left", "in_right"};
  for (std::size_t channel = 0; channel < 2; ++channel) {
    ports_[channel] = jack_port_register(client_, names[channel], JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (ports_[channel] == nullptr) {
      error = "cannot register the capture ports";
      return false;
    }
  }
  // Installed before jack_activate, since the client is live from activation onward.
  processGate_.Set(client_, OnProcess, this);
  if (jack_activate(client_) != 0) {
    error = "cannot activate the capture client";
    return false;
  }
  // Connecting comes after activation, because JACK connects ports only on an active client.
  for (std::size_t channel = 0; channel < 2; ++channel) {
    if (jack_connect(client_, sourcePorts[channel].c_str(), jack_port_name(ports_[channel])) != 0) {
      error = "cannot connect " + sourcePorts[channel];
      return false;
    }
  }
  return true;
}

int JackCapture::OnProcess(jack_nframes_t frames, void* self) noexcept {
  auto* capture = static_cast<JackCapture*>(self);
  const auto* left = static_cast<const float*>(jack_port_get_buffer(capture->ports_[0], frames));
  const auto* right = static_cast<const float*>(jack_port_get_buffer(capture->ports_[1], frames));
  std::size_t at = capture->recorded_.load(std::memory_order_relaxed);
  // Once the buffer is full, count is 0 and later cycles write nothing. For example, a 1024-frame
  // cycle with 300 frames of room left copies only 300.
  const std::size_t count = std::min<std::size_t>(frames, capture->frames_ - at);
  for (std::size_t i = 0; i < count; ++i) {
    capture->interleaved_[(at + i) * 2] = left[i];
    capture->interleaved_[(at + i) * 2 + 1] = right[i];
  }
  // The release store pairs with the readers' loads, so a reader that sees the new count also sees
  // the samples behind it.
  capture->recorded_.store(at + count, std::memory_order_release);
  return 0;
}

bool JackCapture::WriteWav(const std::string& path, std::string& error) {
  // Closing first stops OnProcess, so recorded_ and the buffer no longer change while they are
  // being written.
  if (client_ != nullptr) corvane::CloseJackClient(client_, processGate_, false);
  client_ = nullptr;
  SF_INFO info{};
  info.samplerate = sampleRate_;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    error = "cannot write " + path;
    return false;
  }
  // Only the recorded frames are written, never the zero-filled rest of the buffer.
  const auto frames = static_cast<sf_count_t>(recorded_.load());
  const bool written = sf_writef_float(file, interleaved_.data(), frames) == frames;
  sf_close(file);
  if (!written) error = "cannot write " + path;
  return written;
}

float JackCapture::Peak(std::size_t from, std::size_t to) const {
  float peak = 0.0f;
  const std::size_t end = std::min(to, recorded_.load());
  // Indices count samples, two per frame. The end is clamped to the recorded frames, so a from at
  // or past that point gives 0.
  for (std::size_t sample = from * 2; sample < end * 2; ++sample) {
    peak = std::max(peak, std::fabs(interleaved_[sample]));
  }
  return peak;
}
