#pragma once
// Property builders of the usage events; each returns the properties object of one event.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace manager::inventory {
struct DiscoveredPort;
}

namespace telemetry::events {

// Lower-case hexadecimal SHA-256 of the text's bytes (64 characters).
std::string sha256_hex(std::string_view text);
// The form in which device ids, port names and device paths leave the process: the first 8 bytes
// of the SHA-256 digest as 16 lower-case hexadecimal digits.
std::string short_hash(std::string_view text);

// What every event says of the program and the machine it runs on.
struct AppIdentity {
  std::string version;  // "3.0.0-676"
  std::string os;       // "linux"
  std::string arch;     // uname's machine, "x86_64"
};

nlohmann::json app_started_properties(const AppIdentity& app, std::string_view config_dir_hash);
nlohmann::json app_shutdown_properties(uint64_t session_duration_secs);

// The sizes of the three plugin registries.
struct PluginCounts {
  uint64_t effects = 0;
  uint64_t controllers = 0;
  uint64_t extensions = 0;
};
// From the client device records and the linked-control flag.
nlohmann::json session_summary_properties(const std::vector<nlohmann::json>& devices, bool linked_control,
                                          const PluginCounts& plugins);

// One installed plugin as the inventory lists it.
struct PluginInventoryEntry {
  std::string id;
  std::string type;  // "effect", "controller" or "extension"
  std::string version;
  std::string publisher;
};
// Entries in the order effect, controller, extension registry.
nlohmann::json plugin_inventory_properties(const std::vector<PluginInventoryEntry>& plugins);

nlohmann::json effect_usage_duration_properties(std::string_view device_id_hash, std::string_view effect_id,
                                                uint64_t duration_secs, std::string_view scope,
                                                std::string_view end_reason);
nlohmann::json ws_client_connected_properties(std::string_view executable_name);
// The file name of app.json's `frontendPath`, or "unknown".
std::string configured_frontend_executable_name(const std::filesystem::path& config_dir);

// The name the device is known by (a port or an extension's identifier), hashed.
nlohmann::json device_disconnected_properties(std::string_view device_name);
// From a device's client record: device_id_hash, manufacturer, model, device_type, controller_id,
// output_count, total_led_count, current_effect ("none" when nothing runs), brightness,
// is_powered_off and output_types.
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

// "unknown_device_report" of a port no driver took; `reason` is "no_matching_controller" or
// "controller_create_failed".
nlohmann::json unknown_device_properties(const manager::inventory::DiscoveredPort& port, std::string_view reason);
// The key under which a port is reported once per run.
std::string unknown_device_key(const manager::inventory::DiscoveredPort& port);

}  // namespace telemetry::events
