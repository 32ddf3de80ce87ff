#pragma once
// What the extension API reads of the machine: the system state (running programs, focused
// window) and the host inventory. Both are services of their own; the API sees them only through
// these interfaces, and an absent one counts as unavailable.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace plugin::extension::api {

class SystemStateSource {
 public:
  virtual ~SystemStateSource() = default;
  // The current state of one topic ("process" or "window_focus") as JSON, or an error when the
  // service cannot produce it.
  virtual common::Result<nlohmann::json> snapshot(std::string_view topic) = 0;
};

class HostInventorySource {
 public:
  virtual ~HostInventorySource() = default;
  // The host inventory (operating system, processors, memory, boards, graphics) as JSON.
  virtual nlohmann::json to_json() = 0;
};

struct SystemSources {
  std::shared_ptr<SystemStateSource> state;
  std::shared_ptr<HostInventorySource> host;
};

}  // namespace plugin::extension::api
