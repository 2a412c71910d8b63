#include "cpu/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace mlx::core {

namespace {

// Set on the workers, and on a caller while it works on its own call: a
// nested call then runs inline instead of waiting for itself.
thread_local bool in_pool_task = false;

// How long a worker stays awake for the next call before it parks: a
// model step calls the kernels back to back with element-wise work, and
// in a sampling step sorts and draws, between them; waking the parked
// workers costs the caller more than most of those gaps, and far more on
// a busy machine. The spin yields the core at every turn after its first
// microseconds, and a worker still parks early in the wait between frames.
constexpr auto kSpinTime = std::chrono::microseconds(300);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins a few microseconds, then offers the core at every turn: on a busy
// machine the thread waited for, or one holding a task, may need it.
class Backoff {
 public:
  void pause() {
    if (++spins_ < 256) {
      cpu_relax();
    } else {
      std::this_thread::yield();
    }
  }

 private:
  unsigned spins_ = 0;
};

size_t usable_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) {
      return static_cast<size_t>(n);
    }
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

ThreadPool& ThreadPool::shared() {
  static ThreadPool pool(usable_cores());
  return pool;
}

ThreadPool::ThreadPool(size_t threads) : seats_(threads > 0 ? threads : 1) {
  workers_.reserve(seats_.size() - 1);
  for (size_t i = 1; i < seats_.size(); ++i) {
    try {
      workers_.emplace_back([this, i] { worker_loop(i); });
    } catch (const std::system_error&) {
      break;  // fewer workers: the caller takes the first tasks of the missing ones
    }
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(park_mutex_);
    stop_.store(true);
    generation_.fetch_add(1);
  }
  park_cv_.notify_all();
  for (auto& t : workers_) {
    t.join();
  }
}

// The tasks of `job` thread `seat` runs: its first task unless the
// caller took it, then tasks past the first ones.
size_t ThreadPool::work(Job& job, size_t seat) {
  size_t finished = 0;
  if (seat < job.count && seats_[seat].claimed.exchange(job.generation) != job.generation) {
    job.fn(job.context, seat);
    ++finished;
  }
  if (job.count > seats_.size()) {
    for (size_t i; (i = job.next.fetch_add(1, std::memory_order_relaxed)) < job.count; ++finished) {
      job.fn(job.context, i);
    }
  }
  return finished;
}

void ThreadPool::run_tasks(size_t count, TaskFn fn, const void* context) {
  if (count == 0) {
    return;
  }
  if (count == 1 || workers_.empty() || in_pool_task) {
    for (size_t i = 0; i < count; ++i) {
      fn(context, i);
    }
    return;
  }
  std::lock_guard<std::mutex> turn(run_mutex_);
  const uint64_t generation = generation_.load(std::memory_order_relaxed) + 1;
  Job job{fn, context, count, generation};
  job.next.store(seats_.size(), std::memory_order_relaxed);
  job_.store(&job);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(park_mutex_);
    generation_.store(generation);
    wake = parked_ > 0;
  }
  if (wake) {
    park_cv_.notify_all();
  }
  in_pool_task = true;
  size_t finished = work(job, 0);
  // First tasks no worker came for yet: parked, or away on a busy machine.
  for (size_t s = 1; s < seats_.size() && s < count; ++s) {
    Seat& seat = seats_[s];
    if (seat.claimed.load(std::memory_order_relaxed) != generation && seat.claimed.exchange(generation) != generation) {
      fn(context, s);
      ++finished;
    }
  }
  in_pool_task = false;
  Backoff backoff;
  for (;;) {
    size_t done = finished;
    for (size_t s = 1; s < seats_.size(); ++s) {
      if (seats_[s].left.load(std::memory_order_acquire) == generation) {
        done += seats_[s].finished.load(std::memory_order_relaxed);
      }
    }
    if (done >= count) {
      break;
    }
    backoff.pause();
  }
  // The job lives on this stack: wait until no worker can still read it. A
  // worker that looked for a job after this store finds none.
  job_.store(nullptr);
  for (size_t s = 1; s < seats_.size(); ++s) {
    Seat& seat = seats_[s];
    while (seat.left.load(std::memory_order_acquire) != seat.entered.load()) {
      backoff.pause();
    }
  }
}

void ThreadPool::prefetch(size_t index, const Span (&spans)[kPrefetchSpans]) {
  if (index == 0 || index >= seats_.size()) {
    return;
  }
  Seat& seat = seats_[index];
  for (size_t i = 0; i < kPrefetchSpans; ++i) {
    seat.prefetch_begin[i].store(static_cast<const char*>(spans[i].begin), std::memory_order_relaxed);
    seat.prefetch_bytes[i].store(spans[i].bytes, std::memory_order_relaxed);
  }
  seat.request.fetch_add(1, std::memory_order_release);
}

// A few lines at a time, between looks for a call or a newer request.
void ThreadPool::run_prefetch(const Seat& seat, uint64_t request, uint64_t seen) const {
  constexpr size_t kLine = 64, kLinesBetweenLooks = 16;
  for (size_t i = 0; i < kPrefetchSpans; ++i) {
    const char* begin = seat.prefetch_begin[i].load(std::memory_order_relaxed);
    const size_t bytes = seat.prefetch_bytes[i].load(std::memory_order_relaxed);
    for (size_t at = 0; at < bytes; at += kLine * kLinesBetweenLooks) {
      if (generation_.load(std::memory_order_relaxed) != seen ||
          seat.request.load(std::memory_order_relaxed) != request) {
        return;
      }
      const size_t end = std::min(bytes, at + kLine * kLinesBetweenLooks);
      for (size_t line = at; line < end; line += kLine) {
        __builtin_prefetch(begin + line, 0, 2);
      }
    }
  }
}

// The spin counts from the end of the last call: a worker that ran out of
// tasks early keeps watching while the others finish theirs, or it would
// park just before the next call and that call would wait to wake it.
void ThreadPool::wait_for_generation(uint64_t seen, Seat& seat, uint64_t& requests_seen) {
  auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  Backoff backoff;
  for (unsigned i = 1;; ++i) {
    if (generation_.load(std::memory_order_acquire) != seen) {
      return;
    }
    if (uint64_t request = seat.request.load(std::memory_order_acquire); request != requests_seen) {
      // A call is coming: the spin counts again from here.
      requests_seen = request;
      run_prefetch(seat, request, seen);
      deadline = std::chrono::steady_clock::now() + kSpinTime;
      continue;
    }
    if (i % 64 == 0) {
      auto now = std::chrono::steady_clock::now();
      if (job_.load(std::memory_order_relaxed) != nullptr) {
        deadline = now + kSpinTime;
      } else if (now > deadline) {
        break;
      }
    }
    backoff.pause();
  }
  std::unique_lock<std::mutex> lock(park_mutex_);
  ++parked_;
  park_cv_.wait(lock, [&] { return generation_.load() != seen; });
  --parked_;
}

void ThreadPool::worker_loop(size_t s) {
  in_pool_task = true;
  Seat& seat = seats_[s];
  uint64_t seen = 0, requests_seen = 0;
  for (;;) {
    wait_for_generation(seen, seat, requests_seen);
    seen = generation_.load(std::memory_order_acquire);
    if (stop_.load()) {
      return;
    }
    seat.entered.store(seen);
    size_t finished = 0;
    if (Job* job = job_.load(); job != nullptr && job->generation == seen) {
      finished = work(*job, s);
    }
    seat.finished.store(finished, std::memory_order_relaxed);
    seat.left.store(seen, std::memory_order_release);
  }
}

}  // namespace mlx::core
