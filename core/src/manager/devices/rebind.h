#pragma once
// Brings a logical device and its stored configuration together: the rebind merges the device's
// files, chooses the active candidate, maps stored output ids onto the active controller's
// outputs, applies the configuration and writes the device's file. Saving writes the file after
// any change of the device's settings; `set_device_controller` records the user's choice.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "events/event.h"
#include "manager/device.h"
#include "manager/persisted.h"

namespace manager {
class DeviceManager;
}

namespace manager::devices {

struct RebindOptions {
  // The device's preference was just set by the user (possibly cleared), so it replaces what the
  // stored file holds instead of being completed by it.
  bool preference_from_user = false;
};

// With the device map locked by the caller; `device` is one of `devices`. The files the other
// devices are bound to stay theirs. A device file that cannot be written (a full disk, a
// read-only folder) fails nothing: the device takes its stored settings all the same, and its
// file is written again from the live device until it lands, as a failed save is.
common::Status rebind_logical_device(DeviceManager& manager, const DeviceMap& devices, LogicalDevice& device,
                                     const std::shared_ptr<events::EventEmitter>& emitter, RebindOptions options = {});
// Rebinds the port's device; a failure is logged and the runner synchronised anyway.
void restore_device_config(DeviceManager& manager, std::string_view port,
                           const std::shared_ptr<events::EventEmitter>& emitter);
// Exports under the device map lock, then writes without it; failures are logged. A failed
// write is written again (from the live device) until it lands or the device is gone.
void save_device_config(DeviceManager& manager, std::string_view port);
// Sets (or with nothing clears) the preferred controller id and rebinds; null returns the device
// to automatic choice, also when its file held a preference.
common::Status set_device_controller(DeviceManager& manager, std::string_view port,
                                     const std::optional<std::string>& controller_id,
                                     const std::shared_ptr<events::EventEmitter>& emitter);

// After the rebind that should have followed the loss of the active candidate failed: the
// device takes the choice over its remaining candidates, with its outputs refreshed, and a warning
// is logged. Nothing changes while the active candidate still exists.
void ensure_active_candidate(DeviceManager& manager, LogicalDevice& device);

}  // namespace manager::devices

namespace manager::persisted {

struct ExportedDevice {
  std::string device_id;
  PersistedDeviceConfig config;
  bool bound = false;  // the device's settings are those of its file (LogicalDevice::bound)
};

// With the device map locked: the device's live configuration (takes its settings lock).
PersistedDeviceConfig export_logical_device(const DeviceManager& manager, const LogicalDevice& device);
// Locks the device map; "Device not found" for an unknown port.
common::Result<ExportedDevice> export_device_config_by_port(DeviceManager& manager, std::string_view port);

}  // namespace manager::persisted
