// One JACK client of the MIDI layer: its ports, its real-time intake and
// the thread of its own that delivers events and notifications.
#pragma once

#include <jack/jack.h>
#include <jack/uuid.h>
#include <semaphore.h>

#include <array>
#include <compare>
#include <cstdint>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/jack/jack_process_gate.h"
#include "platform/midi/event_list_builder.h"
#include "platform/midi/midi.h"
#include "platform/midi/raw_event_queue.h"

namespace corvane::midi {

// JACK hands a port's UUID to the next port that takes its slot, so a port
// is told apart from its successors by the UUID together with the number of
// unregistrations of that UUID seen so far.
struct JackPortIdentity {
  jack_uuid_t uuid = 0;
  std::uint32_t generation = 0;
  auto operator<=>(const JackPortIdentity&) const = default;
};

// A MIDI output port of some client of the server.
struct JackMidiSource {
  JackPortIdentity identity;
  std::string name;
};

class JackMidiClient {
 public:
  // Slots are never reused within a client, so events still queued for a
  // disposed port can never reach a newer one.
  static constexpr int kMaxPorts = 16;

  static OSStatus Open(const std::string& name, MIDINotifyBlock notifyBlock,
                       std::unique_ptr<JackMidiClient>* outClient);
  ~JackMidiClient();
  JackMidiClient(const JackMidiClient&) = delete;
  JackMidiClient& operator=(const JackMidiClient&) = delete;

  bool ServerGone() const { return serverGone_.load(); }

  // Registers a JACK MIDI input port; `takesSources` marks an input port
  // (fed only by the sources connected to it) rather than a destination.
  OSStatus AddPort(const std::string& name, bool takesSources, MIDIReceiveBlock receiveBlock, int* outSlot,
                   JackPortIdentity* outIdentity, std::string* outFullName);
  void RemovePort(int slot);

  std::vector<JackMidiSource> ListSources();
  OSStatus ConnectSource(int slot, const JackPortIdentity& source);
  OSStatus DisconnectSource(int slot, const JackPortIdentity& source);

 private:
  struct PortSlot {
    std::atomic<jack_port_t*> live{nullptr};  // what the process thread reads
    jack_port_t* port = nullptr;              // under setupMutex_
    bool takesSources = false;
    std::set<JackPortIdentity> connectedSources;  // under setupMutex_
    MIDIReceiveBlock receive;                     // under deliveryMutex_
  };
  // What a look at the setup found since the last one.
  struct SetupChange {
    bool removed = false;  // a MIDI port went away
    bool changed = false;  // a removal, a rename, or a connection of ours that was cut
    bool added = false;    // a new MIDI port or a new connection of ours
  };

  JackMidiClient() = default;

  static int OnProcess(jack_nframes_t frames, void* arg) noexcept;
  static void OnPortRegistration(jack_port_id_t, int, void* arg);
  static void OnPortConnect(jack_port_id_t, jack_port_id_t, int, void* arg);
  static void OnPortRename(jack_port_id_t, const char*, const char*, void* arg);
  static void OnServerGone(void* arg);
  void MarkSetupDirty();

  void RunWorker();
  void DeliverQueuedEvents();
  SetupChange ReconcileSetup();
  void CutForeignConnectionsLocked();
  std::set<JackPortIdentity> ConnectionsLocked(const PortSlot& entry);
  std::string SourceNameLocked(const JackPortIdentity& source);
  void WaitForProcessCycleToLeave();

  jack_client_t* jack_ = nullptr;
  JackProcessGate processGate_;
  MIDINotifyBlock notify_;
  std::array<PortSlot, kMaxPorts> slots_;
  int usedSlots_ = 0;  // under setupMutex_

  RawMidiEventQueue queue_;
  std::atomic<std::uint64_t> cyclesEntered_{0};
  std::atomic<std::uint64_t> cyclesLeft_{0};
  std::atomic<bool> setupDirty_{false};
  std::atomic<bool> serverGone_{false};
  std::atomic<bool> stopping_{false};
  sem_t wake_{};
  bool wakeReady_ = false;
  std::thread worker_;

  std::mutex setupMutex_;
  std::mutex deliveryMutex_;

  // The receive thread's own: the list it delivers events in, and its view
  // of the setup, for telling what changed.
  EventListBuilder eventList_;
  std::map<JackPortIdentity, std::string> knownMidiPorts_;
  std::array<std::set<JackPortIdentity>, kMaxPorts> knownConnections_;
  bool reportedGone_ = false;
};

}  // namespace corvane::midi
