// What the accept loop and the dispatcher call of the live session: its
// upkeep once per loop turn and its idempotent stop. The live session takes
// this place once it exists; an empty hook does nothing.
#pragma once

#include <functional>

struct SessionHooks {
  std::function<void()> tick;
  std::function<void()> stop;

  void Tick() const {
    if (tick) tick();
  }
  void Stop() const {
    if (stop) stop();
  }
};
