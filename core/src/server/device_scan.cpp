#include "server/device_scan.h"

#include "manager/devices.h"
#include "manager/linked.h"
#include "server/broadcaster.h"
#include "telemetry/events.h"

namespace server::broadcaster {

void report_device_changes(manager::DeviceManager& devices, const manager::devices::ControllerSyncResult& outcome,
                           const std::shared_ptr<EventEmitter>& emitter) {
  if (devices.linked_control_enabled() && !outcome.attached.empty()) {
    std::vector<std::string> ports;
    for (const auto& attached : outcome.attached) ports.push_back(attached.port);
    manager::linked::sync_new_device(devices, ports, emitter);
  }
  auto& telemetry = devices.telemetry();
  if (!telemetry.is_enabled()) return;
  for (const auto& attached : outcome.attached) {
    auto record = devices.get_device(attached.port);
    if (!record) continue;
    telemetry.capture("device_connected", telemetry::events::device_connected_properties(*record));
  }
  for (const auto& port : outcome.detached) {
    telemetry.capture("device_disconnected", telemetry::events::device_disconnected_properties(port));
  }
}

void rescan_devices_and_emit(manager::DeviceManager& devices, const std::shared_ptr<EventEmitter>& emitter) {
  auto outcome = manager::devices::rescan_controllers(devices, devices.inventory(), true, false, emitter);
  if (outcome.changed()) report_device_changes(devices, outcome, emitter);
  emit_devices_changed(devices, *emitter);
}

void rescan_after_device_change(manager::DeviceManager& devices, const std::shared_ptr<EventEmitter>& emitter) {
  auto outcome = manager::devices::rescan_controllers(devices, devices.inventory(), true, true, emitter);
  if (!outcome.changed()) return;
  report_device_changes(devices, outcome, emitter);
  emit_devices_changed(devices, *emitter);
}

void scan_new_controllers_and_emit(manager::DeviceManager& devices, const std::shared_ptr<EventEmitter>& emitter) {
  auto outcome = manager::devices::scan_new_controllers(devices, devices.inventory(), emitter);
  if (!outcome.changed()) return;
  report_device_changes(devices, outcome, emitter);
  emit_devices_changed(devices, *emitter);
}

}  // namespace server::broadcaster
