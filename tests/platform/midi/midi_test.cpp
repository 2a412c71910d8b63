#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/midi.h"
#include "tests/platform/midi/jack_test_wait.h"
#include "tests/platform/midi/jack_midi_sender.h"
#include "tests/platform/midi/jack_seams.h"
#include "tests/platform/midi/private_jack_server.h"

namespace corvane::midi {
namespace {

using corvane::testing::Eventually;
using corvane::testing::JackMidiSender;
using corvane::testing::ScopedJackServer;

// What the blocks of a client saw, for waiting on from the test.
class Recorder {
 public:
  MIDIReceiveBlock ReceiveBlock() {
    return [this](const MIDIEventList* list) {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
      protocols_.push_back(list->protocol);
      const MIDIEventPacket* packet = &list->packet[0];
      for (std::uint32_t i = 0; i < list->numPackets; ++i) {
        for (std::uint32_t w = 0; w < packet->wordCount; ++w) words_.push_back(packet->words[w]);
        packet = MIDIEventPacketNext(packet);
      }
      changed_.notify_all();
    };
  }
  MIDINotifyBlock NotifyBlock() {
    return [this](const MIDINotification& notification) {
      std::lock_guard<std::mutex> lock(mutex_);
      notifications_.push_back(notification.messageID);
      changed_.notify_all();
    };
  }
  bool WaitForWords(std::size_t count) {
    return WaitUntil([&] { return words_.size() >= count; });
  }
  bool WaitForWords(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return words_.size() >= count; });
  }
  bool WaitForNotification(MIDINotificationMessageID id) {
    return WaitUntil([&] {
      for (MIDINotificationMessageID seen : notifications_) {
        if (seen == id) return true;
      }
      return false;
    });
  }
  // A removal is reported as kMIDIMsgObjectRemoved, then kMIDIMsgSetupChanged.
  bool WaitForRemovalReport() {
    return WaitUntil([&] {
      for (std::size_t i = 0; i + 1 < notifications_.size(); ++i) {
        if (notifications_[i] == kMIDIMsgObjectRemoved && notifications_[i + 1] == kMIDIMsgSetupChanged) {
          return true;
        }
      }
      return false;
    });
  }
  // The one notification of a look at the setup: `id`, and nothing else
  // with it or soon after. Clears what was seen.
  bool OnlyNotification(MIDINotificationMessageID id) {
    if (!WaitForNotification(id)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(mutex_);
    const bool only = notifications_ == std::vector<MIDINotificationMessageID>{id};
    if (!only) ADD_FAILURE() << "notifications: " << ::testing::PrintToString(notifications_);
    notifications_.clear();
    return only;
  }
  // No notification for that long (a look at the setup comes within 250 ms).
  bool NothingFor(std::chrono::milliseconds span) {
    std::this_thread::sleep_for(span);
    std::lock_guard<std::mutex> lock(mutex_);
    const bool none = notifications_.empty();
    if (!none) ADD_FAILURE() << "notifications: " << ::testing::PrintToString(notifications_);
    notifications_.clear();
    return none;
  }
  std::vector<std::uint32_t> words() {
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
  }
  std::vector<MIDINotificationMessageID> notifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  std::vector<MIDIProtocolID> protocols() {
    std::lock_guard<std::mutex> lock(mutex_);
    return protocols_;
  }
  void ClearNotifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    notifications_.clear();
  }

 private:
  bool WaitUntil(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::uint32_t> words_;
  std::vector<std::thread::id> threads_;
  std::vector<MIDIProtocolID> protocols_;
  std::vector<MIDINotificationMessageID> notifications_;
};

// A new connection reaches the graph some cycles later, and JACK drops a
// cycle's events when a client is late (under sanitizers it often is), so a
// batch of messages, always played within one cycle, is sent again until
// words arrive; the first batch heard is complete.
bool SendUntilHeard(JackMidiSender& sender, int port, const std::vector<std::vector<std::uint8_t>>& batch,
                    Recorder& recorder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    sender.SendAll(port, batch);
    if (recorder.WaitForWords(1, std::chrono::milliseconds(100))) return true;
  }
  return false;
}

struct ListedSource {
  MIDIEndpointRef endpoint = 0;
  std::int32_t id = 0;
  std::string name;
};

std::vector<ListedSource> ListSources() {
  std::vector<ListedSource> sources;
  const ItemCount count = MIDIGetNumberOfSources();
  for (ItemCount i = 0; i < count; ++i) {
    ListedSource source;
    source.endpoint = MIDIGetSource(i);
    EXPECT_EQ(MIDIObjectGetIntegerProperty(source.endpoint, kMIDIPropertyUniqueID, &source.id), noErr);
    EXPECT_EQ(MIDIObjectGetStringProperty(source.endpoint, kMIDIPropertyName, &source.name), noErr);
    sources.push_back(source);
  }
  return sources;
}

const ListedSource* FindByName(const std::vector<ListedSource>& sources, const std::string& name) {
  for (const ListedSource& source : sources) {
    if (source.name == name) return &source;
  }
  return nullptr;
}

TEST(MidiWords, ChannelVoiceMessagesBecomeMidi1UmpWords) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool converts;
    std::uint32_t word;
  };
  const Case cases[] = {
      {{0x91, 60, 100}, true, 0x20913C64},  // note on, channel 2
      {{0x80, 60, 0}, true, 0x20803C00},    // note off
      {{0x9F, 61, 0}, true, 0x209F3D00},    // note on with velocity 0 stays a note on
      {{0xB0, 123, 0}, true, 0x20B07B00},   // all notes off
      {{0xC3, 5}, true, 0x20C30500},        // program change: one data byte
      {{0xE0, 0, 64}, true, 0x20E00040},    // pitch bend
      {{0x90, 60}, false, 0},               // too short
      {{0xC3, 5, 1}, false, 0},             // too long
      {{0x90, 0x80, 1}, false, 0},          // a status byte where data belongs
      {{0x3C, 100}, false, 0},              // no status byte
      {{0xF8}, false, 0},                   // system real time
      {{0xF2, 1, 2}, false, 0},             // system common
      {{}, false, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t word = 0;
    EXPECT_EQ(ChannelVoiceWordFromBytes(c.bytes.data(), c.bytes.size(), &word), c.converts)
        << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]);
    if (c.converts) {
      EXPECT_EQ(word, c.word);
    }
  }
}

TEST(MidiUniqueIds, AreTheSignedFnv1aHashOfTheFullPortName) {
  EXPECT_EQ(MidiUniqueIdForPortName(""), static_cast<std::int32_t>(0x811C9DC5u));
  EXPECT_EQ(MidiUniqueIdForPortName("a"), static_cast<std::int32_t>(0xE40C292Cu));
  EXPECT_EQ(MidiUniqueIdForPortName("foobar"), static_cast<std::int32_t>(0xBF9CF968u));
}

TEST(MidiWithoutServer, ClientCreationFailsAndNothingIsListed) {
  corvane::testing::UseServerThatIsNotRunning();
  MIDIClientRef client = 0;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(MIDIClientCreateWithBlock("Corvane Skiv", nullptr, &client), kMIDIServerStartErr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // JACK's complaints are dropped
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(client, 0u);
  EXPECT_EQ(MIDIGetNumberOfSources(), 0u);
  MIDIPortRef port = 0;
  EXPECT_EQ(MIDIInputPortCreateWithProtocol(client, "Corvane Skiv In", kMIDIProtocol_1_0, &port, nullptr),
            kMIDIInvalidClient);
}

class MidiOverJack : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(48000, &error)) << error;
  }
  void TearDown() override {
    if (client_ != 0) {
      EXPECT_EQ(MIDIClientDispose(client_), noErr);
    }
  }

  void CreateClient(const std::string& name) {
    ASSERT_EQ(MIDIClientCreateWithBlock(name, recorder_.NotifyBlock(), &client_), noErr);
    ASSERT_NE(client_, 0u);
  }
  // The client "Corvane <instrument>" with its destination "Corvane <instrument> Input".
  void CreateClientWithDestination(const std::string& instrument, MIDIEndpointRef* destination) {
    ASSERT_NO_FATAL_FAILURE(CreateClient("Corvane " + instrument));
    ASSERT_EQ(MIDIDestinationCreateWithProtocol(client_, "Corvane " + instrument + " Input", kMIDIProtocol_1_0,
                                                destination, recorder_.ReceiveBlock()),
              noErr);
  }

  ScopedJackServer server_;
  Recorder recorder_;
  MIDIClientRef client_ = 0;
};

TEST_F(MidiOverJack, SourcesKeepTheirIdAndAReRegisteredPortIsANewEndpoint) {
  JackMidiSender sender;
  ASSERT_TRUE(sender.Open("keys"));
  const int out = sender.AddPort("out");
  ASSERT_GE(out, 0);
  ASSERT_NE(jack_port_register(sender.jack(), "audio", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), nullptr);
  CreateClient("Corvane Skiv");

  std::vector<ListedSource> sources = ListSources();
  ASSERT_EQ(sources.size(), 1u);  // the audio port is no source
  const ListedSource first = sources[0];
  EXPECT_EQ(first.name, "keys:out");
  std::string displayName;
  EXPECT_EQ(MIDIObjectGetStringProperty(first.endpoint, kMIDIPropertyDisplayName, &displayName), kMIDIUnknownProperty);
  EXPECT_EQ(first.id, MidiUniqueIdForPortName("keys:out"));
  EXPECT_NE(first.endpoint, 0u);
  EXPECT_EQ(ListSources()[0].endpoint, first.endpoint);

  // JACK gives the new port the old one's UUID; the endpoint still differs
  // once the removal has been reported.
  recorder_.ClearNotifications();
  sender.RemovePort(out);
  EXPECT_EQ(MIDIGetNumberOfSources(), 0u);
  ASSERT_TRUE(recorder_.WaitForRemovalReport());
  ASSERT_GE(sender.AddPort("out"), 0);
  sources = ListSources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].id, first.id);
  EXPECT_NE(sources[0].endpoint, first.endpoint);
}

TEST_F(MidiOverJack, VirtualDestinationDeliversNotesAsUmpWordsOnTheClientsThread) {
  MIDIEndpointRef destination = 0;
  ASSERT_NO_FATAL_FAILURE(CreateClientWithDestination("Vortan", &destination));
  std::string name;
  ASSERT_EQ(MIDIObjectGetStringProperty(destination, kMIDIPropertyName, &name), noErr);
  EXPECT_EQ(name, "Corvane Vortan:Corvane Vortan Input");

  JackMidiSender sender;
  ASSERT_TRUE(sender.Open("player"));
  const int out = sender.AddPort("out");
  ASSERT_EQ(jack_connect(sender.jack(), sender.FullName(out).c_str(), name.c_str()), 0);
  ASSERT_TRUE(SendUntilHeard(sender, out,
                             {{0x91, 60, 100},
                              {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7},  // system exclusive: dropped
                              {0x81, 60, 0},
                              {0x95, 62, 0}},
                             recorder_));
  const std::vector<std::uint32_t> expected = {0x20913C64, 0x20813C00, 0x20953E00};
  if (corvane::testing::kRealTimePaceHolds) {
    ASSERT_TRUE(recorder_.WaitForWords(3)) << ::testing::PrintToString(recorder_.words());
    const std::vector<std::uint32_t> words = recorder_.words();
    EXPECT_EQ(std::vector<std::uint32_t>(words.begin(), words.begin() + 3), expected);
  } else {
    // A late client may read a cycle's events half written; only the words
    // themselves are checked.
    for (std::uint32_t word : recorder_.words()) {
      EXPECT_NE(std::find(expected.begin(), expected.end(), word), expected.end()) << word;
    }
  }
  for (MIDIProtocolID protocol : recorder_.protocols()) EXPECT_EQ(protocol, kMIDIProtocol_1_0);
  for (std::thread::id thread : recorder_.threads()) EXPECT_NE(thread, std::this_thread::get_id());

  EXPECT_EQ(MIDIEndpointDispose(destination), noErr);
  EXPECT_TRUE(Eventually([&] { return jack_port_by_name(sender.jack(), name.c_str()) == nullptr; }));
  EXPECT_EQ(MIDIEndpointDispose(destination), kMIDIUnknownEndpoint);
}

// And reports only what may leave a note held: a cut of a source it takes,
// not the cuts of foreign connections or a disconnection on request.
TEST_F(MidiOverJack, InputPortHearsOnlyTheSourcesConnectedThroughIt) {
  JackMidiSender sender;
  ASSERT_TRUE(sender.Open("rig"));
  const int chosen = sender.AddPort("chosen");
  const int other = sender.AddPort("other");
  CreateClient("Corvane AXO7");
  MIDIPortRef port = 0;
  ASSERT_EQ(
      MIDIInputPortCreateWithProtocol(client_, "Corvane AXO7 In", kMIDIProtocol_1_0, &port, recorder_.ReceiveBlock()),
      noErr);
  const std::string ours = "Corvane AXO7:Corvane AXO7 In";
  const std::vector<ListedSource> sources = ListSources();
  const ListedSource* chosenSource = FindByName(sources, "rig:chosen");
  ASSERT_NE(chosenSource, nullptr);
  ASSERT_TRUE(recorder_.WaitForNotification(kMIDIMsgObjectAdded));  // our own port
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  recorder_.ClearNotifications();

  auto chosenConnected = [&] { return jack_port_connected_to(sender.port(chosen), ours.c_str()); };
  ASSERT_EQ(MIDIPortConnectSource(port, chosenSource->endpoint), noErr);
  EXPECT_TRUE(Eventually(chosenConnected));
  EXPECT_EQ(MIDIPortConnectSource(port, chosenSource->endpoint), noErr);  // already connected
  EXPECT_TRUE(recorder_.OnlyNotification(kMIDIMsgObjectAdded));

  // A connection made by someone else is cut, and neither is news.
  ASSERT_EQ(jack_connect(sender.jack(), sender.FullName(other).c_str(), ours.c_str()), 0);
  ASSERT_TRUE(sender.WaitForCycles(3));  // what the test reads of the graph is current
  EXPECT_TRUE(Eventually([&] { return !jack_port_connected_to(sender.port(other), ours.c_str()); }));
  EXPECT_TRUE(jack_port_connected_to(sender.port(chosen), ours.c_str()));
  ASSERT_TRUE(sender.WaitForCycles(4));
  EXPECT_TRUE(recorder_.NothingFor(std::chrono::milliseconds(400)));

  sender.SendAll(other, {{0x90, 40, 1}});
  ASSERT_TRUE(SendUntilHeard(sender, chosen, {{0x90, 64, 90}}, recorder_));
  for (std::uint32_t word : recorder_.words()) EXPECT_EQ(word, 0x2090405Au);

  // Someone else cuts the source we take: its notes may be left held.
  ASSERT_EQ(jack_disconnect(sender.jack(), sender.FullName(chosen).c_str(), ours.c_str()), 0);
  EXPECT_TRUE(recorder_.OnlyNotification(kMIDIMsgSetupChanged));
  ASSERT_EQ(MIDIPortConnectSource(port, chosenSource->endpoint), noErr);
  EXPECT_TRUE(recorder_.OnlyNotification(kMIDIMsgObjectAdded));

  EXPECT_EQ(MIDIPortDisconnectSource(port, chosenSource->endpoint), noErr);
  EXPECT_TRUE(Eventually([&] { return !chosenConnected(); }));
  EXPECT_EQ(MIDIPortDisconnectSource(port, chosenSource->endpoint), noErr);  // not connected
  EXPECT_TRUE(recorder_.NothingFor(std::chrono::milliseconds(400)));         // asked for, no cut

  // A source that went away cannot be connected, and disconnecting it succeeds.
  sender.RemovePort(chosen);
  EXPECT_EQ(MIDIPortConnectSource(port, chosenSource->endpoint), kMIDIObjectNotFound);
  EXPECT_EQ(MIDIPortDisconnectSource(port, chosenSource->endpoint), noErr);
  EXPECT_EQ(MIDIPortConnectSource(port, 0xFFFFFF), kMIDIUnknownEndpoint);
  EXPECT_EQ(MIDIPortConnectSource(0xFFFFFF, chosenSource->endpoint), kMIDIInvalidPort);
  EXPECT_EQ(MIDIPortDispose(port), noErr);
}

TEST_F(MidiOverJack, NewPortsAndConnectionsAreAddedAndWhatGoesAwayIsAChange) {
  MIDIEndpointRef destination = 0;
  ASSERT_NO_FATAL_FAILURE(CreateClientWithDestination("Skiv", &destination));
  ASSERT_TRUE(recorder_.WaitForNotification(kMIDIMsgObjectAdded));  // our own port
  JackMidiSender sender;
  ASSERT_TRUE(sender.Open("gear"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  recorder_.ClearNotifications();

  ASSERT_NE(jack_port_register(sender.jack(), "audio", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0), nullptr);
  EXPECT_TRUE(recorder_.NothingFor(std::chrono::milliseconds(400)));

  const int out = sender.AddPort("out");
  EXPECT_TRUE(recorder_.OnlyNotification(kMIDIMsgObjectAdded));
  // A sender connects just before it plays: news, not a change.
  const std::string ours = "Corvane Skiv:Corvane Skiv Input";
  ASSERT_EQ(jack_connect(sender.jack(), sender.FullName(out).c_str(), ours.c_str()), 0);
  EXPECT_TRUE(recorder_.OnlyNotification(kMIDIMsgObjectAdded));
  ASSERT_EQ(jack_disconnect(sender.jack(), sender.FullName(out).c_str(), ours.c_str()), 0);
  EXPECT_TRUE(recorder_.OnlyNotification(kMIDIMsgSetupChanged));
  ASSERT_EQ(jack_port_rename(sender.jack(), sender.port(out), "gear:renamed"), 0);
  EXPECT_TRUE(recorder_.OnlyNotification(kMIDIMsgSetupChanged));

  sender.RemovePort(out);
  EXPECT_TRUE(recorder_.WaitForRemovalReport());
}

// A server that goes away, heard through both of libjack's shutdown
// callbacks (JACK 2) or through the plain one alone (PipeWire's JACK layer).
class MidiServerGoneTest : public MidiOverJack, public ::testing::WithParamInterface<bool> {};

TEST_P(MidiServerGoneTest, AServerThatGoesAwayRemovesEverySource) {
  corvane::testing::ScopedPlainShutdownOnly plainOnly(GetParam());
  JackMidiSender sender;
  ASSERT_TRUE(sender.Open("box"));
  ASSERT_GE(sender.AddPort("out"), 0);
  ASSERT_NO_FATAL_FAILURE(CreateClient("Corvane Skiv"));
  ASSERT_EQ(MIDIGetNumberOfSources(), 1u);
  recorder_.ClearNotifications();

  server_.Kill();
  ASSERT_TRUE(recorder_.WaitForRemovalReport());
  EXPECT_EQ(MIDIGetNumberOfSources(), 0u);
  MIDIPortRef port = 0;
  EXPECT_EQ(MIDIInputPortCreateWithProtocol(client_, "Corvane Skiv In", kMIDIProtocol_1_0, &port, nullptr),
            kMIDIServerStartErr);
}

INSTANTIATE_TEST_SUITE_P(ShutdownCallbacks, MidiServerGoneTest, ::testing::Bool(),
                         corvane::testing::ShutdownCallbacksCase);

}  // namespace
}  // namespace corvane::midi
