#pragma once
// The events an extension sends of its own accord (its page messages and notifications) draw on a
// budget of its own: bytes and events per second, with a burst of one second's worth. Past it an
// event is dropped, and the first drop of the run is logged. Every client takes every event, so an
// extension sending faster than a client reads would otherwise cost that client its connection
// however well it reads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "events/event.h"

namespace plugin::extension::api {

inline constexpr size_t kEventBytesPerSecond = size_t{1} << 20;
inline constexpr size_t kEventsPerSecond = 1000;

class EventBudget {
 public:
  EventBudget(std::string extension_id, std::shared_ptr<events::EventEmitter> emitter,
              std::shared_ptr<::common::Clock> clock = std::make_shared<::common::SteadyClock>());

  // Sends the event when the budget has room for it; drops it otherwise.
  void emit(std::string_view event, const nlohmann::json& payload);

 private:
  bool take(size_t bytes);

  std::string extension_id_;
  std::shared_ptr<events::EventEmitter> emitter_;
  std::shared_ptr<::common::Clock> clock_;
  std::mutex mutex_;
  double bytes_ = static_cast<double>(kEventBytesPerSecond);  // left now
  double events_ = static_cast<double>(kEventsPerSecond);
  ::common::Clock::Instant refilled_;
  bool dropped_ = false;
};

}  // namespace plugin::extension::api
