#include "core/buffer_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MLX_BUFFER_CACHE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MLX_BUFFER_CACHE_ASAN 1
#endif
#ifdef MLX_BUFFER_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace mlx::core::detail {

namespace {

// Kept blocks never pass this many bytes: a decoding step's activations
// and cache copies are a few megabytes, while weights are allocated once.
constexpr size_t kCacheLimit = size_t{256} << 20;

// Sizes round up to a multiple of 64 bytes up to 1 KiB and to a quarter
// of their power of two above, so a block is at most a quarter larger
// than asked and the classes stay few.
size_t class_size(size_t nbytes) {
  size_t n = std::max<size_t>(nbytes, 1);
  if (n > SIZE_MAX / 4) {
    throw std::bad_alloc();
  }
  if (n <= 1024) {
    return (n + 63) / 64 * 64;
  }
  size_t quarter = std::bit_floor(n - 1) / 4;
  return (n + quarter - 1) / quarter * quarter;
}

// Where a size class's blocks are listed: the sixteen classes up to 1 KiB,
// then four for each power of two.
size_t class_index(size_t capacity) {
  if (capacity <= 1024) {
    return capacity / 64 - 1;
  }
  size_t below = std::bit_floor(capacity - 1);
  return 16 + 4 * static_cast<size_t>(std::countr_zero(below) - 10) + capacity / (below / 4) - 5;
}

size_t class_capacity(size_t index) {
  if (index < 16) {
    return (index + 1) * 64;
  }
  size_t quarter = (size_t{1024} << ((index - 16) / 4)) / 4;
  return quarter * (5 + (index - 16) % 4);
}

constexpr size_t kClasses = 16 + 4 * 19;  // up to kCacheLimit

// A block's bytes are off limits to the sanitizer while the cache holds it,
// so a read through a stale pointer is still caught.
void poison(void* p, size_t n) {
#ifdef MLX_BUFFER_CACHE_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void unpoison(void* p, size_t n) {
#ifdef MLX_BUFFER_CACHE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

class BufferCache {
 public:
  void* acquire(size_t capacity) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (capacity <= kCacheLimit) {
        std::vector<void*>& blocks = free_[class_index(capacity)];
        if (!blocks.empty()) {
          void* p = blocks.back();
          blocks.pop_back();
          bytes_ -= capacity;
          unpoison(p, capacity);
          return p;
        }
      }
      ++misses_;
    }
    void* p = std::aligned_alloc(64, capacity);
    if (p == nullptr) {
      clear();
      p = std::aligned_alloc(64, capacity);
    }
    if (p == nullptr) {
      throw std::bad_alloc();
    }
    return p;
  }

  void release(void* p, size_t capacity) {
    if (capacity > kCacheLimit) {
      std::free(p);
      return;
    }
    std::vector<void*> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (bytes_ + capacity > kCacheLimit) {
        take_all(dropped);
      }
      free_[class_index(capacity)].push_back(p);
      bytes_ += capacity;
      poison(p, capacity);
    }
    free_all(dropped);
  }

  void clear() {
    std::vector<void*> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      take_all(dropped);
    }
    free_all(dropped);
  }

  size_t bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }

  size_t misses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return misses_;
  }

 private:
  // Empties the free lists into dropped, unpoisoned for free(); the
  // lists keep their capacity, so refilling them allocates nothing.
  void take_all(std::vector<void*>& dropped) {
    for (size_t i = 0; i < free_.size(); ++i) {
      for (void* p : free_[i]) {
        unpoison(p, class_capacity(i));
        dropped.push_back(p);
      }
      free_[i].clear();
    }
    bytes_ = 0;
  }

  static void free_all(const std::vector<void*>& blocks) {
    for (void* p : blocks) {
      std::free(p);
    }
  }

  std::mutex mutex_;
  std::array<std::vector<void*>, kClasses> free_;
  size_t bytes_ = 0;
  size_t misses_ = 0;
};

// Never destroyed: arrays held by other static objects give their blocks
// back during exit, after a static cache would be gone.
BufferCache& cache() {
  static BufferCache* c = new BufferCache;
  return *c;
}

}  // namespace

void* acquire_block(size_t nbytes, size_t* capacity) {
  *capacity = class_size(nbytes);
  return cache().acquire(*capacity);
}

void release_block(void* block, size_t capacity) { cache().release(block, capacity); }

void clear_buffer_cache() { cache().clear(); }

size_t buffer_cache_bytes() { return cache().bytes(); }

size_t buffer_cache_misses() { return cache().misses(); }

}  // namespace mlx::core::detail
