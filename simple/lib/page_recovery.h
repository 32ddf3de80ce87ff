#pragma once
// How often the window's page is loaded again after its web process ended: a few times in a row,
// then the shell stops trying and shows a notice of its own.

#include <chrono>
#include <optional>

namespace tevra::page_recovery {

using Clock = std::chrono::steady_clock;

struct Limits {
  int max_reloads = 3;
  // A page that ran this long since its last reload earns its full budget back.
  std::chrono::seconds settle{60};
};

enum class Step { Reload, GiveUp };

class ReloadBudget {
 public:
  explicit ReloadBudget(Limits limits = {}) : limits_(limits) {}

  // The page's web process ended at `now`: load it again while reloads are left, else give up.
  // Once given up, every later call gives up as well.
  Step on_ended(Clock::time_point now);

  // Reloads spent since the page last settled (the attempt a reload is).
  int reloads() const { return reloads_; }
  int max_reloads() const { return limits_.max_reloads; }

 private:
  Limits limits_;
  int reloads_ = 0;
  bool given_up_ = false;
  std::optional<Clock::time_point> last_reload_;
};

}  // namespace tevra::page_recovery
