#pragma once
// The rescans that the API and the discovery triggers run, and the report of what a scan
// changed: linked settings onto new devices, connect and disconnect telemetry, then
// "devices-changed" for the clients.

#include <memory>
#include <string>
#include <vector>

#include "events/event.h"
#include "manager/devices/registry.h"

namespace manager {
class DeviceManager;
}

namespace manager::device_scan {

// The manual scan: serial controllers are rebuilt and new ports get controllers; the report when
// something changed, then always "devices-changed".
void rescan_devices_and_emit(manager::DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter);
// After a resume: serial and HID controllers are rebuilt; report and event only on a change.
void rescan_after_device_change(manager::DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter);
// Controllers for new ports only; report and event only on a change.
void scan_new_controllers_and_emit(manager::DeviceManager& devices,
                                   const std::shared_ptr<events::EventEmitter>& emitter);
// Controllers whose port hung up are taken out as if unplugged, then new ports are scanned for (a
// port that is back gets a new controller); report and "devices-changed" on a change.
void remove_gone_controllers_and_emit(manager::DeviceManager& devices, const std::vector<std::string>& candidate_ids,
                                      const std::shared_ptr<events::EventEmitter>& emitter);
// Sends no event: the callers emit "devices-changed" afterwards.
void report_device_changes(manager::DeviceManager& devices, const manager::devices::ControllerSyncResult& outcome,
                           const std::shared_ptr<events::EventEmitter>& emitter);

}  // namespace manager::device_scan
