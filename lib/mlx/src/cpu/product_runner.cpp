#include "cpu/product_runner.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <variant>
#include <vector>

#include <unistd.h>

#include "cpu/kernel_table.h"
#include "cpu/thread_pool.h"

namespace mlx::core {

namespace {

size_t element_size(kernels::ElementType t) { return t == kernels::ElementType::float32 ? 4 : 2; }

size_t round_up(size_t v, size_t step) { return (v + step - 1) / step * step; }

// Columns per task: a task must be worth handing to another thread, and
// there are a few tasks per thread, so that threads slowed by other work
// on the machine leave theirs to the others.
size_t columns_per_task(size_t columns, size_t batch, size_t cost_per_column, size_t threads, size_t step) {
  constexpr size_t kLeastTaskCost = size_t{48} << 10;  // about the bytes of weights read
  constexpr size_t kTasksPerThread = 4;
  size_t per = (columns * batch + threads * kTasksPerThread - 1) / (threads * kTasksPerThread);
  per = std::max(per, kLeastTaskCost / std::max<size_t>(cost_per_column, 1));
  return std::min(round_up(std::max<size_t>(per, 1), step), round_up(columns, step));
}

template <typename Kernel>
void split_columns(size_t columns, size_t batch, size_t cost_per_column, size_t step, const Kernel& kernel) {
  if (columns == 0 || batch == 0) {
    return;
  }
  ThreadPool& pool = ThreadPool::shared();
  size_t per = columns_per_task(columns, batch, cost_per_column, pool.threads(), step);
  size_t tasks_per_batch = (columns + per - 1) / per;
  pool.run(batch * tasks_per_batch, [&](size_t i) {
    size_t b = i / tasks_per_batch, n0 = (i % tasks_per_batch) * per;
    kernel(b, n0, std::min(n0 + per, columns));
  });
}

// Runs live on the caller's stack: threads past this many only take from others.
constexpr size_t kMostRuns = 64;

struct RunLayout {
  size_t blocks, tasks, runs;
};

RunLayout run_layout(size_t columns, size_t step, size_t threads) {
  const size_t blocks = (columns + step - 1) / step;
  const size_t tasks = std::min(threads, blocks);
  return {blocks, tasks, std::min(tasks, kMostRuns)};
}

// Run i's blocks [blocks * i / runs, blocks * (i + 1) / runs).
size_t run_front(const RunLayout& l, size_t i) { return l.blocks * i / l.runs; }

// The columns of one product as split_into_runs hands them out:
// kernel(context, n0, n1, ahead_end, rows_asked) computes those of one
// block (see KernelSet::quantized).
struct ColumnPart {
  size_t columns, step;
  void (*kernel)(const void* context, size_t n0, size_t n1, size_t ahead_end, bool rows_asked);
  const void* context;
};

// Where block b of a part starts, or the part's end.
size_t column_at(const ColumnPart& part, size_t block) { return std::min(block * part.step, part.columns); }

// Products that share one hand-out to the pool.
constexpr size_t kMostParts = ScopedProductGroup::kMostProducts;

// Splits the blocks of each part's columns into one run of neighbouring
// blocks per thread, each taken from its front by one thread: the
// processor streams a run's rows ahead on its own, which it cannot across
// blocks handed out to all threads in turn (a block read that way takes
// about twice as long). A thread does its run of every part in turn, then
// takes blocks from the back of the others', so that threads slowed by
// other work on the machine leave theirs to the rest, and a part of fewer
// blocks than threads still keeps every thread busy.
void split_into_runs(const ColumnPart* parts, size_t part_count) {
  // A run's blocks [front, back), in one word so that its owner and the
  // others take them without a lock; column counts are 32-bit in MLX.
  struct alignas(64) Run {
    std::atomic<uint64_t> span;
  };
  ThreadPool& pool = ThreadPool::shared();
  Run run[kMostParts][kMostRuns];
  size_t runs[kMostParts], tasks = 0;
  for (size_t p = 0; p < part_count; ++p) {
    const RunLayout layout = run_layout(parts[p].columns, parts[p].step, pool.threads());
    runs[p] = layout.runs;
    tasks = std::max(tasks, layout.tasks);
    for (size_t i = 0; i < layout.runs; ++i) {
      uint64_t front = run_front(layout, i), back = run_front(layout, i + 1);
      run[p][i].span.store(front << 32 | back, std::memory_order_relaxed);
    }
  }
  if (tasks == 0) {
    return;
  }
  // Takes a block from the front or the back of r, and the back of r as it
  // was then.
  auto take = [](Run& r, bool from_front, size_t& block, size_t& back_then) {
    uint64_t span = r.span.load(std::memory_order_relaxed);
    for (;;) {
      uint64_t front = span >> 32, back = span & 0xFFFFFFFFu;
      if (front >= back) return false;
      uint64_t taken = from_front ? (front + 1) << 32 | back : front << 32 | (back - 1);
      if (r.span.compare_exchange_weak(span, taken, std::memory_order_relaxed)) {
        block = from_front ? front : back - 1;
        back_then = back;
        return true;
      }
    }
  };
  pool.run(tasks, [&](size_t i) {
    size_t block, back;
    for (size_t p = 0; p < part_count; ++p) {
      const ColumnPart& part = parts[p];
      bool asked = false;  // whether the block before asked for this one
      while (i < runs[p] && take(run[p][i], true, block, back)) {
        part.kernel(part.context, column_at(part, block), column_at(part, block + 1), column_at(part, back), asked);
        asked = back > block + 1;
      }
    }
    for (size_t p = 0; p < part_count; ++p) {
      const ColumnPart& part = parts[p];
      for (size_t j = 1; j <= runs[p]; ++j) {
        while (take(run[p][(i + j) % runs[p]], false, block, back)) {
          const size_t end = column_at(part, block + 1);
          part.kernel(part.context, column_at(part, block), end, end, false);
        }
      }
    }
  });
}

// Half the second-level cache: what a worker takes in ahead and still
// finds there, beside what it reads meanwhile.
size_t prefetch_budget() {
  static const size_t budget = [] {
    long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return l2 > 0 ? static_cast<size_t>(l2) / 2 : size_t{256} << 10;
  }();
  return budget;
}

// Run i of split_into_runs goes to thread i first: each worker is asked
// for the front of its run, the rows it reads first, of every part.
void prefetch_runs(const WeightRows* parts, size_t part_count, size_t columns, size_t step) {
  ThreadPool& pool = ThreadPool::shared();
  const RunLayout layout = run_layout(columns, step, pool.threads());
  size_t bytes_per_row = 0;
  for (size_t j = 0; j < part_count; ++j) bytes_per_row += parts[j].row_bytes;
  const size_t most_rows = bytes_per_row == 0 ? 0 : std::max<size_t>(1, prefetch_budget() / bytes_per_row);
  for (size_t i = 1; i < layout.runs; ++i) {
    const size_t first = std::min(run_front(layout, i) * step, columns);
    const size_t end = std::min({run_front(layout, i + 1) * step, columns, first + most_rows});
    ThreadPool::Span spans[ThreadPool::kPrefetchSpans];
    for (size_t j = 0; j < part_count && j < ThreadPool::kPrefetchSpans; ++j) {
      spans[j] = {static_cast<const char*>(parts[j].data) + first * parts[j].row_bytes,
                  (end - first) * parts[j].row_bytes};
    }
    pool.prefetch(i, spans);
  }
}

// Attention's products over a short cache, a batch of small products, cost
// less on the calling thread than handing them to the pool and waiting for
// it. Over a cache of a few hundred frames they take the calling thread
// about four times as long as the pool.
constexpr size_t kInlineMultiplyAdds = size_t{1} << 17;

bool runs_inline(const kernels::DenseProduct& p) {
  return p.batch > 1 && p.batch * p.m * p.n * p.k <= kInlineMultiplyAdds;
}

// A product and the kernels it runs on, as split_into_runs calls them.
struct DenseCall {
  const kernels::KernelSet* set;
  kernels::DenseProduct p;
  static void block(const void* context, size_t n0, size_t n1, size_t, bool) {
    const auto* c = static_cast<const DenseCall*>(context);
    c->set->dense(c->p, 0, n0, n1);
  }
};

struct QuantizedCall {
  const kernels::KernelSet* set;
  kernels::QuantizedProduct p;
  static void block(const void* context, size_t n0, size_t n1, size_t ahead_end, bool rows_asked) {
    const auto* c = static_cast<const QuantizedCall*>(context);
    c->set->quantized(c->p, n0, n1, ahead_end, rows_asked);
  }
};

ColumnPart column_part(const DenseCall& c) { return {c.p.n, kernels::kDenseColumnStep, &DenseCall::block, &c}; }
ColumnPart column_part(const QuantizedCall& c) {
  return {c.p.n, c.set->quantized_column_step, &QuantizedCall::block, &c};
}

// Rows of x a product may have to wait in a group: more are worth a
// hand-out of their own, and their copy would not be small.
constexpr size_t kMostGroupedRows = 8;

}  // namespace

// What an open group has recorded: the products, each with its rows of x,
// in memory of the group's (rows_of_next_product) or copied there. Kept
// per thread, so that a step's groups take no memory once warm.
struct ScopedProductGroup::Recorded {
  size_t count = 0;
  std::variant<DenseCall, QuantizedCall> calls[kMostParts];
  std::vector<float> x[kMostParts];
};

namespace {

thread_local ScopedProductGroup* open_group = nullptr;

}  // namespace

ScopedProductGroup::ScopedProductGroup() : outer_(open_group), exceptions_(std::uncaught_exceptions()) {
  thread_local Recorded recorded;
  recorded_ = &recorded;
  if (outer_ != nullptr) {
    outer_->run();  // the groups share the record: the outer one's products first
  }
  open_group = this;
}

ScopedProductGroup::~ScopedProductGroup() {
  if (std::uncaught_exceptions() == exceptions_) {
    run();
  }
  recorded_->count = 0;  // left out while unwinding: their outputs are dropped with it
  open_group = outer_;
}

template <typename Call>
bool ScopedProductGroup::record(const Call& call) {
  Recorded& r = *recorded_;
  if (call.p.m > kMostGroupedRows) {
    return false;
  }
  if (r.count == kMostParts) {
    run();
  }
  const size_t i = r.count++;
  if (call.p.x != r.x[i].data()) {
    r.x[i].assign(call.p.x, call.p.x + call.p.m * call.p.k);
  }
  Call& kept = r.calls[i].template emplace<Call>(call);
  kept.p.x = r.x[i].data();
  return true;
}

void ScopedProductGroup::run() {
  Recorded& r = *recorded_;
  ColumnPart parts[kMostParts];
  for (size_t i = 0; i < r.count; ++i) {
    parts[i] = std::visit([](const auto& call) { return column_part(call); }, r.calls[i]);
  }
  split_into_runs(parts, r.count);
  r.count = 0;
}

float* rows_of_next_product(size_t count) {
  thread_local std::vector<float> alone;
  std::vector<float>* rows = &alone;
  if (open_group != nullptr) {
    ScopedProductGroup::Recorded& r = *open_group->recorded_;
    if (r.count == kMostParts) {
      open_group->run();
    }
    rows = &r.x[r.count];
  }
  if (rows->size() < count) {
    rows->resize(count);
  }
  return rows->data();
}

void run_product(const kernels::DenseProduct& p) {
  if (p.m == 0) {
    return;
  }
  const kernels::KernelSet& set = *kernel_table().products;
  if (runs_inline(p)) {
    for (size_t b = 0; b < p.batch; ++b) {
      set.dense(p, b, 0, p.n);
    }
    return;
  }
  if (p.batch == 1) {
    const DenseCall call{&set, p};
    if (open_group == nullptr || !open_group->record(call)) {
      const ColumnPart part = column_part(call);
      split_into_runs(&part, 1);
    }
    return;
  }
  size_t cost = (p.k + 1) * element_size(p.type) * (1 + p.m / 8);
  split_columns(p.n, p.batch, cost, kernels::kDenseColumnStep,
                [&](size_t b, size_t n0, size_t n1) { set.dense(p, b, n0, n1); });
}

void run_product(const kernels::QuantizedProduct& p) {
  if (p.m == 0) {
    return;
  }
  const QuantizedCall call{kernel_table().products, p};
  if (open_group == nullptr || !open_group->record(call)) {
    const ColumnPart part = column_part(call);
    split_into_runs(&part, 1);
  }
}

void prefetch_dense_rows(const WeightRows& w, size_t n) {
  const WeightRows parts[] = {w};
  prefetch_runs(parts, 1, n, kernels::kDenseColumnStep);
}

void prefetch_quantized_rows(const WeightRows& w, const WeightRows& scales, const WeightRows& biases, size_t n) {
  const WeightRows parts[] = {w, scales, biases};
  prefetch_runs(parts, 3, n, kernel_table().products->quantized_column_step);
}

}  // namespace mlx::core
