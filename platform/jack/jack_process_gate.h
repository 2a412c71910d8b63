// A JACK client's process callback behind a gate that is shut before the
// client closes; both JACK layers use it.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <thread>

namespace corvane {

// Closing a client, libjack ends its process thread by cancelling it
// asynchronously, at whatever instruction it is, and an unwinding that
// starts in the middle of C++ code can end the process (std::terminate).
// So the client is closed only after Shut: the cycle in progress has ended
// by then, and later ones stop in OnCycle. The callback is noexcept, so
// OnCycle's frame holds no cleanups for the unwinding to meet, instrumented
// or not.
class JackProcessGate {
 public:
  using Process = int (*)(jack_nframes_t frames, void* arg) noexcept;

  JackProcessGate() = default;
  JackProcessGate(const JackProcessGate&) = delete;
  JackProcessGate& operator=(const JackProcessGate&) = delete;

  // Opens the gate and sets the client's process callback to call
  // `process` with `arg` through it; JACK's result.
  int Set(jack_client_t* client, Process process, void* arg) {
    process_ = process;
    arg_ = arg;
    shut_.store(false);
    return jack_set_process_callback(client, &JackProcessGate::OnCycle, this);
  }

  // Waits for a cycle in progress to end; no cycle calls `process` after it.
  void Shut() {
    shut_.store(true);
    while (inCycle_.load()) std::this_thread::yield();
  }

 private:
  static int OnCycle(jack_nframes_t frames, void* arg) {
    auto* self = static_cast<JackProcessGate*>(arg);
    self->inCycle_.store(true);
    const int result = self->shut_.load() ? 0 : self->process_(frames, self->arg_);
    self->inCycle_.store(false);
    return result;
  }

  Process process_ = nullptr;
  void* arg_ = nullptr;
  // Each side stores its own flag before it reads the other's (sequentially
  // consistent), so a cycle either sees the gate shut or is waited for.
  std::atomic<bool> shut_{false};
  std::atomic<bool> inCycle_{false};
};

}  // namespace corvane
