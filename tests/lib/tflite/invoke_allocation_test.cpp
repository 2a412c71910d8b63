// Running a graph of fixed shapes allocates nothing: every tensor and work
// buffer is made when the tensors are allocated.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "tests/lib/tflite/test_support.h"

namespace {

// Counts each call to the replaced operator new below; memory from direct malloc calls is not
// counted.
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t size, std::size_t alignment) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // Rounds the size up to a multiple of the alignment, treating 0 as 1, as aligned_alloc needs;
  // for example, size 10 at alignment 64 becomes 64.
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + alignment - 1) / alignment * alignment;
  // Alignments no stricter than max_align_t are served by plain malloc.
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(rounded) : std::aligned_alloc(alignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Replacing the global new operators sends every C++ allocation in the test binary through the
// counter.
void* operator new(std::size_t size) { return Allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size) { return Allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return Allocate(size, static_cast<std::size_t>(a)); }
// Every delete uses free, which releases memory from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace corvane::tflite::testing {
namespace {

TEST(Invoke, AllocatesNothingForGraphsOfFixedShape) {
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ReferenceDir() + "/samples")) {
    const std::string name = entry.path().filename().string();
    // Sample files whose names start with bad_ are skipped.
    if (name.rfind("bad_", 0) == 0) continue;
    SCOPED_TRACE(name);
    ScopedModel m;
    Load(entry.path().string(), &m);
    ASSERT_NE(m.interpreter, nullptr);
    const long at_start = g_allocations.load();
    ASSERT_EQ(TfLiteInterpreterAllocateTensors(m.interpreter), kTfLiteOk);
    // A positive count at allocation shows that the replaced operators are in use; otherwise the
    // zero checks below would prove nothing.
    EXPECT_GT(g_allocations.load() - at_start, 0) << "allocations are not being counted";
    // Both of two runs are checked, so neither the first Invoke nor a repeated one may allocate.
    for (int run = 0; run < 2; ++run) {
      const long before = g_allocations.load();
      ASSERT_EQ(TfLiteInterpreterInvoke(m.interpreter), kTfLiteOk);
      EXPECT_EQ(g_allocations.load() - before, 0) << "run " << run;
    }
    ++checked;
  }
  // 28 samples are expected to be checked, so adding or removing a sample file changes this count.
  EXPECT_EQ(checked, 28);
}

}  // namespace
}  // namespace corvane::tflite::testing
