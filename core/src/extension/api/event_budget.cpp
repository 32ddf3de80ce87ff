#include "extension/api/event_budget.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"
#include "extension/api/api.h"
#include "logger/log.h"

namespace plugin::extension::api {

EventBudget::EventBudget(std::string extension_id, std::shared_ptr<events::EventEmitter> emitter,
                         std::shared_ptr<::common::Clock> clock)
    : extension_id_(std::move(extension_id)),
      emitter_(std::move(emitter)),
      clock_(std::move(clock)),
      refilled_(clock_->now()) {}

bool EventBudget::take(size_t bytes) {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  if (seconds > 0) {
    refilled_ = now;
    bytes_ = std::min(bytes_ + seconds * kEventBytesPerSecond, static_cast<double>(kEventBytesPerSecond));
    events_ = std::min(events_ + seconds * kEventsPerSecond, static_cast<double>(kEventsPerSecond));
  }
  // An event larger than a whole second's bytes goes out when the budget is full, and leaves it in
  // debt for as long as it would have taken.
  const bool room = events_ >= 1 && (bytes_ >= static_cast<double>(bytes) || bytes_ >= kEventBytesPerSecond);
  if (room) {
    events_ -= 1;
    bytes_ -= static_cast<double>(bytes);
    return true;
  }
  if (!dropped_) {
    dropped_ = true;
    logger::warn(kApiLogTarget,
                 fmt::format("[extensions] [{}] Events past the extension's budget are dropped", extension_id_),
                 {{"bytes_per_second", kEventBytesPerSecond}, {"events_per_second", kEventsPerSecond}});
  }
  return false;
}

void EventBudget::emit(std::string_view event, const nlohmann::json& payload) {
  std::string text = common::json::dump_compact(payload);
  if (take(text.size() + event.size())) emitter_->emit_encoded(event, std::move(text));
}

}  // namespace plugin::extension::api
