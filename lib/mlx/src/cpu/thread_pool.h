#pragma once

// lib/mlx's own worker threads for the matrix-product kernels. The workers
// are started once and park between calls; a call hands out task indices
// to them and to the calling thread and returns when every task is done.
// Between calls a worker can be asked to prefetch memory for the next one.
// Callers on several threads take turns; a task that itself calls run()
// runs the inner tasks on its own thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace mlx::core {

class ThreadPool {
 public:
  // The process's pool, started on first use and joined at exit.
  static ThreadPool& shared();

  explicit ThreadPool(size_t threads);  // threads counts the caller
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Threads that work on a call, the caller included.
  size_t threads() const { return workers_.size() + 1; }

  // Calls task(i) for every i in [0, count); tasks must not throw.
  // Task i runs on thread i (the caller is 0) unless that thread is late.
  template <typename F>
  void run(size_t count, const F& task) {
    run_tasks(
        count, [](const void* f, size_t i) noexcept { (*static_cast<const F*>(f))(i); }, &task);
  }

  // Bytes a worker brings into its caches while it waits.
  struct Span {
    const void* begin = nullptr;
    size_t bytes = 0;
  };
  static constexpr size_t kPrefetchSpans = 3;

  // Asks the worker of thread `index` (1 to threads() - 1) to bring these
  // spans into its caches while it waits for the next call, which stops
  // it, as does a new request. Prefetching never faults: the spans may be
  // gone by the time it runs.
  void prefetch(size_t index, const Span (&spans)[kPrefetchSpans]);

 private:
  using TaskFn = void (*)(const void* context, size_t index) noexcept;

  // A call's tasks: thread t (the caller is 0) first takes task t through
  // its own seat, then tasks past the first round from `next`; each thread
  // reports in its seat. On counters all threads share, each thread waits
  // its turn for the line: microseconds a call where cores are far apart.
  struct Job {
    TaskFn fn;
    const void* context;
    size_t count;
    uint64_t generation;
    alignas(64) std::atomic<size_t> next{0};
  };

  // One thread's state, on lines of its own; the caller's is the first.
  struct alignas(64) Seat {
    std::atomic<uint64_t> claimed{0};  // generation whose first task is taken
    std::atomic<uint64_t> entered{0};  // generation the worker last looked for a job in
    std::atomic<uint64_t> left{0};     // generation the worker is done with
    std::atomic<size_t> finished{0};   // tasks it ran in `left`
    // What to prefetch, `request` counting the requests.
    std::atomic<uint64_t> request{0};
    std::atomic<const char*> prefetch_begin[kPrefetchSpans]{};
    std::atomic<size_t> prefetch_bytes[kPrefetchSpans]{};
  };

  void run_tasks(size_t count, TaskFn fn, const void* context);
  void worker_loop(size_t seat);
  void wait_for_generation(uint64_t seen, Seat& seat, uint64_t& requests_seen);
  void run_prefetch(const Seat& seat, uint64_t request, uint64_t seen) const;
  size_t work(Job& job, size_t seat);

  std::vector<std::thread> workers_;
  std::vector<Seat> seats_;  // workers_ + 1, the caller's first
  std::mutex run_mutex_;     // one call at a time

  std::atomic<Job*> job_{nullptr};
  std::atomic<uint64_t> generation_{0};
  std::atomic<bool> stop_{false};

  std::mutex park_mutex_;
  std::condition_variable park_cv_;
  size_t parked_ = 0;
};

}  // namespace mlx::core
