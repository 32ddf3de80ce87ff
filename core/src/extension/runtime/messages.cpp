#include "extension/runtime/messages.h"

#include <algorithm>

#include "common/durations.h"

namespace plugin::extension::runtime {

void RunSignal::raise() {
  std::lock_guard lock(mutex_);
  raised_.store(true, std::memory_order_relaxed);
  changed_.notify_all();
}

void RunSignal::begin_grace(Clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  grace_until_ = deadline;
  changed_.notify_all();
}

bool RunSignal::ending_locked(Clock::time_point now) const {
  if (!raised_.load(std::memory_order_relaxed)) return false;
  return !grace_until_ || now >= *grace_until_;
}

bool RunSignal::ending() const {
  if (!raised()) return false;
  std::lock_guard lock(mutex_);
  return ending_locked(Clock::now());
}

bool RunSignal::sleep_for(std::chrono::milliseconds duration) const {
  // Clamped while still in milliseconds: a longer one would overflow the clock's nanoseconds.
  auto end = Clock::now() + ::common::clamp_wait(duration);
  std::unique_lock lock(mutex_);
  for (;;) {
    auto now = Clock::now();
    if (ending_locked(now)) return false;
    if (now >= end) return true;
    auto until = end;
    if (raised_.load(std::memory_order_relaxed) && grace_until_) until = std::min(until, *grace_until_);
    changed_.wait_until(lock, until);
  }
}

RunSignal::RunSignal(std::shared_ptr<const ::common::PluginRef> plugin)
    : ThreadEnd(plugin ? std::optional(::common::PluginCall{std::move(plugin), "loading", Clock::now()})
                       : std::nullopt) {}

bool RunSignal::claim_release() {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  release_claimed_ = true;
  return true;
}

void RunSignal::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

bool RunSignal::wait_finished(Clock::time_point reach, Clock::duration margin) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_until(lock, reach, [this] { return finished_ || grace_until_.has_value(); })) return false;
  if (finished_) return true;
  return changed_.wait_until(lock, *grace_until_ + margin, [this] { return finished_; });
}

bool RunSignal::abandon() {
  std::lock_guard lock(mutex_);
  if (release_claimed_ || finished_) return false;
  abandoned_ = true;
  return true;
}

bool RunSignal::abandoned() const {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

bool RunSignal::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

}  // namespace plugin::extension::runtime
