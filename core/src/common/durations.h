#pragma once
// Counts of milliseconds that come from outside Core (a plugin's sleep, its time-outs) become
// durations only through here: clamped first, so no conversion to the clock's nanoseconds or
// addition to its current instant can overflow, however large the count.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace common {

// The longest wait Core honours: far beyond any real wait (a hundred years), and far from the
// steady clock's range (about 292 years of nanoseconds from its epoch).
inline constexpr std::chrono::milliseconds kLongestWait{100LL * 365 * 24 * 3600 * 1000};

// `ms` milliseconds, at most the longest wait.
constexpr std::chrono::milliseconds clamp_wait_ms(uint64_t ms) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, static_cast<uint64_t>(kLongestWait.count()))));
}

// A duration clamped to [0, the longest wait].
constexpr std::chrono::milliseconds clamp_wait(std::chrono::milliseconds duration) {
  return std::clamp(duration, std::chrono::milliseconds::zero(), kLongestWait);
}

}  // namespace common
