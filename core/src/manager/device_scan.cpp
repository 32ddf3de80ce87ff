#include "manager/device_scan.h"

#include "manager/devices.h"
#include "manager/linked.h"
#include "manager/runner/ops.h"
#include "telemetry/events.h"

namespace manager::device_scan {

void report_device_changes(DeviceManager& devices, const devices::ControllerSyncResult& outcome,
                           const std::shared_ptr<events::EventEmitter>& emitter) {
  if (devices.linked_control_enabled() && !outcome.attached.empty()) {
    std::vector<std::string> ports;
    for (const auto& attached : outcome.attached) ports.push_back(attached.port);
    linked::sync_new_device(devices, ports, emitter);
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

void rescan_devices_and_emit(DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter) {
  auto outcome = devices::rescan_controllers(devices, devices.inventory(), true, false, emitter);
  if (outcome.changed()) report_device_changes(devices, outcome, emitter);
  emit_devices_changed(devices, *emitter);
}

void rescan_after_device_change(DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter) {
  auto outcome = devices::rescan_controllers(devices, devices.inventory(), true, true, emitter);
  if (!outcome.changed()) return;
  report_device_changes(devices, outcome, emitter);
  emit_devices_changed(devices, *emitter);
}

void scan_new_controllers_and_emit(DeviceManager& devices, const std::shared_ptr<events::EventEmitter>& emitter) {
  auto outcome = devices::scan_new_controllers(devices, devices.inventory(), emitter);
  if (!outcome.changed()) return;
  report_device_changes(devices, outcome, emitter);
  emit_devices_changed(devices, *emitter);
}

void remove_gone_controllers_and_emit(manager::DeviceManager& devices, const std::vector<std::string>& candidate_ids,
                                      const std::shared_ptr<events::EventEmitter>& emitter) {
  manager::devices::ControllerSyncResult outcome;
  for (const auto& id : candidate_ids) {
    if (auto port = manager::devices::remove_controller_candidate(devices, id, emitter)) {
      outcome.detached.push_back(*port);
    }
  }
  auto scanned = manager::devices::scan_new_controllers(devices, devices.inventory(), emitter);
  outcome.attached = std::move(scanned.attached);
  outcome.detached.insert(outcome.detached.end(), scanned.detached.begin(), scanned.detached.end());
  if (!outcome.changed()) return;
  report_device_changes(devices, outcome, emitter);
  emit_devices_changed(devices, *emitter);
}

}  // namespace manager::device_scan
