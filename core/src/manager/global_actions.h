#pragma once
// The five global actions of the tray and the shortcuts (all lights on, off, toggle, brightness
// up, down) over every device. They save the changed devices and emit "devices-changed"
// themselves, and never fail.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "events/event.h"
#include "manager/devices.h"
#include "model/settings.h"

namespace manager::global_actions {

inline constexpr int8_t kBrightnessStep = 5;

common::Status execute_global_action(DeviceManager& devices, api::dto::ShortcutAction action,
                                     std::shared_ptr<events::EventEmitter> emitter);
// For a caller that holds its emitter by reference: "devices-changed" goes through it, while
// runners started by the action take the manager's watched emitter.
common::Status execute_global_action(DeviceManager& devices, api::dto::ShortcutAction action,
                                     events::EventEmitter& emitter);

// Steps the brightness of every device; saves the changed ones and emits once when any changed.
std::vector<std::string> step_all_brightness(DeviceManager& devices, int8_t step,
                                             const std::shared_ptr<events::EventEmitter>& emitter);
// With the device's settings lock held: the device level always, outputs and segments where they
// have their own mode; each clamped to 0..100. Whether anything changed.
bool step_device_brightness(DeviceScopeState& settings, int8_t step, const EffectCatalog& catalog);
// Every output off (a segmented output: every segment off). A device without outputs has no light
// that could be on, so it always counts as off: its own flag cannot tell, since switching the
// device scope clears it.
bool device_wholly_off(const DeviceScopeState& settings);

}  // namespace manager::global_actions
