// A JACK client of the test that records the session's left output, every
// frame of every cycle (silence included), into a buffer sized up front.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/jack/jack_client_close.h"
#include "platform/jack/jack_port_buffer.h"
#include "platform/jack/jack_process_gate.h"
#include "tests/platform/midi/jack_test_wait.h"

namespace corvane::testing {

class OutputCapture {
 public:
  explicit OutputCapture(std::size_t frames) : samples_(frames) {}
  ~OutputCapture() {
    if (jack_ != nullptr) CloseJackClient(jack_, processGate_, false);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  bool Open(const std::string& sourcePort) {
    jack_ = jack_client_open("session-capture", JackNoStartServer, nullptr);
    if (jack_ == nullptr) return false;
    port_ = jack_port_register(jack_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    processGate_.Set(jack_, OnProcess, this);
    return port_ != nullptr && jack_activate(jack_) == 0 &&
           jack_connect(jack_, sourcePort.c_str(), jack_port_name(port_)) == 0;
  }

  double sampleRate() const { return jack_get_sample_rate(jack_); }
  // Frames recorded so far; samples below it are final.
  std::size_t position() const { return recorded_.load(); }
  bool WaitFor(std::size_t position) const {
    return Eventually([&] { return recorded_.load() >= position; });
  }
  // Waits for the first frame that is not silent and gives its position;
  // false when none came in 10 s.
  bool WaitForSound(std::size_t* first) const {
    std::size_t checked = 0;
    return Eventually([&] {
      const std::size_t recorded = recorded_.load(std::memory_order_acquire);
      for (; checked < recorded; ++checked) {
        if (samples_[checked] != 0.0f) {
          *first = checked;
          return true;
        }
      }
      return false;
    });
  }
  // Runs `action` on JACK's thread right after a cycle was recorded, and
  // returns the position of the next cycle's first frame (0 when no cycle
  // came in 10 s). The session's ports feed ours, so JACK runs the session
  // first in a cycle, and its next cycle usually is the first to see the
  // action; when this callback runs late, the session may already have
  // rendered a cycle or more.
  std::size_t RunBetweenCycles(std::function<void()> action) {
    action_ = std::move(action);
    armed_.store(true, std::memory_order_release);
    if (!Eventually([&] { return !armed_.load(std::memory_order_acquire); })) return 0;
    return actionPosition_;
  }
  // Cycles that did not follow the one recorded before them: the server
  // skipped this client for a cycle or more, so frames are missing there.
  std::size_t irregularCycles() const { return irregular_.load(); }
  // Only below position().
  const std::vector<float>& samples() const { return samples_; }

 private:
  static constexpr jack_nframes_t kLateMargin = 64;

  static int OnProcess(jack_nframes_t frames, void* arg) noexcept {
    auto* self = static_cast<OutputCapture*>(arg);
    const auto* in = static_cast<const float*>(JackPortBuffer(self->jack_, self->port_, frames));
    const jack_nframes_t cycleStart = jack_last_frame_time(self->jack_);
    if (self->cycles_++ > 0 && cycleStart != self->lastCycleStart_ + frames) {
      self->irregular_.fetch_add(1);
    }
    self->lastCycleStart_ = cycleStart;
    std::size_t at = self->recorded_.load(std::memory_order_relaxed);
    for (jack_nframes_t i = 0; i < frames && at < self->samples_.size(); ++i) {
      self->samples_[at++] = in[i];
    }
    self->recorded_.store(at, std::memory_order_release);
    // Late in its period, the server may already have begun the next
    // cycle, and the session with it; then wait for a cycle on time.
    const jack_nframes_t intoPeriod = jack_frame_time(self->jack_) - jack_last_frame_time(self->jack_);
    if (self->armed_.load(std::memory_order_acquire) && intoPeriod + kLateMargin < frames) {
      self->action_();
      self->actionPosition_ = at;
      self->armed_.store(false, std::memory_order_release);
    }
    return 0;
  }

  jack_client_t* jack_ = nullptr;
  JackProcessGate processGate_;
  jack_port_t* port_ = nullptr;
  std::vector<float> samples_;
  std::atomic<std::size_t> recorded_{0};
  std::uint64_t cycles_ = 0;  // JACK's thread only
  jack_nframes_t lastCycleStart_ = 0;
  std::atomic<std::size_t> irregular_{0};
  std::function<void()> action_;
  std::size_t actionPosition_ = 0;
  std::atomic<bool> armed_{false};
};

}  // namespace corvane::testing
