#pragma once

// Objects that every replayed node makes and drops (array descriptions
// and the shared_ptr blocks of descriptions and buffers) are kept by the
// thread that drops them and handed out again, instead of going to the
// allocator each time: its per-thread caches keep a few blocks of a size,
// and a step's nodes outrun them. Each thread keeps a bounded number and
// frees them when it ends; what it gives back after that is freed at once.

#include <cstddef>
#include <new>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MLX_SPARES_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MLX_SPARES_ASAN 1
#endif

namespace mlx::core::detail {

// Kind names the objects kept and says how one is freed: static void free(void*).
template <typename Kind>
class Spares {
 public:
  // A kept object, or nullptr.
  static void* take() {
    List* l = list();
    if (l == nullptr || l->items.empty()) {
      return nullptr;
    }
    void* p = l->items.back();
    l->items.pop_back();
    return p;
  }

  // Keeps p, or frees it when this thread keeps enough or has ended.
  static void give(void* p) {
    List* l = list();
    if (l != nullptr && l->items.size() < kKept) {
      l->items.push_back(p);
      return;
    }
    Kind::free(p);
  }

 private:
  static constexpr size_t kKept = 1024;

  struct List {
    std::vector<void*> items;
    List() { items.reserve(kKept); }
    ~List() {
      ended = true;
      for (void* p : items) {
        Kind::free(p);
      }
    }
  };

  static List* list() {
#ifdef MLX_SPARES_ASAN
    return nullptr;  // every object freed, so the sanitizer sees a read of a dropped one
#endif
    if (ended) {
      return nullptr;
    }
    static thread_local List l;
    return &l;
  }

  static inline thread_local bool ended = false;
};

template <size_t Size>
struct RawBlocks {
  static void free(void* p) { ::operator delete(p); }
};

// Takes single objects from the calling thread's spare blocks of their
// size: for the blocks that shared_ptr allocates.
template <typename T>
struct SpareAllocator {
  using value_type = T;

  SpareAllocator() = default;
  template <typename U>
  SpareAllocator(const SpareAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n == 1) {
      if (void* p = Spares<RawBlocks<sizeof(T)>>::take()) {
        return static_cast<T*>(p);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, size_t n) {
    if (n == 1) {
      Spares<RawBlocks<sizeof(T)>>::give(p);
    } else {
      ::operator delete(p);
    }
  }

  template <typename U>
  bool operator==(const SpareAllocator<U>&) const {
    return true;
  }
};

}  // namespace mlx::core::detail
