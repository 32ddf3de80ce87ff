#pragma once
// The device records sent to clients, built fresh from the device map, the active controllers and
// the settings trees on every request; nothing is cached.

#include <string_view>
#include <vector>

#include "common/result.h"
#include "manager/device.h"
#include "manager/layout/tree.h"
#include "model/device_records.h"

namespace manager {
class DeviceManager;
}

namespace manager::operations {

// Locks the device map; "Device not found" for an unknown port.
common::Result<api::dto::DeviceDto> get_device(const DeviceManager& manager, std::string_view port);
// One record per device, in map order (by port). Clients must not rely on the order.
std::vector<api::dto::DeviceDto> list_devices(const DeviceManager& manager);
// With the device map locked by the caller.
api::dto::DeviceDto build_device_dto(const DeviceManager& manager, std::string_view port, const LogicalDevice& device);

// The three per-scope states, for the scope as requested (made canonical first). The caller holds
// the device's settings lock.
api::dto::ModeState scope_mode_state(const DeviceManager& manager, const DeviceScopeState& settings,
                                     std::string_view port, const ScopeTarget& requested);
api::dto::PowerState scope_power_state(const DeviceScopeState& settings, std::string_view port,
                                       const ScopeTarget& requested);
api::dto::ScopedValue scope_brightness_state(const DeviceScopeState& settings, std::string_view port,
                                             const ScopeTarget& requested, const EffectCatalog& catalog);

}  // namespace manager::operations
