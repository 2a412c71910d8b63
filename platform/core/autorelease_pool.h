// Linux has no autorelease pools; the scope stays so that the code keeps
// its shape around main, each request and each generated frame.
#pragma once

class ScopedAutoreleasePool {
 public:
  ScopedAutoreleasePool() = default;
  ScopedAutoreleasePool(const ScopedAutoreleasePool&) = delete;
  ScopedAutoreleasePool& operator=(const ScopedAutoreleasePool&) = delete;
};
