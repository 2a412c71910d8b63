/*
 * Sends queued three-byte MIDI messages out of one JACK output port. Play may be called from any
 * thread and appends to a fixed queue of 64 under a mutex. Each process cycle clears the port
 * buffer, writes every pending message at frame 0 and empties the queue; when the lock is busy, it
 * leaves the queue for the next cycle.
 */
#include "tools/demo/jack_midi_player.h"

#include <jack/midiport.h>

#include "platform/jack/jack_client_close.h"
#include "tools/demo/jack_client.h"

JackMidiPlayer::~JackMidiPlayer() {
  if (client_ != nullptr) corvane::CloseJackClient(client_, processGate_, false);
}

bool JackMidiPlayer::Open(const std::string& destinationPort, std::string& error) {
  client_ = OpenJackClient("corvane-demo-midi", error);
  if (client_ == nullptr) return false;
  port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  if (port_ == nullptr) {
    error = "cannot register the MIDI output port";
    return false;
  }
  // Installed before activation, and the output is connected only after jack_activate succeeds.
  processGate_.Set(client_, OnProcess, this);
  if (jack_activate(client_) != 0) {
    error = "cannot activate the MIDI client";
    return false;
  }
  if (jack_connect(client_, jack_port_name(port_), destinationPort.c_str()) != 0) {
    error = "cannot connect to " + destinationPort;
    return false;
  }
  return true;
}

bool JackMidiPlayer::Play(const Message& message) {
  std::lock_guard<std::mutex> lock(pendingMutex_);
  // A full queue rejects the message instead of overwriting one, and the queue empties on each
  // cycle that gets the lock.
  if (pendingCount_ == pending_.size()) return false;
  pending_[pendingCount_++] = message;
  return true;
}

int JackMidiPlayer::OnProcess(jack_nframes_t frames, void* self) noexcept {
  auto* player = static_cast<JackMidiPlayer*>(self);
  void* buffer = jack_port_get_buffer(player->port_, frames);
  // Cleared on every cycle, even one that skips the queue, so no message is sent twice.
  jack_midi_clear_buffer(buffer);
  // The process thread never waits: a busy queue is played a cycle later.
  std::unique_lock<std::mutex> lock(player->pendingMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  for (std::size_t i = 0; i < player->pendingCount_; ++i) {
    jack_midi_event_write(buffer, 0, player->pending_[i].data(), player->pending_[i].size());
  }
  player->pendingCount_ = 0;
  return 0;
}
