#include "thread_pool.h"

#include <sched.h>

#include <chrono>
#include <system_error>

namespace mlx::core {

namespace {

// Set on the workers, and on a caller while it works on its own call: a
// nested call then runs inline instead of waiting for itself.
thread_local bool in_pool_task = false;

// How long a worker stays awake for the next call before it parks: a
// model step calls the kernels back to back with short element-wise work
// between them, and waking a parked thread costs more than that work; but
// spinning longer takes cores from the step's own single-threaded work
// and from everything else when the machine is busy.
constexpr auto kSpinTime = std::chrono::microseconds(50);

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

ThreadPool::ThreadPool(size_t threads) {
  workers_.reserve(threads > 0 ? threads - 1 : 0);
  for (size_t i = 1; i < threads; ++i) {
    try {
      workers_.emplace_back([this] { worker_loop(); });
    } catch (const std::system_error&) {
      break;  // fewer workers: every call still completes on those there are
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

// Each thread reports its tasks done once, when there are none left.
void ThreadPool::Job::work() {
  size_t finished = 0;
  for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count; ++finished) {
    fn(context, i);
  }
  if (finished > 0) {
    done.fetch_add(finished, std::memory_order_release);
  }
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
  Job job{fn, context, count};
  job_.store(&job);
  bool wake;
  {
    std::lock_guard<std::mutex> lock(park_mutex_);
    generation_.fetch_add(1);
    wake = parked_ > 0;
  }
  if (wake) {
    park_cv_.notify_all();
  }
  in_pool_task = true;
  job.work();
  in_pool_task = false;
  Backoff backoff;
  while (job.done.load(std::memory_order_acquire) < count) {
    backoff.pause();
  }
  // The job lives on this stack: wait until no worker can still read it.
  job_.store(nullptr);
  while (busy_.load() != 0) {
    backoff.pause();
  }
}

// The spin counts from the end of the last call: a worker that ran out of
// tasks early keeps watching while the others finish theirs, or it would
// park just before the next call and that call would wait to wake it.
void ThreadPool::wait_for_generation(uint64_t seen) {
  auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  Backoff backoff;
  for (unsigned i = 1;; ++i) {
    if (generation_.load(std::memory_order_acquire) != seen) {
      return;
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

void ThreadPool::worker_loop() {
  in_pool_task = true;
  uint64_t seen = 0;
  for (;;) {
    wait_for_generation(seen);
    seen = generation_.load(std::memory_order_acquire);
    if (stop_.load()) {
      return;
    }
    busy_.fetch_add(1);
    if (Job* job = job_.load()) {
      job->work();
    }
    busy_.fetch_sub(1);
  }
}

}  // namespace mlx::core
