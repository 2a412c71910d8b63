#pragma once

namespace ilvarort::core::testing {

// Counts the global operator new calls this thread makes while it lives.
class ScopedAllocationCount {
 public:
  ScopedAllocationCount();
  ~ScopedAllocationCount();
  ScopedAllocationCount(const ScopedAllocationCount&) = delete;
  ScopedAllocationCount& operator=(const ScopedAllocationCount&) = delete;
  long count() const;
};

}  // namespace ilvarort::core::testing
