// Replaces the global operator new of the test program that links it; kept in
// its own file so the compiler never pairs the malloc and free across inlining.
#include "tests/engine/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_counting = false;
thread_local long t_count = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (t_counting) ++t_count;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace ilvarort::core::testing {

ScopedAllocationCount::ScopedAllocationCount() {
  t_count = 0;
  t_counting = true;
}

ScopedAllocationCount::~ScopedAllocationCount() { t_counting = false; }

long ScopedAllocationCount::count() const { return t_count; }

}  // namespace ilvarort::core::testing
