#pragma once
// Property builders of the usage events; each returns the properties object of one event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace telemetry::events {

// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string sha256_hex(std::string_view text);

nlohmann::json device_disconnected_properties(std::string_view device_id);
// From a device's client record: device_id_hash, manufacturer, model, device_type, controller_id,
// output_count, total_led_count, current_effect, brightness, is_powered_off and output_types.
nlohmann::json device_connected_properties(const nlohmann::json& device_record);
nlohmann::json power_toggled_properties(std::optional<std::string> device_id_hash, bool is_off, std::string_view scope);
nlohmann::json effect_changed_properties(std::string_view device_id_hash, std::string_view effect_id,
                                         std::string_view scope);
nlohmann::json params_updated_properties(std::string_view device_id_hash, std::string_view effect_id,
                                         const std::vector<std::string>& param_keys);
nlohmann::json plugin_toggled_properties(const nlohmann::json& plugin_ids, std::string_view plugin_type, bool enabled);
nlohmann::json layout_modified_properties(std::string_view device_id_hash, std::string_view action);
nlohmann::json params_adjustment_properties(std::string_view device_id_hash, std::string_view effect_id,
                                            std::string_view param_key, std::string_view param_kind,
                                            std::string_view adjustment_category, std::string_view scope);
nlohmann::json brightness_changed_properties(std::string_view device_id_hash, uint8_t value, std::string_view scope);
nlohmann::json controller_changed_properties(std::string_view device_id_hash, std::string_view new_controller_id);
nlohmann::json feature_call_count_properties(std::string_view feature_key, std::string_view action,
                                             std::string_view method, std::optional<std::string_view> scope,
                                             std::optional<std::string_view> device_id_hash);
nlohmann::json source_changed_properties(std::string_view device_id_hash);
nlohmann::json linked_control_toggled_properties(bool enabled, uint64_t device_count);

}  // namespace telemetry::events
