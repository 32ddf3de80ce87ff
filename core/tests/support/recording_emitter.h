#pragma once
// An event emitter that keeps what it is given, for tests that check the events a service sends.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event.h"
#include "support/hang_guard.h"

namespace test_support {

class RecordingEmitter : public events::EventEmitter {
 public:
  using Event = std::pair<std::string, nlohmann::json>;

  void emit(std::string_view event, nlohmann::json payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    }
    changed_.notify_all();
  }
  // Keeps the text of a payload handed over already written, then records it as any other.
  void emit_encoded(std::string_view event, std::string payload_json) override {
    {
      std::lock_guard lock(mutex_);
      encoded_.push_back(payload_json);
    }
    emit(event, nlohmann::json::parse(payload_json));
  }
  // The texts of the payloads handed over written since the last take of them.
  std::vector<std::string> take_encoded() {
    std::lock_guard lock(mutex_);
    return std::exchange(encoded_, {});
  }
  // The events since the last take.
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Waits until at least `count` events are held (at most `limit`), then takes them all.
  std::vector<Event> wait_take(size_t count, std::chrono::milliseconds limit = kHangGuard) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    return std::exchange(events_, {});
  }
  // Each event as "<name> <compact JSON payload>".
  static std::vector<std::string> lines(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& [name, payload] : events) out.push_back(name + " " + payload.dump());
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::string> encoded_;
};

}  // namespace test_support
