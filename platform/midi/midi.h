// A small CoreMIDI-shaped MIDI layer over JACK MIDI.
//
// A client is a JACK client. An input port and a virtual destination are
// JACK MIDI input ports of that client; sources are the MIDI output ports
// of every client of the server. Connecting a source to an input port
// connects its JACK port to that input port, and connections that others
// make to an input port are cut, so only the sources connected through
// this layer feed it. Incoming events reach the receive blocks as MIDI 1.0
// Universal MIDI Packet event lists on a thread of the client's own, never
// on JACK's process thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::midi {

using OSStatus = std::int32_t;
using ItemCount = std::size_t;

// Object handles: non-zero, never reused within the process; 0 is none.
using MIDIObjectRef = std::uint32_t;
using MIDIClientRef = MIDIObjectRef;
using MIDIPortRef = MIDIObjectRef;
using MIDIEndpointRef = MIDIObjectRef;

inline constexpr OSStatus noErr = 0;
inline constexpr OSStatus kMIDIInvalidClient = -10830;
inline constexpr OSStatus kMIDIInvalidPort = -10831;
inline constexpr OSStatus kMIDIUnknownEndpoint = -10834;
inline constexpr OSStatus kMIDIUnknownProperty = -10835;
inline constexpr OSStatus kMIDIServerStartErr = -10839;
inline constexpr OSStatus kMIDIObjectNotFound = -10842;
inline constexpr OSStatus kMIDINotPermitted = -10844;
inline constexpr OSStatus kMIDIUnknownError = -10845;

using MIDIProtocolID = std::int32_t;
inline constexpr MIDIProtocolID kMIDIProtocol_1_0 = 1;

using MIDINotificationMessageID = std::int32_t;
inline constexpr MIDINotificationMessageID kMIDIMsgSetupChanged = 1;
inline constexpr MIDINotificationMessageID kMIDIMsgObjectAdded = 2;
inline constexpr MIDINotificationMessageID kMIDIMsgObjectRemoved = 3;

struct MIDINotification {
  MIDINotificationMessageID messageID = 0;
  std::uint32_t messageSize = sizeof(MIDINotification);
};

// An event list: the protocol, the packet count, then the packets one after
// another without gaps, each a 64-bit time stamp (here the JACK frame time
// of the event), a word count and that many 32-bit words.
#pragma pack(push, 4)
struct MIDIEventPacket {
  std::uint64_t timeStamp;
  std::uint32_t wordCount;
  std::uint32_t words[64];
};
struct MIDIEventList {
  MIDIProtocolID protocol;
  std::uint32_t numPackets;
  MIDIEventPacket packet[1];
};
#pragma pack(pop)

// The packet that follows `packet` in its list.
const MIDIEventPacket* MIDIEventPacketNext(const MIDIEventPacket* packet);

// Blocks run on the client's own thread, one at a time. They must not call
// into this layer: disposing waits for a block that is running.
using MIDINotifyBlock = std::function<void(const MIDINotification& notification)>;
using MIDIReceiveBlock = std::function<void(const MIDIEventList* events)>;

// Opens a JACK client named `name` without starting a server; no server
// running gives kMIDIServerStartErr. Notifications, for the MIDI ports of
// the server and the connections of this client's ports (audio ports change
// nothing): kMIDIMsgObjectAdded for a new port or a new connection;
// kMIDIMsgSetupChanged for a rename or a connection that was cut (an input
// port's source disconnected on request and the foreign connections this
// layer cuts are not); a port that went away gives kMIDIMsgObjectRemoved,
// then kMIDIMsgSetupChanged. A server that goes away removes every source
// the same way.
OSStatus MIDIClientCreateWithBlock(const std::string& name, MIDINotifyBlock notifyBlock, MIDIClientRef* outClient);
// Disposes the client with its remaining ports and destinations; no block
// runs once this returns.
OSStatus MIDIClientDispose(MIDIClientRef client);

// An input port: events of the sources connected to it go to `receiveBlock`.
// Only kMIDIProtocol_1_0 is offered.
OSStatus MIDIInputPortCreateWithProtocol(MIDIClientRef client, const std::string& name, MIDIProtocolID protocol,
                                         MIDIPortRef* outPort, MIDIReceiveBlock receiveBlock);
OSStatus MIDIPortDispose(MIDIPortRef port);

// A virtual destination: a JACK MIDI input port named `name` that any
// client may connect to.
OSStatus MIDIDestinationCreateWithProtocol(MIDIClientRef client, const std::string& name, MIDIProtocolID protocol,
                                           MIDIEndpointRef* outDest, MIDIReceiveBlock receiveBlock);
OSStatus MIDIEndpointDispose(MIDIEndpointRef endpoint);

// The sources as seen by the first live client, in JACK's port order. The
// count takes a fresh snapshot that MIDIGetSource then reads, so the two
// always agree. No live client: no sources.
ItemCount MIDIGetNumberOfSources();
MIDIEndpointRef MIDIGetSource(ItemCount index);

// Connects or disconnects a source (an endpoint from MIDIGetSource) to an
// input port. Disconnecting a source that is not connected, or that has
// gone away, succeeds.
OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source);
OSStatus MIDIPortDisconnectSource(MIDIPortRef port, MIDIEndpointRef source);

enum class MIDIPropertyID {
  UniqueID,  // signed 32-bit, never 0
  Name,      // the full JACK port name, "client:port"
  // JACK keeps display names only in its metadata store, one database per
  // user that all servers share under colliding UUIDs: no port has one here.
  DisplayName,
};
inline constexpr MIDIPropertyID kMIDIPropertyUniqueID = MIDIPropertyID::UniqueID;
inline constexpr MIDIPropertyID kMIDIPropertyName = MIDIPropertyID::Name;
inline constexpr MIDIPropertyID kMIDIPropertyDisplayName = MIDIPropertyID::DisplayName;

// Properties of an endpoint as of the enumeration or creation that last saw it.
OSStatus MIDIObjectGetIntegerProperty(MIDIObjectRef object, MIDIPropertyID property, std::int32_t* outValue);
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, MIDIPropertyID property, std::string* outValue);

// A port's unique id: the FNV-1a 32-bit hash of its full name as a signed
// value, 1 in place of 0. The same name gives the same id for the life of
// the process, across unplug and replug.
std::int32_t MidiUniqueIdForPortName(std::string_view fullPortName);

// The MIDI 1.0 channel voice UMP word (message type 2, group 0) of one
// complete channel voice message; false for anything else.
bool ChannelVoiceWordFromBytes(const std::uint8_t* bytes, std::size_t size, std::uint32_t* outWord);

}  // namespace corvane::midi
