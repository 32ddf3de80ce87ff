#pragma once
// Waiting in tests for what the code under test does on threads of its own: the condition is asked
// again every couple of milliseconds until it holds or the time given runs out.

#include <chrono>
#include <thread>

#include "support/hang_guard.h"

namespace test_support {

// Whether `condition` holds within `within` (asked once more at the end), asked every `pause`.
// Pass a shorter `within` only where the condition is expected not to hold, so a slow machine can
// only make that wait pass.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds within = kHangGuard,
                std::chrono::milliseconds pause = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(pause);
  }
  return true;
}

}  // namespace test_support
