#pragma once
// The time source of the frame runners: the current monotonic instant, sleeping until a deadline
// and giving up the processor. Tests install a clock they move by hand.

#include <chrono>
#include <thread>

namespace manager::runner {

class RunnerClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~RunnerClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_until(Instant deadline) = 0;
  virtual void yield() = 0;
};

class SteadyRunnerClock final : public RunnerClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_until(Instant deadline) override { std::this_thread::sleep_until(deadline); }
  void yield() override { std::this_thread::yield(); }
};

}  // namespace manager::runner
