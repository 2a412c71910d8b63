/*
 * Tests SampleRingBuffer as a one-producer, one-consumer sample queue. A write is accepted whole
 * or not at all, measured against a capacity that set_capacity can change and that is clamped to
 * the fixed storage. A read copies up to a caller-given limit, zero-fills the rest of the output
 * and consumes only what it copied. Other checks cover the cache-line layout of the position
 * counters, counters running past the storage size, and ordering across two threads.
 */
#include "engine/sample_ring_buffer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace {

using ilvarort::core::SampleRingBuffer;

constexpr std::uint64_t kFrame = 1920;

// Sample i holds first + i, so a ramp that starts at a stream position makes every sample carry
// its own position.
std::vector<float> Ramp(std::uint64_t n, float first) {
  std::vector<float> samples(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    samples[i] = first + static_cast<float>(i);
  }
  return samples;
}

// The ring is 32 KiB of storage; keep it off the test's stack.
std::unique_ptr<SampleRingBuffer> MakeRing(std::uint64_t capacity) {
  auto ring = std::make_unique<SampleRingBuffer>();
  ring->set_capacity(capacity);
  return ring;
}

// write_pos sits on a 64-byte boundary and read_pos exactly 64 bytes later, so the producer's and
// consumer's counters never share a cache line.
TEST(SampleRingBuffer, PositionsLiveOnSeparateCacheLines) {
  const std::size_t write = offsetof(SampleRingBuffer, write_pos);
  const std::size_t read = offsetof(SampleRingBuffer, read_pos);
  EXPECT_EQ(write % 64, 0u);
  EXPECT_EQ(read, write + 64);
  EXPECT_EQ(alignof(SampleRingBuffer), 64u);
}

TEST(SampleRingBuffer, WriteSucceedsExactlyWhenFreeSpaceSuffices) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t fill;
    std::uint64_t n;
    bool accepted;
  };
  const Case cases[] = {
      {2048, 0, 2048, true},    {2048, 0, 2049, false},    {2048, 128, 1920, true}, {2048, 129, 1920, false},
      {8192, 6272, 1920, true}, {8192, 6273, 1920, false}, {20000, 8192, 1, false},  // clamped to the storage
      {1000, 0, 1920, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " fill " << c.fill << " n " << c.n);
    // The ring starts at 8192 so the fill always fits, and the capacity changes only afterwards,
    // so the fill may exceed it. For example, capacity 2048 with a fill of 128 leaves exactly 1920
    // free.
    auto ring = MakeRing(8192);
    ASSERT_TRUE(ring->write(Ramp(c.fill, 0.0f).data(), c.fill));
    ring->set_capacity(c.capacity);
    EXPECT_EQ(ring->write(Ramp(c.n, 0.0f).data(), c.n), c.accepted);
    EXPECT_EQ(ring->available(), c.fill + (c.accepted ? c.n : 0));
  }
}

TEST(SampleRingBuffer, LoweringCapacityBelowFillDiscardsNothing) {
  auto ring = MakeRing(8192);
  ASSERT_TRUE(ring->write(Ramp(5760, 0.0f).data(), 5760));
  // While the fill is above capacity, free_space reads 0 rather than a negative or wrapped value.
  ring->set_capacity(2048);
  EXPECT_EQ(ring->free_space(), 0u);
  EXPECT_EQ(ring->available(), 5760u);
  std::vector<float> out(5760);
  EXPECT_TRUE(ring->read_up_to(out.data(), out.size(), 5760));
  EXPECT_EQ(out, Ramp(5760, 0.0f));
  EXPECT_EQ(ring->free_space(), 2048u);
}

TEST(SampleRingBuffer, FramesWrapAroundTheEndOfStorage) {
  auto ring = MakeRing(8192);
  std::vector<float> out(kFrame);
  float next = 0.0f;
  // Five frames move the write position past 8192, so the fifth wraps.
  for (int frame = 0; frame < 9; ++frame) {
    // Each frame is written and then read straight back, so the ring never holds more than one
    // frame while its positions advance.
    ASSERT_TRUE(ring->write(Ramp(kFrame, next).data(), kFrame)) << frame;
    ASSERT_TRUE(ring->read_up_to(out.data(), kFrame, kFrame)) << frame;
    EXPECT_EQ(out, Ramp(kFrame, next)) << frame;
    next += kFrame;
  }
  // write_pos counts every sample ever written and is never reduced modulo the storage: 9 × 1920 =
  // 17280.
  EXPECT_EQ(ring->write_pos.load(), 9 * kFrame);
  // Slot 0 last held position 16384.
  EXPECT_EQ(ring->storage[0], 16384.0f);
}

TEST(SampleRingBuffer, ShortReadsZeroFillAndConsumeOnlyWhatTheyCopy) {
  auto ring = MakeRing(2048);
  ASSERT_TRUE(ring->write(Ramp(100, 1.0f).data(), 100));

  std::vector<float> out(64, 9.0f);
  // A limit of 0 copies nothing. All 64 outputs are zeroed, the call returns false and nothing is
  // consumed.
  EXPECT_FALSE(ring->read_up_to(out.data(), out.size(), 0));
  EXPECT_EQ(out, std::vector<float>(64, 0.0f));
  EXPECT_EQ(ring->available(), 100u);

  out.assign(64, 9.0f);
  EXPECT_FALSE(ring->read_up_to(out.data(), out.size(), 10));
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 10), Ramp(10, 1.0f));
  EXPECT_EQ(std::vector<float>(out.begin() + 10, out.end()), std::vector<float>(54, 0.0f));

  std::vector<float> rest(128, 9.0f);
  // Only 90 samples remain, so values 11 to 100 are copied and the call still reports a short
  // read, even though the limit is 1000.
  EXPECT_FALSE(ring->read_up_to(rest.data(), rest.size(), 1000));
  EXPECT_EQ(std::vector<float>(rest.begin(), rest.begin() + 90), Ramp(90, 11.0f));
  EXPECT_EQ(rest[90], 0.0f);
  EXPECT_EQ(ring->available(), 0u);
  // A request for zero samples counts as complete.
  EXPECT_TRUE(ring->read_up_to(rest.data(), 0, 0));
}

// One producer writing whole frames, one consumer reading uneven blocks: the
// consumer sees every sample once and in order.
TEST(SampleRingBuffer, ProducerAndConsumerThreadsPassEverySampleInOrder) {
  // Capacity 4096 holds only two 1920-sample frames, so the producer often has to wait for the
  // consumer.
  auto ring = MakeRing(4096);
  constexpr std::uint64_t kFrames = 400;
  std::thread producer([&] {
    float next = 0.0f;
    for (std::uint64_t frame = 0; frame < kFrames; ++frame) {
      const std::vector<float> samples = Ramp(kFrame, next);
      // Writes are all or nothing, so the producer retries until the whole frame fits.
      while (!ring->write(samples.data(), kFrame)) {
        std::this_thread::yield();
      }
      next += kFrame;
    }
  });
  std::vector<float> block(700);
  std::uint64_t seen = 0;
  bool in_order = true;
  while (seen < kFrames * kFrame) {
    // Block sizes vary between 1 and 700 so that reads cut across frame boundaries: seen 0 asks
    // for 1 sample, seen 1 asks for 8.
    const std::uint64_t want = 1 + (seen * 7) % block.size();
    // Reading available once caps this read, so got is known exactly even if the producer
    // publishes more in the meantime.
    const std::uint64_t limit = ring->available();
    ring->read_up_to(block.data(), want, limit);
    const std::uint64_t got = std::min(want, limit);
    for (std::uint64_t i = 0; i < got; ++i) {
      // Exact float comparison works because every position, up to 400 × 1920 = 768000, is below
      // 2^24.
      in_order = in_order && block[i] == static_cast<float>(seen + i);
    }
    seen += got;
    if (got == 0) {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring->available(), 0u);
}

}  // namespace
