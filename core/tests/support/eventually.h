#pragma once
// Waiting in tests for what the code under test does on threads of its own: the condition is asked
// again every couple of milliseconds until it holds or the time given runs out.

#include <chrono>
#include <thread>

namespace test_support {

// Whether `condition` holds within `within` (asked once more at the end).
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace test_support
