// A plain JACK client of the test that plays MIDI out of its own ports.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/jack/jack_process_gate.h"

namespace corvane::testing {

class JackMidiSender {
 public:
  static constexpr int kMaxPorts = 8;

  bool Open(const std::string& name);
  ~JackMidiSender();

  jack_client_t* jack() const { return jack_; }
  // Registers a MIDI output port; returns its index, or -1.
  int AddPort(const std::string& name);
  void RemovePort(int index);
  jack_port_t* port(int index) const { return ports_[index].load(); }
  std::string FullName(int index) const { return jack_port_name(port(index)); }
  // Played together in one of the next process cycles.
  void SendAll(int index, const std::vector<std::vector<std::uint8_t>>& messages);
  // Returns once the server has run `count` more cycles, so that a change
  // of connections has reached the graph; false after 10 s.
  bool WaitForCycles(int count);

 private:
  struct Pending {
    int index;
    std::vector<std::uint8_t> bytes;
  };
  static int OnProcess(jack_nframes_t frames, void* arg) noexcept;

  jack_client_t* jack_ = nullptr;
  JackProcessGate processGate_;
  std::array<std::atomic<jack_port_t*>, kMaxPorts> ports_{};
  std::atomic<std::uint64_t> cycles_{0};
  std::mutex pendingMutex_;
  std::vector<Pending> pending_;
};

}  // namespace corvane::testing
