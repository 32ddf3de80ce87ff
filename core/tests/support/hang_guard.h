#pragma once
// How long a test waits for something that is bound to come before it calls the wait a hang.
// Tests never bound how fast the code is: the guard only turns a fault that would hang the suite
// into a failure, so it is far beyond what a machine ten times slower than a busy one needs, and
// it costs time only when something hangs.

#include <chrono>

namespace test_support {

inline constexpr std::chrono::seconds kHangGuard{60};

}  // namespace test_support
