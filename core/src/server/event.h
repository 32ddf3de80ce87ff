#pragma once
// The one-operation interface through which any subsystem pushes an event to the clients.

#include <string_view>

#include <nlohmann/json.hpp>

namespace server {

class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Never blocks and never fails; with no client listening the event is dropped.
  virtual void emit(std::string_view event, nlohmann::json payload) = 0;
};

}  // namespace server
