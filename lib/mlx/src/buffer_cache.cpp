#include "buffer_cache.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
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
      auto it = free_.find(capacity);
      if (it != free_.end() && !it->second.empty()) {
        void* p = it->second.back();
        it->second.pop_back();
        bytes_ -= capacity;
        unpoison(p, capacity);
        return p;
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
      free_[capacity].push_back(p);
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
    for (auto& [capacity, blocks] : free_) {
      for (void* p : blocks) {
        unpoison(p, capacity);
        dropped.push_back(p);
      }
      blocks.clear();
    }
    bytes_ = 0;
  }

  static void free_all(const std::vector<void*>& blocks) {
    for (void* p : blocks) {
      std::free(p);
    }
  }

  std::mutex mutex_;
  std::unordered_map<size_t, std::vector<void*>> free_;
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
