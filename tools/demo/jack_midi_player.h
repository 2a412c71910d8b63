// A JACK client that plays MIDI messages out of one port connected to
// another client's MIDI input, as a keyboard or a sequencer would.
#pragma once

#include <jack/jack.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/jack/jack_process_gate.h"

class JackMidiPlayer {
 public:
  JackMidiPlayer() = default;
  ~JackMidiPlayer();
  JackMidiPlayer(const JackMidiPlayer&) = delete;
  JackMidiPlayer& operator=(const JackMidiPlayer&) = delete;

  using Message = std::array<std::uint8_t, 3>;

  // Opens on the default server and connects the output to destinationPort.
  bool Open(const std::string& destinationPort, std::string& error);
  // Played at the start of the next process cycle; false when the queue is full.
  bool Play(const Message& message);

 private:
  static int OnProcess(jack_nframes_t frames, void* self) noexcept;

  jack_client_t* client_ = nullptr;
  corvane::JackProcessGate processGate_;
  jack_port_t* port_ = nullptr;
  std::mutex pendingMutex_;
  std::array<Message, 64> pending_{};
  std::size_t pendingCount_ = 0;
};
