// The process-wide object table behind the CoreMIDI-shaped calls: clients,
// ports, destinations and source endpoints, each under a handle of its own.
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/midi/jack_midi_client.h"
#include "platform/midi/midi.h"

namespace corvane::midi {
namespace {

// Ties a handle back to the JACK client and the slot that AddPort returned. isDestination lets
// DisposePort reject a handle of the other kind, and lets WithConnection refuse destinations.
struct PortEntry {
  MIDIClientRef client = 0;
  int slot = 0;
  bool isDestination = false;
};

// An endpoint is bound to one JACK port by its identity: a port that
// registers again under the same name is a new endpoint with the same
// unique id.
struct EndpointEntry {
  // The key under endpointByIdentity. A destination created here and the same JACK port seen later
  // by an enumeration share one handle.
  JackPortIdentity identity;
  // Empty until a creation or an enumeration fills it. EndpointNameLocked treats an empty name as
  // unknown, so a property call on such an entry gives kMIDIObjectNotFound.
  std::string name;
  // Set only by MIDIGetNumberOfSources, and WithConnection accepts only endpoints that have it.
  bool isSource = false;
};

// All maps are guarded by mutex. One counter issues every handle of every kind, so clients, ports
// and endpoints never share a value.
struct ObjectTable {
  std::mutex mutex;
  // Incremented before each use, so the first handle is 1 and 0 stays free for none: a first
  // client gets 1, then its first input port gets 2.
  MIDIObjectRef lastRef = 0;
  std::map<MIDIClientRef, std::unique_ptr<JackMidiClient>> clients;
  std::map<MIDIObjectRef, PortEntry> ports;  // input ports and destinations
  std::map<MIDIEndpointRef, EndpointEntry> endpoints;
  std::map<JackPortIdentity, MIDIEndpointRef> endpointByIdentity;
  // Replaced in full by each count call, and MIDIGetSource indexes this copy.
  std::vector<MIDIEndpointRef> sources;  // the last enumeration
};

ObjectTable& Table() {
  static ObjectTable* table = new ObjectTable();  // outlives every static destructor
  return *table;
}

// Caller holds the mutex. Entries are never erased, so an identity keeps its handle for the life
// of the process. A re-registered port comes with another generation and therefore gets a new
// handle. A new entry starts with no name and isSource false.
MIDIEndpointRef EndpointForPortLocked(ObjectTable& table, const JackPortIdentity& identity) {
  auto found = table.endpointByIdentity.find(identity);
  if (found != table.endpointByIdentity.end()) return found->second;
  const MIDIEndpointRef ref = ++table.lastRef;
  table.endpointByIdentity.emplace(identity, ref);
  table.endpoints[ref].identity = identity;
  return ref;
}

JackMidiClient* ClientLocked(ObjectTable& table, MIDIClientRef ref) {
  auto found = table.clients.find(ref);
  return found == table.clients.end() ? nullptr : found->second.get();
}

// outRef is zeroed first, so every failure after the null check leaves 0. AddPort runs under the
// table lock.
OSStatus CreatePort(MIDIClientRef clientRef, const std::string& name, MIDIProtocolID protocol, bool isDestination,
                    MIDIReceiveBlock receiveBlock, MIDIObjectRef* outRef) {
  if (outRef == nullptr) return kMIDIUnknownError;
  *outRef = 0;
  if (protocol != kMIDIProtocol_1_0) return kMIDINotPermitted;
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  JackMidiClient* client = ClientLocked(table, clientRef);
  if (client == nullptr) return kMIDIInvalidClient;
  int slot = 0;
  JackPortIdentity identity;
  std::string fullName;
  // !isDestination becomes takesSources: an input port is fed only by sources connected here,
  // while a destination takes any connection.
  const OSStatus status = client->AddPort(name, !isDestination, std::move(receiveBlock), &slot, &identity, &fullName);
  if (status != noErr) return status;
  MIDIObjectRef ref = 0;
  // A destination's handle is also its endpoint handle, so it has a name for property calls. An
  // input port gets a bare handle with no endpoint entry, so property calls on it give
  // kMIDIObjectNotFound.
  if (isDestination) {
    ref = EndpointForPortLocked(table, identity);
    table.endpoints[ref].name = fullName;
  } else {
    ref = ++table.lastRef;
  }
  table.ports[ref] = PortEntry{clientRef, slot, isDestination};
  *outRef = ref;
  return noErr;
}

OSStatus DisposePort(MIDIObjectRef ref, bool isDestination) {
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.ports.find(ref);
  // A handle of the wrong kind fails with the error of the call that was used.
  if (found == table.ports.end() || found->second.isDestination != isDestination) {
    return isDestination ? kMIDIUnknownEndpoint : kMIDIInvalidPort;
  }
  if (JackMidiClient* client = ClientLocked(table, found->second.client)) {
    client->RemovePort(found->second.slot);
  }
  // Only the port entry goes; the endpoint entry and its name stay, so a disposed destination
  // still answers property calls.
  table.ports.erase(found);
  return noErr;
}

// Runs `change` on the client of `port` for the JACK port behind `source`.
OSStatus WithConnection(MIDIPortRef port, MIDIEndpointRef source,
                        OSStatus (JackMidiClient::*change)(int, const JackPortIdentity&)) {
  // The member pointer lets connect and disconnect share one lookup. The checks come in order:
  // port, endpoint, client. The change then runs with the table lock held.
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto portEntry = table.ports.find(port);
  if (portEntry == table.ports.end() || portEntry->second.isDestination) return kMIDIInvalidPort;
  auto endpoint = table.endpoints.find(source);
  if (endpoint == table.endpoints.end() || !endpoint->second.isSource) return kMIDIUnknownEndpoint;
  JackMidiClient* client = ClientLocked(table, portEntry->second.client);
  if (client == nullptr) return kMIDIInvalidClient;
  return (client->*change)(portEntry->second.slot, endpoint->second.identity);
}

// The endpoint's full port name, for its properties; null when unknown.
const std::string* EndpointNameLocked(ObjectTable& table, MIDIObjectRef object) {
  auto found = table.endpoints.find(object);
  if (found == table.endpoints.end() || found->second.name.empty()) return nullptr;
  return &found->second.name;
}

}  // namespace

// Open runs before the table lock is taken, so connecting to JACK does not hold up other calls. A
// failed Open uses no handle.
OSStatus MIDIClientCreateWithBlock(const std::string& name, MIDINotifyBlock notifyBlock, MIDIClientRef* outClient) {
  if (outClient == nullptr) return kMIDIUnknownError;
  *outClient = 0;
  std::unique_ptr<JackMidiClient> client;
  const OSStatus status = JackMidiClient::Open(name, std::move(notifyBlock), &client);
  if (status != noErr) return status;
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const MIDIClientRef ref = ++table.lastRef;
  table.clients.emplace(ref, std::move(client));
  *outClient = ref;
  return noErr;
}

OSStatus MIDIClientDispose(MIDIClientRef clientRef) {
  std::unique_ptr<JackMidiClient> client;
  {
    ObjectTable& table = Table();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.clients.find(clientRef);
    if (found == table.clients.end()) return kMIDIInvalidClient;
    client = std::move(found->second);
    table.clients.erase(found);
    for (auto port = table.ports.begin(); port != table.ports.end();) {
      // erase returns the following iterator, which keeps the walk valid while it removes the
      // client's ports.
      port = port->second.client == clientRef ? table.ports.erase(port) : std::next(port);
    }
  }
  client.reset();  // joins its receive thread, outside the table's lock
  return noErr;
}

OSStatus MIDIInputPortCreateWithProtocol(MIDIClientRef client, const std::string& name, MIDIProtocolID protocol,
                                         MIDIPortRef* outPort, MIDIReceiveBlock receiveBlock) {
  return CreatePort(client, name, protocol, false, std::move(receiveBlock), outPort);
}

OSStatus MIDIPortDispose(MIDIPortRef port) { return DisposePort(port, false); }

OSStatus MIDIDestinationCreateWithProtocol(MIDIClientRef client, const std::string& name, MIDIProtocolID protocol,
                                           MIDIEndpointRef* outDest, MIDIReceiveBlock receiveBlock) {
  return CreatePort(client, name, protocol, true, std::move(receiveBlock), outDest);
}

OSStatus MIDIEndpointDispose(MIDIEndpointRef endpoint) { return DisposePort(endpoint, true); }

// Rebuilds the snapshot from the first client whose server is still there; the break stops after
// that one client. Example: for clients 1 (server gone) and 5 (live), 1 is skipped and 5 is
// listed. With no such client the list stays empty and the count is 0.
ItemCount MIDIGetNumberOfSources() {
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.sources.clear();
  for (auto& [ref, client] : table.clients) {
    if (client->ServerGone()) continue;
    for (JackMidiSource& source : client->ListSources()) {
      const MIDIEndpointRef endpoint = EndpointForPortLocked(table, source.identity);
      EndpointEntry& entry = table.endpoints[endpoint];
      entry.name = std::move(source.name);
      entry.isSource = true;
      table.sources.push_back(endpoint);
    }
    break;
  }
  return table.sources.size();
}

MIDIEndpointRef MIDIGetSource(ItemCount index) {
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // An index past the last snapshot gives 0, the none handle.
  return index < table.sources.size() ? table.sources[index] : 0;
}

OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source) {
  return WithConnection(port, source, &JackMidiClient::ConnectSource);
}

OSStatus MIDIPortDisconnectSource(MIDIPortRef port, MIDIEndpointRef source) {
  return WithConnection(port, source, &JackMidiClient::DisconnectSource);
}

OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef object, MIDIPropertyID property, std::int32_t* outValue) {
  if (outValue == nullptr) return kMIDIUnknownError;
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  // The object lookup comes first, so an unknown object gives kMIDIObjectNotFound whatever
  // property is asked for.
  const std::string* name = EndpointNameLocked(table, object);
  if (name == nullptr) return kMIDIObjectNotFound;
  if (property != kMIDIPropertyUniqueID) return kMIDIUnknownProperty;
  *outValue = MidiUniqueIdForPortName(*name);
  return noErr;
}

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, MIDIPropertyID property, std::string* outValue) {
  if (outValue == nullptr) return kMIDIUnknownError;
  ObjectTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const std::string* name = EndpointNameLocked(table, object);
  if (name == nullptr) return kMIDIObjectNotFound;
  // Only the name is offered; DisplayName falls through to kMIDIUnknownProperty.
  if (property != kMIDIPropertyName) return kMIDIUnknownProperty;
  *outValue = *name;
  return noErr;
}

std::int32_t MidiUniqueIdForPortName(std::string_view fullPortName) {
  // FNV-1a with its 32-bit offset basis and prime. Example: "a" hashes to 0xE40C292C, which is
  // -468965076 as a signed value.
  std::uint32_t hash = 2166136261u;
  for (const char c : fullPortName) {
    // Each char goes through uint8_t so that bytes at or above 0x80 are not sign-extended where
    // char is signed.
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 16777619u;
  }
  const auto id = static_cast<std::int32_t>(hash);
  // 0 is replaced by 1 to keep the unique id non-zero.
  return id == 0 ? 1 : id;
}

}  // namespace corvane::midi
