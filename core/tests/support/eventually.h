#pragma once
// Waiting on a condition that another thread makes true, with a bound instead of a bare sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `done` until it holds or `limit` has passed; whether it held.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
