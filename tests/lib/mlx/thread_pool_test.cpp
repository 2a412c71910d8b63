// lib/mlx's worker threads: every task runs once, calls from tasks and
// from several threads at once complete, prefetch requests never fault,
// and the pool joins its parked workers when it goes.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lib/mlx/src/cpu/thread_pool.h"

using mlx::core::ThreadPool;

// Fewer tasks than threads, one each, and more.
TEST(ThreadPool, RunsEveryTaskExactlyOnceCallAfterCall) {
  ThreadPool pool(4);
  for (size_t count : {2, 3, 4, 5, 997}) {
    std::vector<std::atomic<int>> runs(count);
    for (int call = 0; call < 200; ++call) {
      pool.run(runs.size(), [&](size_t i) { runs[i].fetch_add(1); });
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      ASSERT_EQ(runs[i].load(), 200) << "task " << i << " of " << count;
    }
  }
}

TEST(ThreadPool, TasksThatCallThePoolRunTheirTasksThemselves) {
  ThreadPool pool(4);
  std::atomic<int> inner{0};
  pool.run(16, [&](size_t) { pool.run(8, [&](size_t) { inner.fetch_add(1); }); });
  EXPECT_EQ(inner.load(), 16 * 8);
}

TEST(ThreadPool, CallersOnSeveralThreadsAllComplete) {
  ThreadPool pool(4);
  std::vector<std::thread> callers;
  std::vector<long> sums(4, 0);
  for (size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      for (int call = 0; call < 100; ++call) {
        std::vector<long> parts(64, 0);
        pool.run(parts.size(), [&](size_t i) { parts[i] = static_cast<long>(i); });
        for (long p : parts) sums[c] += p;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (long s : sums) EXPECT_EQ(s, 100L * (63 * 64 / 2));
}

TEST(ThreadPool, JoinsWorkersThatParkedOrNeverWorked) {
  { ThreadPool idle(3); }
  ThreadPool pool(3);
  std::atomic<int> runs{0};
  pool.run(6, [&](size_t) { runs.fetch_add(1); });
  for (size_t count : {6, 3}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // long past the workers' spin: they park
    pool.run(count, [&](size_t) { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 15);
}

TEST(ThreadPool, PrefetchRequestsNeverFaultAndCallsStillComplete) {
  ThreadPool pool(3);
  // Memory that is gone by the time a worker gets to it, and a span far
  // longer than a call leaves time for.
  const size_t page = 4096;
  void* unmapped = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unmapped, MAP_FAILED);
  munmap(unmapped, page);
  std::vector<char> large(size_t{64} << 20);
  std::atomic<int> runs{0};
  for (int call = 0; call < 200; ++call) {
    pool.prefetch(1, {{unmapped, page}, {large.data(), large.size()}, {}});
    pool.prefetch(2, {{large.data(), large.size()}, {}, {}});
    pool.prefetch(0, {{unmapped, page}, {}, {}});  // the caller's own: not asked for
    pool.prefetch(3, {{unmapped, page}, {}, {}});  // no such worker
    pool.run(call % 2 == 0 ? 3 : 7, [&](size_t) { runs.fetch_add(1); });
  }
  EXPECT_EQ(runs.load(), 100 * 3 + 100 * 7);
}
