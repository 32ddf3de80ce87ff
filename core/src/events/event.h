#pragma once
// The one-operation interface through which any subsystem pushes an event to the clients.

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
};

}  // namespace events
