#pragma once
// Records that cross a boundary besides the JSON-RPC API: Core's view of the GUI's app.json, the
// plugin enabled-state file, and the control socket's reply line.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace api::dto {

// Only the member Core reads; the GUI's other keys are skipped.
struct PersistedAppConfigFile {
  std::optional<std::string> frontend_path;
};

// Plugin id -> enabled, ordered by id.
using EnabledMap = std::map<std::string, bool>;

struct PluginsStateDto {
  EnabledMap controller_plugins;
  EnabledMap extension_plugins;
  EnabledMap effect_plugins;

  bool operator==(const PluginsStateDto&) const = default;
};

struct ControlResponse {
  bool ok = false;
  std::optional<std::string> message;
  std::optional<uint16_t> ws_port;

  bool operator==(const ControlResponse&) const = default;
};

common::Status decode(const common::json::Value& v, PersistedAppConfigFile& out);
common::Status decode(const common::json::Value& v, PluginsStateDto& out);
common::Status decode(const common::json::Value& v, ControlResponse& out);

nlohmann::ordered_json to_ordered_json(const PluginsStateDto& state);
// Keys in declared order; message and wsPort left out when absent.
nlohmann::ordered_json to_ordered_json(const ControlResponse& response);

}  // namespace api::dto
