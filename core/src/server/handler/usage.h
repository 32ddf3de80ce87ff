#pragma once
// Usage telemetry after a successful request: which events a method records and the small
// readers they share. Nothing here changes a reply.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace manager {
class DeviceManager;
}
namespace server {
struct HandlerContext;
}

namespace server::handler {

// "segment" when segmentId is a string, else "output" when outputId is a string, else "device".
std::string_view telemetry_scope_level(const nlohmann::json& params);
// SHA-256 (hex) of the id of the device named by "port"; nothing when there is no such device.
std::optional<std::string> telemetry_device_id_hash(const manager::DeviceManager& devices,
                                                    const nlohmann::json& params);
// The effect in force at the request's scope, from the device's client record.
std::optional<std::string> telemetry_scope_effect_id(const manager::DeviceManager& devices,
                                                     const nlohmann::json& params);
// The keys of the "params" member in ascending order; empty when it is not an object.
std::vector<std::string> telemetry_param_keys(const nlohmann::json& effect_params);

struct ParamCategory {
  std::string kind;      // "slider", "range_slider", "select", "toggle", "color", "multi_color"
  std::string category;  // "brightness", "speed", "color", "other"
};
// The kind and adjustment category of an effect parameter; nothing while the effect catalog
// does not know the effect or the key.
std::optional<ParamCategory> telemetry_param_category(std::string_view effect_id, std::string_view key);

// Captures the usage events of `method` through ctx.telemetry. Call only after the method
// succeeded and while telemetry is on.
void record_usage(HandlerContext& ctx, std::string_view method, const nlohmann::json& params);

}  // namespace server::handler
