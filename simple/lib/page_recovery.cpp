#include "lib/page_recovery.h"

namespace tevra::page_recovery {

Step ReloadBudget::on_ended(Clock::time_point now) {
  if (given_up_) return Step::GiveUp;
  while (!recent_.empty() && now - recent_.front() >= limits_.window) recent_.pop_front();
  if (static_cast<int>(recent_.size()) >= limits_.max_reloads) {
    given_up_ = true;
    return Step::GiveUp;
  }
  recent_.push_back(now);
  return Step::Reload;
}

}  // namespace tevra::page_recovery
