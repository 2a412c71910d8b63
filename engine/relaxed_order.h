// The engine's settings, statuses and counters are single words read once
// per use, ordered with nothing else: relaxed order.
#pragma once

#include <atomic>

namespace ilvarort::core::detail {

inline constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

}  // namespace ilvarort::core::detail
