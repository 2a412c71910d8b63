// A single-producer single-consumer queue of short MIDI messages: JACK's
// process thread pushes, the client's receive thread pops. No lock, no
// allocation after construction; a full queue drops the new event.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::midi {

struct RawMidiEvent {
  std::uint32_t frameTime = 0;
  std::uint8_t slot = 0;  // the client's port slot the event arrived on
  std::uint8_t size = 0;
  std::uint8_t bytes[3] = {};
};

class RawMidiEventQueue {
 public:
  static constexpr std::size_t kCapacity = 4096;  // a power of two

  bool Push(const RawMidiEvent& event) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kCapacity) return false;
    events_[tail & (kCapacity - 1)] = event;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  bool Pop(RawMidiEvent* event) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return false;
    *event = events_[head & (kCapacity - 1)];
    head_.store(head + 1, std::memory_order_release);
    return true;
  }

 private:
  std::array<RawMidiEvent, kCapacity> events_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace corvane::midi
