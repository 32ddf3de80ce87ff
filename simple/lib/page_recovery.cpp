#include "lib/page_recovery.h"

namespace tevra::page_recovery {

Step ReloadBudget::on_ended(Clock::time_point now) {
  if (given_up_) return Step::GiveUp;
  if (last_reload_ && now - *last_reload_ >= limits_.settle) reloads_ = 0;
  if (reloads_ >= limits_.max_reloads) {
    given_up_ = true;
    return Step::GiveUp;
  }
  ++reloads_;
  last_reload_ = now;
  return Step::Reload;
}

}  // namespace tevra::page_recovery
