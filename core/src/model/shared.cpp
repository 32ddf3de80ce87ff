#include "model/shared.h"

namespace api::dto {

using common::Status;
using common::json::RecordReader;
using common::json::Value;

Status decode(const Value& v, PersistedAppConfigFile& out) {
  return RecordReader("PersistedAppConfigFile").defaulted("frontendPath", out.frontend_path).read(v);
}

Status decode(const Value& v, PluginsStateDto& out) {
  return RecordReader("PluginsStateDto")
      .defaulted("controllerPlugins", out.controller_plugins)
      .defaulted("extensionPlugins", out.extension_plugins)
      .defaulted("effectPlugins", out.effect_plugins)
      .read(v);
}

Status decode(const Value& v, ControlResponse& out) {
  return RecordReader("ControlResponse")
      .required("ok", out.ok)
      .optional("message", out.message)
      .optional("wsPort", out.ws_port)
      .read(v);
}

nlohmann::ordered_json to_ordered_json(const PluginsStateDto& state) {
  auto map = [](const EnabledMap& m) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [id, enabled] : m) out[id] = enabled;
    return out;
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["controllerPlugins"] = map(state.controller_plugins);
  out["extensionPlugins"] = map(state.extension_plugins);
  out["effectPlugins"] = map(state.effect_plugins);
  return out;
}

nlohmann::ordered_json to_ordered_json(const ControlResponse& response) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = response.ok;
  if (response.message) out["message"] = *response.message;
  if (response.ws_port) out["wsPort"] = *response.ws_port;
  return out;
}

}  // namespace api::dto
