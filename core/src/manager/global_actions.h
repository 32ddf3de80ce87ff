#pragma once
// The five global actions (all lights on, off, toggle, brightness up, down) over every device.

#include "api/dto/settings.h"
#include "common/result.h"
#include "manager/devices.h"
#include "server/event.h"

namespace manager::global_actions {

// With no device there is nothing to change and the action succeeds. Device power and brightness
// arrive with the scope operations; until then an action over existing devices is refused.
common::Status execute_global_action(DeviceManager& devices, api::dto::ShortcutAction action,
                                     server::EventEmitter& emitter);

}  // namespace manager::global_actions
