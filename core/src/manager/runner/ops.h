#pragma once
// Scope changes that steer a device's frame runner: power, effect selection, pause and the
// screen and audio sources of a scope, power of all devices, and the manager's side of an LED
// edit preview. Each scope operation changes the settings tree and re-evaluates the device's
// runner under one hold of the device map; none saves the device or emits an event (callers do).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "events/event.h"
#include "model/layout.h"
#include "model/scope.h"

namespace manager {
class DeviceManager;
}

namespace manager::runner {

inline constexpr std::string_view kNoActiveEffect = "No active effect in this scope hierarchy";

// Switches the scope off or on (at the device or a segmented output, down to the leaves).
common::Status set_scope_power(DeviceManager& manager, const Scope& scope, bool off,
                               std::shared_ptr<events::EventEmitter> emitter);
// Selects an effect at the scope (clearing the selections below it and switching it on), or with
// no id clears the scope's own selection so it follows its parent. Reports the replaced effect's
// run time as usage telemetry.
common::Status set_scope_effect(DeviceManager& manager, const Scope& scope, std::optional<std::string> effect_id,
                                std::shared_ptr<events::EventEmitter> emitter);
// Pauses or resumes the effect where the scope's effective effect is selected; with pause mode
// disabled every request stores "not paused".
common::Status set_scope_mode_paused(DeviceManager& manager, const Scope& scope, bool paused,
                                     std::shared_ptr<events::EventEmitter> emitter);
// Store the scope's own source index unchanged; none clears it.
common::Status set_scope_screen_index(DeviceManager& manager, const Scope& scope, std::optional<uint64_t> index,
                                      std::shared_ptr<events::EventEmitter> emitter);
common::Status set_scope_audio_device_index(DeviceManager& manager, const Scope& scope, std::optional<uint64_t> index,
                                            std::shared_ptr<events::EventEmitter> emitter);

// Switches every device in the map at its device scope; gives the ports that still existed.
// Neither saves nor emits (see manager::set_all_devices_power).
std::vector<std::string> set_all_devices_power(DeviceManager& manager, bool off,
                                               std::shared_ptr<events::EventEmitter> emitter);

// Opens (or refreshes) an edit-preview session: the controller's output is widened to the
// preview range and the session gets an empty first frame, which starts the device's runner.
common::Status begin_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                      std::string_view session_id);
common::Status update_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                       std::string_view session_id, uint64_t offset, std::vector<Color> colors);
common::Status keepalive_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                          std::string_view session_id);
// Closes the session and gives the output its LED count back (dark when nothing else renders it).
common::Status end_led_edit_preview(DeviceManager& manager, std::string_view port, std::string_view output_id,
                                    std::string_view session_id);

// The properties of the usage event "effect_usage_duration" of a replaced effect.
nlohmann::json effect_usage_duration_properties(std::string_view device_id, std::string_view effect_id,
                                                uint64_t duration_secs, std::string_view scope,
                                                std::string_view end_reason);

}  // namespace manager::runner

namespace manager {

// "devices-changed" with the full device list. Takes the device map itself: call it unlocked.
void emit_devices_changed(const DeviceManager& manager, events::EventEmitter& emitter);

// Switches every device, then saves each switched device and emits "devices-changed" once when
// there was at least one.
std::vector<std::string> set_all_devices_power(DeviceManager& manager, bool off,
                                               std::shared_ptr<events::EventEmitter> emitter);

}  // namespace manager
