#pragma once
// A clock that moves only when the test moves it. Sleepers wake when the time reaches their
// deadline or when they are asked to stop; the test can wait until a given number of threads are
// asleep, so it knows every thread has done what the current time allows.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

#include "common/clock.h"
#include "support/hang_guard.h"

namespace test_support {

class ManualClock final : public common::Clock {
 public:
  ManualClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

  Instant now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  bool sleep_until(Instant deadline, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    auto slot = deadlines_.insert(deadline);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return now_ >= deadline; });
    deadlines_.erase(slot);
    changed_.notify_all();
    return !stop.stop_requested();
  }

  void advance(std::chrono::steady_clock::duration step) {
    std::lock_guard lock(mutex_);
    now_ += step;
    changed_.notify_all();
  }

  // Waits until `count` threads sleep towards a deadline still ahead; false after `limit` of real
  // time (a hang guard only).
  bool wait_for_sleepers(size_t count, std::chrono::seconds limit = kHangGuard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      size_t asleep = 0;
      for (auto deadline : deadlines_) asleep += deadline > now_ ? 1 : 0;
      return asleep == count;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  Instant now_;
  std::multiset<Instant> deadlines_;
};

}  // namespace test_support
