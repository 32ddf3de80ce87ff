#pragma once
// The one-operation interface through which any subsystem pushes an event to the clients.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace events {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Never blocks and never fails; with no client listening the event is dropped.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
  // The same for a payload already written as compact JSON with sorted keys, for hot paths that
  // would otherwise build a large JSON value only to have it written out again.
  virtual void emit_encoded(std::string_view event, std::string payload_json) {
    emit(event, nlohmann::json::parse(payload_json));
  }

  // Appends the payload, compact JSON with sorted keys, to the text it is given.
  using PayloadWriter = std::function<void(std::string& out)>;
  // The same for a payload that `write` puts down only when someone receives the event, written
  // once, in place: for large events sent many times a second, such as a device's frames. It may
  // reach clients up to a frame period later, with the other frames of that period. `size_hint`:
  // about how many bytes it writes, so the text is made large enough at once.
  virtual void emit_written(std::string_view event, size_t size_hint, const PayloadWriter& write) {
    std::string payload;
    payload.reserve(size_hint);
    write(payload);
    emit_encoded(event, std::move(payload));
  }
};

}  // namespace events
