#include "telemetry/events.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "model/port.h"
#include "model/shared.h"

namespace telemetry::events {

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

std::string short_hash(std::string_view text) { return sha256_hex(text).substr(0, 16); }

namespace {

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string text_member(const nlohmann::json& object, std::string_view key, std::string fallback = {}) {
  const auto& value = member(object, key);
  return value.is_string() ? value.get<std::string>() : fallback;
}

// The device-level effect in force, or nothing.
// A whole number >= 0, else 0 (records built in Core may hold signed or unsigned integers).
uint64_t count_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return std::max<int64_t>(0, value.get<int64_t>());
  return 0;
}

std::optional<std::string> device_effect(const nlohmann::json& device) {
  const auto& effect = member(member(device, "mode"), "effective_effect_id");
  if (!effect.is_string()) return std::nullopt;
  return effect.get<std::string>();
}

uint64_t total_leds(const nlohmann::json& device) {
  uint64_t total = 0;
  const auto& outputs = member(device, "outputs");
  if (!outputs.is_array()) return 0;
  for (const auto& output : outputs) {
    total += count_value(member(output, "leds_count"));
  }
  return total;
}

uint64_t output_count(const nlohmann::json& device) {
  const auto& outputs = member(device, "outputs");
  return outputs.is_array() ? outputs.size() : 0;
}

// The fields that "device_connected" and each device of "session_summary" share.
nlohmann::json device_common_properties(const nlohmann::json& device) {
  const auto& brightness = member(member(device, "brightness"), "effective_value");
  const auto& off = member(member(device, "power"), "effective_is_off");
  return {{"device_id_hash", short_hash(text_member(device, "id"))},
          {"manufacturer", text_member(device, "manufacturer")},
          {"model", text_member(device, "model")},
          {"device_type", text_member(device, "device_type", "Unknown")},
          {"controller_id", text_member(device, "active_controller_id")},
          {"output_count", output_count(device)},
          {"total_led_count", total_leds(device)},
          {"current_effect", device_effect(device).value_or("none")},
          {"brightness", count_value(brightness)},
          {"is_powered_off", off.is_boolean() && off.get<bool>()}};
}

std::string hex4(uint16_t value) { return fmt::format("{:04x}", value); }

}  // namespace

nlohmann::json app_started_properties(const AppIdentity& app, std::string_view config_dir_hash) {
  return {{"os", app.os}, {"arch", app.arch}, {"app_version", app.version}, {"config_dir_hash", config_dir_hash}};
}

nlohmann::json app_shutdown_properties(uint64_t session_duration_secs) {
  return {{"session_duration_secs", session_duration_secs}};
}

nlohmann::json session_summary_properties(const std::vector<nlohmann::json>& devices, bool linked_control,
                                          const PluginCounts& plugins) {
  std::set<std::string> distinct_effects;
  std::set<std::string> types;
  nlohmann::json device_list = nlohmann::json::array();
  nlohmann::json models = nlohmann::json::array();
  nlohmann::json effects_in_order = nlohmann::json::array();
  uint64_t led_total = 0;
  for (const auto& device : devices) {
    auto entry = device_common_properties(device);
    const auto& paused = member(member(device, "mode"), "effective_is_paused");
    entry["is_paused"] = paused.is_boolean() && paused.get<bool>();
    if (auto effect = device_effect(device)) {
      distinct_effects.insert(*effect);
      effects_in_order.push_back(*effect);
    }
    types.insert(entry["device_type"].get<std::string>());
    models.push_back(fmt::format("{} {}", text_member(device, "manufacturer"), text_member(device, "model")));
    led_total += entry["total_led_count"].get<uint64_t>();
    device_list.push_back(std::move(entry));
  }
  nlohmann::json set = {{"device_count", devices.size()},
                        {"total_led_count", led_total},
                        {"device_types", types},
                        {"device_models", std::move(models)},
                        {"active_effects", std::move(effects_in_order)},
                        {"unique_effect_count", distinct_effects.size()},
                        {"linked_control", linked_control}};
  return {{"total_devices", devices.size()},
          {"unique_effects_active", distinct_effects.size()},
          {"active_effects", distinct_effects},
          {"devices", std::move(device_list)},
          {"installed_effect_count", plugins.effects},
          {"installed_controller_count", plugins.controllers},
          {"installed_extension_count", plugins.extensions},
          {"linked_control", linked_control},
          {"$set", std::move(set)}};
}

nlohmann::json plugin_inventory_properties(const std::vector<PluginInventoryEntry>& plugins) {
  nlohmann::json list = nlohmann::json::array();
  uint64_t effects = 0, controllers = 0, extensions = 0;
  for (const auto& plugin : plugins) {
    list.push_back({{"id", common::utf8_lossy(plugin.id)},
                    {"type", plugin.type},
                    {"version", common::utf8_lossy(plugin.version)},
                    {"publisher", common::utf8_lossy(plugin.publisher)}});
    if (plugin.type == "effect") ++effects;
    if (plugin.type == "controller") ++controllers;
    if (plugin.type == "extension") ++extensions;
  }
  return {{"plugins", std::move(list)},
          {"effect_count", effects},
          {"controller_count", controllers},
          {"extension_count", extensions}};
}

nlohmann::json effect_usage_duration_properties(std::string_view device_id_hash, std::string_view effect_id,
                                                uint64_t duration_secs, std::string_view scope,
                                                std::string_view end_reason) {
  return {{"device_id_hash", device_id_hash},
          {"effect_id", effect_id},
          {"duration_secs", duration_secs},
          {"scope", scope},
          {"end_reason", end_reason}};
}

nlohmann::json ws_client_connected_properties(std::string_view executable_name) {
  return {{"configured_frontend_executable_name", executable_name}};
}

std::string configured_frontend_executable_name(const std::filesystem::path& config_dir) {
  const std::string unknown = "unknown";
  auto text = common::read_text_file(config_dir / "app.json");
  if (!text) return unknown;
  auto config = common::json::from_text<api::dto::PersistedAppConfigFile>(*text);
  if (!config || !config->frontend_path) return unknown;
  std::string_view trimmed = common::trim_unicode(*config->frontend_path);
  if (trimmed.empty() || trimmed.back() == '/' || trimmed.back() == '\\') return unknown;
  auto cut = trimmed.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
  if (name.empty() || !common::valid_utf8(name)) return unknown;
  return std::string(name);
}

nlohmann::json device_disconnected_properties(std::string_view device_name) {
  return {{"device_id_hash", short_hash(device_name)}};
}

nlohmann::json device_connected_properties(const nlohmann::json& device) {
  auto out = device_common_properties(device);
  nlohmann::json types = nlohmann::json::array();
  const auto& outputs = member(device, "outputs");
  if (outputs.is_array()) {
    for (const auto& output : outputs) types.push_back(text_member(output, "output_type"));
  }
  out["output_types"] = std::move(types);
  return out;
}

nlohmann::json power_toggled_properties(std::optional<std::string> device_id_hash, bool is_off,
                                        std::string_view scope) {
  nlohmann::json out = {{"is_off", is_off}, {"scope", scope}};
  if (device_id_hash) out["device_id_hash"] = *device_id_hash;
  return out;
}

nlohmann::json effect_changed_properties(std::string_view device_id_hash, std::string_view effect_id,
                                         std::string_view scope) {
  return {{"device_id_hash", device_id_hash}, {"effect_id", effect_id}, {"scope", scope}};
}

nlohmann::json params_updated_properties(std::string_view device_id_hash, std::string_view effect_id,
                                         const std::vector<std::string>& param_keys) {
  return {{"device_id_hash", device_id_hash}, {"effect_id", effect_id}, {"param_keys", param_keys}};
}

nlohmann::json plugin_toggled_properties(const nlohmann::json& plugin_ids, std::string_view plugin_type, bool enabled) {
  return {{"plugin_ids", plugin_ids}, {"plugin_type", plugin_type}, {"enabled", enabled}};
}

nlohmann::json layout_modified_properties(std::string_view device_id_hash, std::string_view action) {
  return {{"device_id_hash", device_id_hash}, {"action", action}};
}

nlohmann::json params_adjustment_properties(std::string_view device_id_hash, std::string_view effect_id,
                                            std::string_view param_key, std::string_view param_kind,
                                            std::string_view adjustment_category, std::string_view scope) {
  return {{"device_id_hash", device_id_hash},
          {"effect_id", effect_id},
          {"param_key", param_key},
          {"param_kind", param_kind},
          {"adjustment_category", adjustment_category},
          {"scope", scope}};
}

nlohmann::json brightness_changed_properties(std::string_view device_id_hash, uint8_t value, std::string_view scope) {
  return {{"device_id_hash", device_id_hash}, {"value", value}, {"scope", scope}};
}

nlohmann::json controller_changed_properties(std::string_view device_id_hash, std::string_view new_controller_id) {
  return {{"device_id_hash", device_id_hash}, {"new_controller_id", new_controller_id}};
}

nlohmann::json feature_call_count_properties(std::string_view feature_key, std::string_view action,
                                             std::string_view method, std::optional<std::string_view> scope,
                                             std::optional<std::string_view> device_id_hash) {
  nlohmann::json out = {{"feature_key", feature_key}, {"action", action}, {"method", method}};
  if (scope) out["scope"] = *scope;
  if (device_id_hash) out["device_id_hash"] = *device_id_hash;
  return out;
}

nlohmann::json source_changed_properties(std::string_view device_id_hash) {
  return {{"device_id_hash", device_id_hash}};
}

nlohmann::json linked_control_toggled_properties(bool enabled, uint64_t device_count) {
  return {{"enabled", enabled}, {"device_count", device_count}};
}

std::string unknown_device_key(const manager::inventory::DiscoveredPort& port) {
  const int interface = port.interface().value_or(-1);
  if (port.kind == manager::inventory::DiscoveredPort::Kind::Hid) {
    return fmt::format("hid:{}:{}:{}:{}", short_hash(port.name), hex4(port.vid), hex4(port.pid), interface);
  }
  return fmt::format("serial:{}:{}:{}:{}", short_hash(port.name), hex4(port.usb_vid.value_or(0)),
                     hex4(port.usb_pid.value_or(0)), interface);
}

nlohmann::json unknown_device_properties(const manager::inventory::DiscoveredPort& port, std::string_view reason) {
  const bool hid = port.kind == manager::inventory::DiscoveredPort::Kind::Hid;
  auto optional_text = [](const std::optional<std::string>& text) -> nlohmann::json {
    if (!text) return nullptr;
    return common::utf8_lossy(*text);
  };
  nlohmann::json vid = nullptr;
  nlohmann::json pid = nullptr;
  if (hid) {
    vid = "0x" + hex4(port.vid);
    pid = "0x" + hex4(port.pid);
  } else if (port.usb_vid && port.usb_pid) {
    vid = "0x" + hex4(*port.usb_vid);
    pid = "0x" + hex4(*port.usb_pid);
  }
  nlohmann::json interface = nullptr;
  if (auto number = port.interface()) interface = *number;
  return {{"transport", hid ? "hid" : "serial"},
          {"reason", reason},
          {"candidate_id_hash", short_hash(port.name)},
          {"vid", std::move(vid)},
          {"pid", std::move(pid)},
          {"interface_number", std::move(interface)},
          {"manufacturer_string", optional_text(port.manufacturer)},
          {"product_string", optional_text(port.product)}};
}

}  // namespace telemetry::events
