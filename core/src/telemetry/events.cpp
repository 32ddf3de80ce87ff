#include "telemetry/events.h"

#include <openssl/evp.h>

#include <array>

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

nlohmann::json device_disconnected_properties(std::string_view device_id) {
  return {{"device_id_hash", sha256_hex(device_id)}};
}

nlohmann::json device_connected_properties(const nlohmann::json& device) {
  uint64_t total = 0;
  nlohmann::json types = nlohmann::json::array();
  const auto outputs = device.value("outputs", nlohmann::json::array());
  for (const auto& output : outputs) {
    total += output.value("leds_count", uint64_t{0});
    types.push_back(output.value("output_type", std::string()));
  }
  const auto mode = device.value("mode", nlohmann::json::object());
  const auto brightness = device.value("brightness", nlohmann::json::object());
  const auto power = device.value("power", nlohmann::json::object());
  return {{"device_id_hash", sha256_hex(device.value("id", std::string()))},
          {"manufacturer", device.value("manufacturer", std::string())},
          {"model", device.value("model", std::string())},
          {"device_type", device.value("device_type", nlohmann::json(nullptr))},
          {"controller_id", device.value("active_controller_id", std::string())},
          {"output_count", outputs.size()},
          {"total_led_count", total},
          {"current_effect", mode.value("effective_effect_id", nlohmann::json(nullptr))},
          {"brightness", brightness.value("effective_value", nlohmann::json(nullptr))},
          {"is_powered_off", power.value("effective_is_off", false)},
          {"output_types", std::move(types)}};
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

}  // namespace telemetry::events
