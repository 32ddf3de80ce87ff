#pragma once
// A monotonic time source for threads that wait on a schedule (keep-alives, delayed rescans):
// the current instant and a sleep that a stop request ends early. Tests install a clock they move
// by hand.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace common {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() = 0;
  // Sleeps until `deadline`; false when `stop` was requested first.
  virtual bool sleep_until(Instant deadline, std::stop_token stop) = 0;
};

class SteadyClock final : public Clock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  bool sleep_until(Instant deadline, std::stop_token stop) override {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace common
