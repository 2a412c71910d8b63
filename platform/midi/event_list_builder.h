// Builds one event list of one-word packets in a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/midi/midi.h"

namespace corvane::midi {

class EventListBuilder {
 public:
  static constexpr std::size_t kMaxPackets = 256;

  EventListBuilder() : storage_(kHeaderWords + kMaxPackets * kPacketWords + 64, 0) { Clear(); }

  void Clear() {
    count_ = 0;
    const std::uint32_t header[kHeaderWords] = {static_cast<std::uint32_t>(kMIDIProtocol_1_0), 0};
    std::memcpy(storage_.data(), header, sizeof(header));
  }
  bool Empty() const { return count_ == 0; }
  bool Full() const { return count_ == kMaxPackets; }

  void Add(std::uint64_t timeStamp, std::uint32_t word) {
    std::uint32_t* packet = storage_.data() + kHeaderWords + count_ * kPacketWords;
    std::memcpy(packet, &timeStamp, sizeof(timeStamp));
    packet[2] = 1;
    packet[3] = word;
    ++count_;
    storage_[1] = static_cast<std::uint32_t>(count_);
  }

  const MIDIEventList* List() const { return reinterpret_cast<const MIDIEventList*>(storage_.data()); }

 private:
  static constexpr std::size_t kHeaderWords = 2;  // protocol, packet count
  static constexpr std::size_t kPacketWords = 4;  // 64-bit time stamp, word count, one word

  std::vector<std::uint32_t> storage_;
  std::size_t count_ = 0;
};

}  // namespace corvane::midi
