#include "server/handler/usage.h"

#include <algorithm>

#include "manager/devices.h"
#include "plugin/effect/catalog.h"
#include "server/handler/params.h"
#include "server/server.h"
#include "telemetry/events.h"
#include "telemetry/telemetry.h"

namespace server::handler {

namespace events = telemetry::events;

namespace {

const nlohmann::json* find_by_id(const nlohmann::json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (item.is_object() && item.contains("id") && item["id"].is_string() && item["id"].get<std::string>() == id) {
      return &item;
    }
  }
  return nullptr;
}

std::optional<nlohmann::json> device_record(const manager::DeviceManager& devices, const nlohmann::json& params) {
  auto port = optional_string_param(params, "port");
  if (!port) return std::nullopt;
  auto record = devices.get_device(*port);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string string_or_empty(const std::optional<std::string>& value) { return value.value_or(std::string()); }

}  // namespace

std::string_view telemetry_scope_level(const nlohmann::json& params) {
  if (optional_string_param(params, "segmentId")) return "segment";
  if (optional_string_param(params, "outputId")) return "output";
  return "device";
}

std::optional<std::string> telemetry_device_id_hash(const manager::DeviceManager& devices,
                                                    const nlohmann::json& params) {
  auto record = device_record(devices, params);
  if (!record || !record->is_object() || !record->contains("id") || !(*record)["id"].is_string()) return std::nullopt;
  return events::short_hash((*record)["id"].get<std::string>());
}

std::optional<std::string> telemetry_scope_effect_id(const manager::DeviceManager& devices,
                                                     const nlohmann::json& params) {
  auto record = device_record(devices, params);
  if (!record || !record->is_object()) return std::nullopt;
  const nlohmann::json* node = &*record;
  if (auto output_id = optional_string_param(params, "outputId")) {
    node = node->contains("outputs") ? find_by_id((*node)["outputs"], *output_id) : nullptr;
    if (node == nullptr) return std::nullopt;
    if (auto segment_id = optional_string_param(params, "segmentId")) {
      node = node->contains("segments") ? find_by_id((*node)["segments"], *segment_id) : nullptr;
      if (node == nullptr) return std::nullopt;
    }
  }
  auto mode = node->find("mode");
  if (mode == node->end() || !mode->is_object()) return std::nullopt;
  auto effect = mode->find("effective_effect_id");
  if (effect == mode->end() || !effect->is_string()) return std::nullopt;
  return effect->get<std::string>();
}

std::vector<std::string> telemetry_param_keys(const nlohmann::json& effect_params) {
  std::vector<std::string> keys;
  if (!effect_params.is_object()) return keys;
  for (const auto& [key, value] : effect_params.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<ParamCategory> telemetry_param_category(std::string_view effect_id, std::string_view key) {
  auto info = plugin::effect::catalog::effect_params(effect_id);
  if (!info) return std::nullopt;
  const auto& params = *info->params;
  auto param = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.key == key; });
  if (param == params.end()) return std::nullopt;

  static constexpr std::string_view kKinds[] = {"slider", "range_slider", "select", "toggle", "color", "multi_color"};
  ParamCategory out{std::string(kKinds[param->kind.index()]), "other"};
  const std::string lower = ascii_lower(key);
  const bool color_kind = std::holds_alternative<plugin::effect::ColorParam>(param->kind) ||
                          std::holds_alternative<plugin::effect::MultiColorParam>(param->kind);
  if (lower == "speed") {
    out.category = "speed";
  } else if (lower == "brightness") {
    out.category = "brightness";
  } else if (lower.find("speed") != std::string::npos) {
    out.category = "speed";
  } else if (color_kind || lower.find("color") != std::string::npos) {
    out.category = "color";
  }
  return out;
}

void record_usage(HandlerContext& ctx, std::string_view method, const nlohmann::json& params) {
  auto& sink = *ctx.telemetry;
  const auto& devices = *ctx.devices;
  auto capture = [&](std::string_view event, nlohmann::json properties) { sink.capture(event, std::move(properties)); };
  const std::string_view scope = telemetry_scope_level(params);

  if (method == "scan_devices") {
    capture("device_scan", {{"manual", true}});
    return;
  }
  if (method == "set_all_devices_power") {
    capture("power_toggled", events::power_toggled_properties(std::nullopt, flag_param(params, "off"), "all"));
    return;
  }
  if (method == "set_linked_control") {
    capture("linked_control_toggled",
            events::linked_control_toggled_properties(flag_param(params, "enabled"), devices.list_devices().size()));
    return;
  }
  if (method.find("_plugins_enabled") != std::string_view::npos && method.starts_with("set_")) {
    nlohmann::json ids =
        params.is_object() && params.contains("pluginIds") ? params["pluginIds"] : nlohmann::json::array();
    std::string_view type = method.find("controller") != std::string_view::npos ? "controller"
                            : method.find("effect") != std::string_view::npos   ? "effect"
                                                                                : "extension";
    bool enabled = true;
    if (params.is_object() && params.contains("enabled") && params["enabled"].is_boolean()) {
      enabled = params["enabled"].get<bool>();
    }
    capture("plugin_toggled", events::plugin_toggled_properties(ids, type, enabled));
    return;
  }

  // Every other event carries the device's id hash; without a known device nothing is recorded.
  static constexpr std::string_view kDeviceMethods[] = {"set_effect",
                                                        "set_scope_effect",
                                                        "set_brightness",
                                                        "set_scope_brightness",
                                                        "set_scope_power",
                                                        "set_scope_mode_paused",
                                                        "set_device_controller",
                                                        "flip_scope_layout",
                                                        "set_output_segments",
                                                        "set_scope_screen_index",
                                                        "set_scope_screen_region",
                                                        "set_scope_audio_device_index",
                                                        "reset_scope_effect_params",
                                                        "update_effect_params",
                                                        "update_scope_effect_params"};
  if (std::find(std::begin(kDeviceMethods), std::end(kDeviceMethods), method) == std::end(kDeviceMethods)) return;
  auto hash = telemetry_device_id_hash(devices, params);
  if (!hash) return;
  auto scope_effect = [&] { return string_or_empty(telemetry_scope_effect_id(devices, params)); };

  if (method == "set_effect" || method == "set_scope_effect") {
    capture("effect_changed", events::effect_changed_properties(
                                  *hash, string_or_empty(optional_string_param(params, "effectId")), scope));
  } else if (method == "set_brightness" || method == "set_scope_brightness") {
    auto value = brightness_param(params);
    capture("brightness_changed", events::brightness_changed_properties(*hash, value ? *value : 0, scope));
    capture("params_adjustment",
            events::params_adjustment_properties(*hash, scope_effect(), "brightness", "slider", "brightness", scope));
  } else if (method == "set_scope_power") {
    capture("power_toggled", events::power_toggled_properties(*hash, flag_param(params, "off"), scope));
  } else if (method == "set_scope_mode_paused") {
    capture("power_toggled", events::power_toggled_properties(*hash, flag_param(params, "paused"), scope));
  } else if (method == "set_device_controller") {
    capture("controller_changed", events::controller_changed_properties(
                                      *hash, string_or_empty(optional_string_param(params, "controllerId"))));
  } else if (method == "flip_scope_layout") {
    capture("layout_modified", events::layout_modified_properties(*hash, "flip"));
    capture("feature_call_count", events::feature_call_count_properties("layout", "flip", method, scope, *hash));
  } else if (method == "set_output_segments") {
    capture("layout_modified", events::layout_modified_properties(*hash, "segments"));
    capture("feature_call_count",
            events::feature_call_count_properties("layout", "set_segments", method, "output", *hash));
  } else if (method == "set_scope_screen_index" || method == "set_scope_screen_region") {
    capture("screen_source_changed", events::source_changed_properties(*hash));
    std::string_view action = method == "set_scope_screen_index" ? "select_display" : "select_region";
    capture("feature_call_count", events::feature_call_count_properties("screen_mirror", action, method, scope, *hash));
  } else if (method == "set_scope_audio_device_index") {
    capture("audio_source_changed", events::source_changed_properties(*hash));
    capture("feature_call_count",
            events::feature_call_count_properties("music_reactive", "select_audio_device", method, scope, *hash));
  } else if (method == "reset_scope_effect_params") {
    capture("params_updated", events::params_updated_properties(*hash, "", {"__reset__"}));
    capture("params_adjustment",
            events::params_adjustment_properties(*hash, scope_effect(), "__reset__", "reset", "reset", scope));
  } else if (method == "update_effect_params" || method == "update_scope_effect_params") {
    std::string effect = optional_string_param(params, "effectId").value_or(scope_effect());
    const nlohmann::json empty = nlohmann::json::object();
    auto keys = telemetry_param_keys(params.is_object() && params.contains("params") ? params["params"] : empty);
    capture("params_updated", events::params_updated_properties(*hash, effect, keys));
    for (const auto& key : keys) {
      auto category = telemetry_param_category(effect, key);
      capture("params_adjustment",
              events::params_adjustment_properties(*hash, effect, key, category ? category->kind : "unknown",
                                                   category ? category->category : "other", scope));
    }
  }
}

}  // namespace server::handler
