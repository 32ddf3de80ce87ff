#pragma once
// The device map's maintenance: attaching controllers as candidates of logical devices,
// reconciling the map with a hardware scan, removing candidates when their hardware, plugin or
// extension goes away, and changing the outputs of extension devices. Each operation returns what
// changed; its callers report it (telemetry, "devices-changed").

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "events/event.h"
#include "manager/device.h"
#include "manager/inventory.h"
#include "resource/controller/controller.h"

namespace manager {
class DeviceManager;
}

namespace manager::devices {

struct AttachedDevice {
  std::string port;
  std::string device_id;

  bool operator==(const AttachedDevice&) const = default;
};

struct ControllerSyncResult {
  std::vector<AttachedDevice> attached;  // in the order of attaching
  std::vector<std::string> detached;     // ports that lost a candidate

  bool changed() const { return !attached.empty() || !detached.empty(); }
};

// Adds the controller to the device with its path key, or creates a device; nothing when its
// port is already a candidate somewhere. Applies no stored configuration (restore does).
std::optional<AttachedDevice> attach_controller(DeviceManager& manager,
                                                std::unique_ptr<resource::controller::Controller> controller,
                                                CandidateKind kind);
// Removes probed candidates that vanished, attaches and restores the probes, then refreshes every
// device from its active controller.
ControllerSyncResult sync_controller_probes(DeviceManager& manager,
                                            std::vector<std::unique_ptr<resource::controller::Controller>> probes,
                                            const std::set<std::string>& present_port_keys,
                                            const std::shared_ptr<events::EventEmitter>& emitter);
ControllerSyncResult scan_new_controllers(DeviceManager& manager, const inventory::PortInventory& inventory,
                                          const std::shared_ptr<events::EventEmitter>& emitter);
// Re-creates the controllers of the present ports of the chosen kinds, then scans.
ControllerSyncResult rescan_controllers(DeviceManager& manager, const inventory::PortInventory& inventory,
                                        bool recreate_serial, bool recreate_hid,
                                        const std::shared_ptr<events::EventEmitter>& emitter);

// Gives the port of the device that held the candidate (also when that device is gone).
std::optional<std::string> remove_controller_candidate(DeviceManager& manager, std::string_view candidate_id,
                                                       const std::shared_ptr<events::EventEmitter>& emitter);
common::Result<std::string> remove_extension_device(DeviceManager& manager, std::string_view candidate_id,
                                                    const std::shared_ptr<events::EventEmitter>& emitter);
// Removes every candidate owned by one of the plugins; the affected ports, sorted and distinct.
std::vector<std::string> remove_candidates_batch(DeviceManager& manager, const std::vector<std::string>& plugin_ids,
                                                 const std::shared_ptr<events::EventEmitter>& emitter);
std::vector<std::string> remove_extension_devices(DeviceManager& manager, std::string_view extension_id,
                                                  const std::shared_ptr<events::EventEmitter>& emitter);
// Changes an output's LED count (and matrix) through the candidate's controller and, for the
// active candidate, in the settings tree; gives the device's port.
common::Result<std::string> update_extension_output(DeviceManager& manager, std::string_view candidate_id,
                                                    std::string_view output_id, uint64_t leds_count,
                                                    const std::optional<MatrixMap>& matrix);

}  // namespace manager::devices
