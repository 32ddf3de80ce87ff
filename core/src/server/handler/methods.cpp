#include "server/handler/methods.h"

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "common/json.h"
#include "server/handler/capture_methods.h"
#include "server/handler/config_dir_methods.h"
#include "server/handler/device_methods.h"
#include "server/handler/edit_preview_methods.h"
#include "server/handler/effect_methods.h"
#include "server/handler/extension_methods.h"
#include "server/handler/plugin_changes.h"
#include "server/handler/plugin_methods.h"
#include "server/handler/scope_methods.h"
#include "server/handler/settings_methods.h"
#include "server/handler/system_info_methods.h"

namespace server::handler {

namespace {

constexpr MethodEntry kMethods[] = {
    {"get_devices", get_devices},
    {"get_device", get_device},
    {"get_device_config", get_device_config},
    {"scan_devices", scan_devices, nullptr, true},
    {"set_device_nickname", set_device_nickname},
    {"set_device_controller", set_device_controller},
    {"get_led_locks", get_led_locks},
    {"get_scope_screen_state", get_scope_screen_state},
    {"get_scope_audio_device_index", get_scope_audio_device_index},
    {"flip_scope_layout", flip_scope_layout},
    {"set_output_nickname", set_output_nickname},
    {"set_output_segments", set_output_segments},
    {"get_effects", get_effects},
    {"set_effect", set_effect},
    {"set_scope_effect", set_scope_effect},
    {"update_effect_params", update_effect_params},
    {"update_scope_effect_params", update_scope_effect_params},
    {"reset_scope_effect_params", reset_scope_effect_params},
    {"set_scope_mode_paused", set_scope_mode_paused},
    {"set_scope_power", set_scope_power},
    {"set_all_devices_power", set_all_devices_power},
    {"set_brightness", set_brightness},
    {"set_scope_brightness", set_scope_brightness},
    {"set_scope_screen_index", set_scope_screen_index},
    {"set_scope_screen_region", set_scope_screen_region},
    {"set_scope_audio_device_index", set_scope_audio_device_index},
    {"begin_led_edit_preview", begin_led_edit_preview},
    {"update_led_edit_preview", nullptr, update_led_edit_preview},
    {"keepalive_led_edit_preview", keepalive_led_edit_preview},
    {"end_led_edit_preview", end_led_edit_preview},
    {"get_displays", get_displays},
    {"get_audio_devices", get_audio_devices, nullptr, false, audio_devices_listed},
    {"get_capture_max_pixels", get_capture_max_pixels},
    {"set_capture_max_pixels", set_capture_max_pixels},
    {"get_capture_method", get_capture_method},
    {"set_capture_method", set_capture_method},
    {"get_capture_fps", get_capture_fps},
    {"set_capture_fps", set_capture_fps},
    {"get_linked_control", get_linked_control},
    {"set_linked_control", set_linked_control},
    {"get_startup_status", get_startup_status},
    {"get_core_config_dir", get_core_config_dir},
    {"open_core_config_dir", open_core_config_dir},
    {"get_shortcuts_config", get_shortcuts_config},
    {"set_shortcuts_config", set_shortcuts_config},
    {"get_telemetry_enabled", get_telemetry_enabled},
    {"set_telemetry_enabled", set_telemetry_enabled},
    {"set_locale", set_locale},
    {"get_plugins", get_plugins, nullptr, true},
    {"set_controller_plugins_enabled", set_controller_plugins_enabled, nullptr, true},
    {"set_effect_plugins_enabled", set_effect_plugins_enabled, nullptr, true},
    {"set_extension_plugins_enabled", set_extension_plugins_enabled, nullptr, true},
    {"delete_plugin", delete_plugin, nullptr, true},
    {"reset_plugin", reset_plugin, nullptr, true},
    {"import_plugin_package", import_plugin_package, nullptr, true},
    {"install_plugins", install_plugins, nullptr, true},
    {"cancel_plugin_import", cancel_plugin_import, nullptr, true},
    {"refresh_plugins", refresh_plugins, nullptr, true},
    {"get_plugin_dir", get_plugin_dir},
    {"open_plugin_dir", open_plugin_dir},
    {"open_plugin_data_dir", open_plugin_data_dir},
    {"ext_page_send", ext_page_send},
    {"get_system_info", get_system_info, nullptr, true},
};

const std::unordered_map<std::string_view, const MethodEntry*>& method_index() {
  static const std::unordered_map<std::string_view, const MethodEntry*> index = [] {
    std::unordered_map<std::string_view, const MethodEntry*> map;
    for (const auto& entry : kMethods) map.emplace(entry.name, &entry);
    return map;
  }();
  return index;
}

}  // namespace

const nlohmann::json& RequestParams::value() const {
  if (!value_) {
    auto parsed =
        text_.empty() ? common::Result<nlohmann::json>(nlohmann::json::object()) : common::json::parse_nlohmann(text_);
    // The text was accepted before; should it not be, the method sees no params.
    value_ = parsed ? std::move(*parsed) : nlohmann::json::object();
  }
  return *value_;
}

std::span<const MethodEntry> method_table() { return kMethods; }

const MethodEntry* find_method(std::string_view method) {
  const auto& index = method_index();
  auto it = index.find(method);
  return it == index.end() ? nullptr : it->second;
}

MethodResult handle_method(HandlerContext& ctx, std::string_view method, const RequestParams& params) {
  const auto& index = method_index();
  auto it = index.find(method);
  if (it == index.end()) return common::fail(fmt::format("Method not found: {}", method));
  try {
    const MethodEntry& entry = *it->second;
    if (entry.text_handler != nullptr) return entry.text_handler(ctx, params);
    return entry.handler(ctx, params.value());
  } catch (const std::exception& e) {
    // A handler that throws is a bug; the client still gets its one reply.
    return common::fail(e.what());
  }
}

}  // namespace server::handler
