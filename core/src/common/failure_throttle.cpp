#include "common/failure_throttle.h"

#include <utility>

namespace common {

FailureThrottle::FailureThrottle(Clock::duration interval, size_t max_causes, std::function<Clock::time_point()> now)
    : interval_(interval), max_causes_(max_causes), now_(std::move(now)) {}

std::optional<uint64_t> FailureThrottle::admit(std::string_view cause) {
  const auto time = now_ ? now_() : Clock::now();
  cause = cause.substr(0, kCauseKeyBytes);
  auto it = causes_.find(cause);
  if (it == causes_.end()) {
    // Past the bound, new causes share the entry of the empty text.
    std::string key = causes_.size() < max_causes_ ? std::string(cause) : std::string();
    auto [added, first] = causes_.try_emplace(std::move(key), Cause{time, 0});
    if (first) return uint64_t{0};
    it = added;
  }
  auto& entry = it->second;
  ++entry.repeats;
  if (time - entry.reported < interval_) return std::nullopt;
  entry.reported = time;
  return std::exchange(entry.repeats, 0);
}

}  // namespace common
