/*
 * Combines a scatter or slice-update value with the one already in place by the chosen reduction,
 * comparing and computing in compute_t<T> and casting back; bool sums and products become or and
 * and.
 */
#pragma once

// How scatters and slice updates combine an update with the value in place.

#include "core/dispatch.h"
#include "core/primitives.h"

namespace mlx::core {

template <typename T>
T apply_update(UpdateReduce r, T current, T update) {
  using C = compute_t<T>;
  switch (r) {
    // Only a strictly greater update wins, so ties keep the current value.
    case UpdateReduce::Max: return C(update) > C(current) ? update : current;
    case UpdateReduce::Min: return C(update) < C(current) ? update : current;
    case UpdateReduce::Sum:
      if constexpr (std::is_same_v<T, bool>) {
        return current || update;
      } else {
        return static_cast<T>(C(current) + C(update));
      }
    case UpdateReduce::Prod:
      if constexpr (std::is_same_v<T, bool>) {
        return current && update;
      } else {
        return static_cast<T>(C(current) * C(update));
      }
    case UpdateReduce::None: return update;
  }
  // Any r outside the listed cases falls through to the plain update.
  return update;
}

}  // namespace mlx::core
