#pragma once
// How often the window's page is loaded again after its web process ended: a few times within a
// minute, then the shell stops trying and shows a notice of its own.

#include <chrono>
#include <deque>

namespace tevra::page_recovery {

using Clock = std::chrono::steady_clock;

struct Limits {
  int max_reloads = 3;
  // Reloads older than this no longer count against the budget.
  std::chrono::seconds window{60};
};

enum class Step { Reload, GiveUp };

class ReloadBudget {
 public:
  explicit ReloadBudget(Limits limits = {}) : limits_(limits) {}

  // The page's web process ended at `now`: load it again unless `max_reloads` reloads were made
  // within the `window` before `now`; then give up. Once given up, every later call gives up too.
  Step on_ended(Clock::time_point now);

  // Reloads made within the window up to the last call (the attempt a reload is).
  int reloads() const { return static_cast<int>(recent_.size()); }
  int max_reloads() const { return limits_.max_reloads; }

 private:
  Limits limits_;
  bool given_up_ = false;
  // Times of the reloads still within the window, oldest first.
  std::deque<Clock::time_point> recent_;
};

}  // namespace tevra::page_recovery
