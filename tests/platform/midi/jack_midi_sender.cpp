/*
 * A JACK client for tests that plays queued MIDI byte messages out of its own output ports from
 * the process callback. Open registers OnProcess and activates the client. AddPort and RemovePort
 * publish ports through atomic slots that OnProcess reads each cycle. SendAll queues messages
 * under pendingMutex_, and OnProcess writes the whole queue in one cycle. cycles_ counts cycles,
 * so WaitForCycles and RemovePort can wait for the server.
 */
#include "tests/platform/midi/jack_midi_sender.h"

#include <jack/midiport.h>

#include <chrono>
#include <thread>

#include "platform/jack/jack_client_close.h"
#include "platform/jack/jack_port_buffer.h"

namespace corvane::testing {

bool JackMidiSender::Open(const std::string& name) {
  jack_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
  if (jack_ == nullptr) return false;
  // OnProcess gets this object as its argument, and it is set up before jack_activate because JACK
  // takes a process callback only on an inactive client.
  processGate_.Set(jack_, OnProcess, this);
  return jack_activate(jack_) == 0;
}

JackMidiSender::~JackMidiSender() {
  if (jack_ != nullptr) CloseJackClient(jack_, processGate_, false);
}

int JackMidiSender::AddPort(const std::string& name) {
  for (int i = 0; i < kMaxPorts; ++i) {
    // The first free slot is reused, and its index becomes the caller's handle for the port.
    if (ports_[i].load() != nullptr) continue;
    jack_port_t* port = jack_port_register(jack_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port == nullptr) return -1;
    // The slot is stored only after registration succeeds, so OnProcess never sees a port that
    // failed to register.
    ports_[i].store(port);
    return i;
  }
  // All kMaxPorts slots are taken.
  return -1;
}

void JackMidiSender::RemovePort(int index) {
  // Clearing the slot first stops new cycles from taking the port's buffer. A second removal of
  // the same index finds null and returns.
  jack_port_t* port = ports_[index].exchange(nullptr);
  if (port == nullptr) return;
  WaitForCycles(2);  // a cycle that still holds the port has ended
  jack_port_unregister(jack_, port);
}

void JackMidiSender::SendAll(int index, const std::vector<std::vector<std::uint8_t>>& messages) {
  // Events are kept by slot index; if that port is removed before the next cycle, its events are
  // dropped.
  std::lock_guard<std::mutex> lock(pendingMutex_);
  for (const std::vector<std::uint8_t>& bytes : messages) pending_.push_back({index, bytes});
}

bool JackMidiSender::WaitForCycles(int count) {
  // The target is relative to the current count: with count 2 at cycles_ 100, this waits for 102.
  const std::uint64_t target = cycles_.load() + count;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (cycles_.load() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

int JackMidiSender::OnProcess(jack_nframes_t frames, void* arg) noexcept {
  auto* self = static_cast<JackMidiSender*>(arg);
  self->cycles_.fetch_add(1);
  // Slots without a port keep a null buffer, which makes their queued events be skipped.
  std::array<void*, kMaxPorts> buffers{};
  for (int i = 0; i < kMaxPorts; ++i) {
    if (jack_port_t* port = self->ports_[i].load()) {
      buffers[i] = JackPortBuffer(self->jack_, port, frames);
      // JACK MIDI output buffers must be cleared each cycle, or the previous cycle's events would
      // play again.
      jack_midi_clear_buffer(buffers[i]);
    }
  }
  // try_to_lock keeps the real-time thread from blocking on SendAll; if the lock is busy, the
  // queue stays intact for a later cycle.
  std::unique_lock<std::mutex> lock(self->pendingMutex_, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  for (const Pending& event : self->pending_) {
    if (buffers[event.index] == nullptr) continue;
    // Every event goes at frame 0, so a batch plays within one cycle.
    jack_midi_event_write(buffers[event.index], 0, event.bytes.data(), event.bytes.size());
  }
  self->pending_.clear();
  return 0;
}

}  // namespace corvane::testing
