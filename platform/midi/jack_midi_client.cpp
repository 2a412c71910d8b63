#include "platform/midi/jack_midi_client.h"

#include <jack/midiport.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

#include "platform/jack/jack_client_close.h"
#include "platform/jack/jack_messages.h"
#include "platform/jack/jack_port_buffer.h"
#include "platform/jack/jack_shutdown.h"

namespace corvane::midi {
namespace {

// A JACK port name list as strings; frees the list.
std::vector<std::string> TakePortNames(const char** names) {
  std::vector<std::string> result;
  if (names == nullptr) return result;
  for (const char** name = names; *name != nullptr; ++name) result.emplace_back(*name);
  jack_free(names);
  return result;
}

// Unregistrations per port UUID, counted by the registration callbacks of
// every client of the process (a collision only makes a spare endpoint).
std::array<std::atomic<std::uint32_t>, 4096> gUnregistrations{};

std::atomic<std::uint32_t>& UnregistrationsOf(jack_uuid_t uuid) {
  return gUnregistrations[uuid % gUnregistrations.size()];
}

JackPortIdentity PortIdentity(jack_client_t* jack, const std::string& name) {
  jack_port_t* port = jack_port_by_name(jack, name.c_str());
  if (port == nullptr) return {};
  const jack_uuid_t uuid = jack_port_uuid(port);
  return {uuid, UnregistrationsOf(uuid).load()};
}

}  // namespace

OSStatus JackMidiClient::Open(const std::string& name, MIDINotifyBlock notifyBlock,
                              std::unique_ptr<JackMidiClient>* outClient) {
  SilenceJackMessages();
  std::unique_ptr<JackMidiClient> client(new JackMidiClient());
  client->notify_ = std::move(notifyBlock);
  if (sem_init(&client->wake_, 0, 0) != 0) return kMIDIUnknownError;
  client->wakeReady_ = true;

  jack_status_t status{};
  client->jack_ = jack_client_open(name.c_str(), JackNoStartServer, &status);
  if (client->jack_ == nullptr) return kMIDIServerStartErr;
  JackMidiClient* self = client.get();
  if (client->processGate_.Set(client->jack_, OnProcess, self) != 0 ||
      jack_set_port_registration_callback(client->jack_, OnPortRegistration, self) != 0 ||
      jack_set_port_connect_callback(client->jack_, OnPortConnect, self) != 0 ||
      jack_set_port_rename_callback(client->jack_, OnPortRename, self) != 0) {
    return kMIDIUnknownError;
  }
  OnJackServerGone<OnServerGone>(client->jack_, self);
  if (jack_activate(client->jack_) != 0) return kMIDIServerStartErr;

  client->ReconcileSetup();  // the starting point; nothing is reported for it
  try {
    client->worker_ = std::thread([self] { self->RunWorker(); });
  } catch (const std::system_error&) {
    return kMIDIUnknownError;
  }
  *outClient = std::move(client);
  return noErr;
}

JackMidiClient::~JackMidiClient() {
  // The receive thread goes first: it calls into the JACK client.
  if (worker_.joinable()) {
    stopping_.store(true);
    sem_post(&wake_);
    worker_.join();
  }
  if (jack_ != nullptr) CloseJackClient(jack_, processGate_, serverGone_.load());
  if (wakeReady_) sem_destroy(&wake_);
}

OSStatus JackMidiClient::AddPort(const std::string& name, bool takesSources, MIDIReceiveBlock receiveBlock,
                                 int* outSlot, JackPortIdentity* outIdentity, std::string* outFullName) {
  if (serverGone_.load()) return kMIDIServerStartErr;
  std::lock_guard<std::mutex> lock(setupMutex_);
  if (usedSlots_ == kMaxPorts) return kMIDINotPermitted;
  jack_port_t* port = jack_port_register(jack_, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  if (port == nullptr) return kMIDIUnknownError;
  const int slot = usedSlots_++;
  PortSlot& entry = slots_[slot];
  entry.port = port;
  entry.takesSources = takesSources;
  {
    std::lock_guard<std::mutex> delivery(deliveryMutex_);
    entry.receive = std::move(receiveBlock);
  }
  entry.live.store(port);
  *outSlot = slot;
  *outFullName = jack_port_name(port);
  *outIdentity = PortIdentity(jack_, *outFullName);
  return noErr;
}

void JackMidiClient::RemovePort(int slot) {
  PortSlot& entry = slots_[slot];
  entry.live.store(nullptr);
  WaitForProcessCycleToLeave();
  {
    std::lock_guard<std::mutex> delivery(deliveryMutex_);
    entry.receive = nullptr;
  }
  std::lock_guard<std::mutex> lock(setupMutex_);
  if (entry.port != nullptr && !serverGone_.load()) jack_port_unregister(jack_, entry.port);
  entry.port = nullptr;
  entry.connectedSources.clear();
}

// A process cycle that loaded the port before it was cleared may still use
// it; one that starts later cannot see it. Only a cycle that is running is
// waited for, and never longer than a second.
void JackMidiClient::WaitForProcessCycleToLeave() {
  const std::uint64_t entered = cyclesEntered_.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (cyclesLeft_.load() < entered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
}

std::vector<JackMidiSource> JackMidiClient::ListSources() {
  std::vector<JackMidiSource> sources;
  if (serverGone_.load()) return sources;
  for (std::string& name : TakePortNames(jack_get_ports(jack_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput))) {
    const JackPortIdentity identity = PortIdentity(jack_, name);
    if (identity.uuid == 0) continue;  // gone since the list was taken
    sources.push_back({identity, std::move(name)});
  }
  return sources;
}

std::string JackMidiClient::SourceNameLocked(const JackPortIdentity& source) {
  for (std::string& name : TakePortNames(jack_get_ports(jack_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput))) {
    if (PortIdentity(jack_, name) == source) return std::move(name);
  }
  return {};
}

OSStatus JackMidiClient::ConnectSource(int slot, const JackPortIdentity& source) {
  if (serverGone_.load()) return kMIDIServerStartErr;
  std::lock_guard<std::mutex> lock(setupMutex_);
  PortSlot& entry = slots_[slot];
  const std::string sourceName = SourceNameLocked(source);
  if (sourceName.empty()) return kMIDIObjectNotFound;
  // Recorded first, so the receive thread never takes it for a foreign one.
  const bool added = entry.connectedSources.insert(source).second;
  const int result = jack_connect(jack_, sourceName.c_str(), jack_port_name(entry.port));
  if (result == 0 || result == EEXIST) return noErr;
  if (added) entry.connectedSources.erase(source);
  return kMIDIUnknownError;
}

OSStatus JackMidiClient::DisconnectSource(int slot, const JackPortIdentity& source) {
  std::lock_guard<std::mutex> lock(setupMutex_);
  PortSlot& entry = slots_[slot];
  const bool wasConnected = entry.connectedSources.erase(source) > 0;
  if (serverGone_.load()) return noErr;
  const std::string sourceName = SourceNameLocked(source);
  if (sourceName.empty()) return noErr;
  // The server refuses to cut a connection it does not have; what the
  // client reads of the graph may lag behind it, so only a connection that
  // stays is a failure.
  if (jack_disconnect(jack_, sourceName.c_str(), jack_port_name(entry.port)) == 0 ||
      !jack_port_connected_to(entry.port, sourceName.c_str())) {
    return noErr;
  }
  if (wasConnected) entry.connectedSources.insert(source);
  return kMIDIUnknownError;
}

// JACK's process thread: copies the short messages of every live port into
// the queue and wakes the receive thread. Nothing here locks, allocates or
// calls into the server.
int JackMidiClient::OnProcess(jack_nframes_t frames, void* arg) noexcept {
  auto* self = static_cast<JackMidiClient*>(arg);
  self->cyclesEntered_.fetch_add(1);
  bool queued = false;
  const jack_nframes_t cycleStart = jack_last_frame_time(self->jack_);
  for (int slot = 0; slot < kMaxPorts; ++slot) {
    jack_port_t* port = self->slots_[slot].live.load();
    if (port == nullptr) continue;
    void* buffer = JackPortBuffer(self->jack_, port, frames);
    const std::uint32_t count = jack_midi_get_event_count(buffer);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, buffer, i) != 0) continue;
      if (event.size == 0 || event.size > 3) continue;  // no channel voice message
      RawMidiEvent raw;
      raw.frameTime = cycleStart + event.time;
      raw.slot = static_cast<std::uint8_t>(slot);
      raw.size = static_cast<std::uint8_t>(event.size);
      std::memcpy(raw.bytes, event.buffer, event.size);
      queued = self->queue_.Push(raw) || queued;
    }
  }
  if (queued) sem_post(&self->wake_);
  self->cyclesLeft_.fetch_add(1);
  return 0;
}

// JACK's notification callbacks only mark the setup for a look by the
// receive thread.
void JackMidiClient::MarkSetupDirty() {
  setupDirty_.store(true);
  sem_post(&wake_);
}
void JackMidiClient::OnPortRegistration(jack_port_id_t port, int registered, void* arg) {
  if (registered == 0) UnregistrationsOf(jack_port_uuid_generate(port)).fetch_add(1);
  static_cast<JackMidiClient*>(arg)->MarkSetupDirty();
}
void JackMidiClient::OnPortConnect(jack_port_id_t, jack_port_id_t, int, void* arg) {
  static_cast<JackMidiClient*>(arg)->MarkSetupDirty();
}
void JackMidiClient::OnPortRename(jack_port_id_t, const char*, const char*, void* arg) {
  static_cast<JackMidiClient*>(arg)->MarkSetupDirty();
}
void JackMidiClient::OnServerGone(void* arg) {
  auto* self = static_cast<JackMidiClient*>(arg);
  self->serverGone_.store(true);
  self->MarkSetupDirty();
}

// A change that JACK reports becomes visible in the graph that clients read
// only at a later cycle start, so the receive thread looks at the setup
// once two cycles have begun since the report, or after 250 ms at most (the
// server may have stopped cycling).
void JackMidiClient::RunWorker() {
  using Clock = std::chrono::steady_clock;
  bool lookDue = false;
  std::uint64_t lookAfterCycle = 0;
  Clock::time_point lookDeadline;
  while (!stopping_.load()) {
    if (lookDue) {
      timespec until{};
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 5'000'000;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      while (sem_timedwait(&wake_, &until) != 0 && errno == EINTR) {
      }
    } else {
      while (sem_wait(&wake_) != 0 && errno == EINTR) {
      }
    }
    if (stopping_.load()) break;
    DeliverQueuedEvents();
    if (setupDirty_.exchange(false)) {
      lookDue = true;
      lookAfterCycle = cyclesEntered_.load() + 2;
      lookDeadline = Clock::now() + std::chrono::milliseconds(250);
    }
    if (!lookDue) continue;
    if (cyclesLeft_.load() < lookAfterCycle && Clock::now() < lookDeadline && !serverGone_.load()) {
      continue;
    }
    lookDue = false;
    const SetupChange change = ReconcileSetup();
    if (notify_) {
      if (change.removed) notify_(MIDINotification{kMIDIMsgObjectRemoved});
      if (change.changed) notify_(MIDINotification{kMIDIMsgSetupChanged});
      if (change.added) notify_(MIDINotification{kMIDIMsgObjectAdded});
    }
  }
}

void JackMidiClient::DeliverQueuedEvents() {
  EventListBuilder& list = eventList_;
  list.Clear();
  int listSlot = -1;
  auto flush = [&] {
    if (listSlot >= 0 && !list.Empty()) {
      std::lock_guard<std::mutex> delivery(deliveryMutex_);
      if (slots_[listSlot].receive) slots_[listSlot].receive(list.List());
    }
    list.Clear();
  };
  RawMidiEvent event;
  while (queue_.Pop(&event)) {
    std::uint32_t word = 0;
    if (!ChannelVoiceWordFromBytes(event.bytes, event.size, &word)) continue;
    if (event.slot != listSlot || list.Full()) {
      flush();
      listSlot = event.slot;
    }
    list.Add(event.frameTime, word);
  }
  flush();
}

// Cuts foreign connections, then compares the MIDI ports of the server and
// the connections of our own ports with what was seen the last time. What
// is new only asks for a rescan; what went away may leave a note held, so
// it is a change. A sender connects to a destination just before it plays,
// so a new connection must never count as a change.
JackMidiClient::SetupChange JackMidiClient::ReconcileSetup() {
  SetupChange change;
  if (serverGone_.load()) {
    if (!reportedGone_ && !knownMidiPorts_.empty()) change = {true, true, false};
    reportedGone_ = true;
    knownMidiPorts_.clear();
    return change;
  }
  std::lock_guard<std::mutex> lock(setupMutex_);
  CutForeignConnectionsLocked();

  std::map<JackPortIdentity, std::string> midiPorts;
  for (std::string& name : TakePortNames(jack_get_ports(jack_, nullptr, JACK_DEFAULT_MIDI_TYPE, 0))) {
    const JackPortIdentity identity = PortIdentity(jack_, name);
    if (identity.uuid != 0) midiPorts.emplace(identity, std::move(name));
  }
  for (const auto& [identity, name] : knownMidiPorts_) {
    const auto now = midiPorts.find(identity);
    if (now == midiPorts.end()) {
      change.removed = true;
    } else if (now->second != name) {
      change.changed = true;  // renamed
    }
  }
  for (const auto& [identity, name] : midiPorts) {
    if (knownMidiPorts_.count(identity) == 0) change.added = true;
  }
  change.changed = change.changed || change.removed;
  knownMidiPorts_ = std::move(midiPorts);

  for (int slot = 0; slot < usedSlots_; ++slot) {
    const PortSlot& entry = slots_[slot];
    std::set<JackPortIdentity> connections;
    if (entry.port != nullptr) connections = ConnectionsLocked(entry);
    for (const JackPortIdentity& other : connections) {
      if (knownConnections_[slot].count(other) == 0) change.added = true;
    }
    for (const JackPortIdentity& other : knownConnections_[slot]) {
      // An input port's source disconnected on request is no cut.
      const bool wanted = !entry.takesSources || entry.connectedSources.count(other) != 0;
      if (wanted && connections.count(other) == 0) change.changed = true;
    }
    knownConnections_[slot] = std::move(connections);
  }
  return change;
}

// The ports connected to one of ours; for an input port only the sources
// connected through this layer, so the foreign connections it cuts are
// never news.
std::set<JackPortIdentity> JackMidiClient::ConnectionsLocked(const PortSlot& entry) {
  std::set<JackPortIdentity> connections;
  for (const std::string& other : TakePortNames(jack_port_get_all_connections(jack_, entry.port))) {
    const JackPortIdentity identity = PortIdentity(jack_, other);
    if (identity.uuid == 0) continue;  // gone since the list was taken
    if (entry.takesSources && entry.connectedSources.count(identity) == 0) continue;
    connections.insert(identity);
  }
  return connections;
}

void JackMidiClient::CutForeignConnectionsLocked() {
  for (int slot = 0; slot < usedSlots_; ++slot) {
    PortSlot& entry = slots_[slot];
    if (entry.port == nullptr || !entry.takesSources) continue;
    for (const std::string& other : TakePortNames(jack_port_get_all_connections(jack_, entry.port))) {
      if (entry.connectedSources.count(PortIdentity(jack_, other)) != 0) continue;
      jack_disconnect(jack_, other.c_str(), jack_port_name(entry.port));
    }
  }
}

}  // namespace corvane::midi
