#include "manager/devices/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "logger/log.h"
#include "manager/device_manager.h"
#include "manager/devices/rebind.h"
#include "manager/runner/runner.h"

namespace manager::devices {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::devices";

void sort_unique(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Rebinds a device that lost its active candidate. When that fails the device must still name a
// candidate it has, so it falls back to the choice among the remaining ones.
void rebind_after_removal(DeviceManager& manager, DeviceMap& devices, LogicalDevice& device,
                          const std::shared_ptr<events::EventEmitter>& emitter, std::string_view failure) {
  auto rebound = rebind_logical_device(manager, devices, device, emitter);
  if (rebound) return;
  logger::warn(kLogTarget, failure, {{"port", device.port}, {"err", rebound.error()}});
  ensure_active_candidate(manager, device);
  runner::sync_device_runner(manager, device, emitter);
}

std::set<std::string> known_port_keys(DeviceManager& manager) {
  std::set<std::string> keys;
  auto devices = manager.lock_devices();
  for (const auto& [port, device] : *devices) {
    for (const auto& [id, candidate] : device.candidates) {
      if (candidate.kind != CandidateKind::Extension) keys.insert(candidate.port_key);
    }
  }
  return keys;
}

}  // namespace

std::optional<AttachedDevice> attach_controller(DeviceManager& manager,
                                                std::unique_ptr<resource::controller::Controller> controller,
                                                CandidateKind kind) {
  uint64_t order = manager.next_candidate_order();
  auto built = device::candidate_from_controller(std::move(controller), kind, order);
  auto devices = manager.lock_devices();
  if (device::find_port_by_candidate(*devices, built.candidate.id)) return std::nullopt;
  // Joins the device, which tells the new controller the device's id.
  auto join = [](LogicalDevice& device, ControllerCandidate candidate) {
    if (candidate.controller) candidate.controller->assign_device_id(device.id);
    std::string id = candidate.id;
    device.candidates.emplace(std::move(id), std::move(candidate));
  };
  for (auto& [port, device] : *devices) {
    if (device.path_key == built.candidate.path_key) {
      join(device, std::move(built.candidate));
      return AttachedDevice{port, device.id};
    }
  }
  std::string port = built.candidate.device_path;
  std::string id = device::first_id(*devices, built.candidate);
  auto created = LogicalDevice::create(port, std::move(built.candidate), built.outputs, manager.catalog());
  auto [it, inserted] = devices->try_emplace(port, std::move(created));
  if (inserted) {
    it->second.set_id(std::move(id));
  } else {
    // A device already sits under this port with another path key: it takes the candidate.
    join(it->second, std::move(created.candidates.begin()->second));
  }
  return AttachedDevice{it->first, it->second.id};
}

ControllerSyncResult sync_controller_probes(DeviceManager& manager,
                                            std::vector<std::unique_ptr<resource::controller::Controller>> probes,
                                            const std::set<std::string>& present_port_keys,
                                            const std::shared_ptr<events::EventEmitter>& emitter) {
  ControllerSyncResult result;
  std::vector<std::unique_ptr<resource::controller::Controller>> kept;
  std::set<std::string> kept_ports;
  std::set<std::string> probe_keys;
  for (auto& probe : probes) {
    std::string port = probe->port();
    if (!kept_ports.insert(port).second) {
      logger::warn(kLogTarget, "[devices] Duplicate controller port from probes; keeping first",
                   {{"controller_port", port}});
      continue;
    }
    probe_keys.insert(HardwareId::key_for_path(port));
    kept.push_back(std::move(probe));
  }
  probes.clear();

  std::vector<std::string> vanished;
  {
    auto devices = manager.lock_devices();
    for (const auto& [port, device] : *devices) {
      for (const auto& [id, candidate] : device.candidates) {
        if (candidate.kind == CandidateKind::Probed && !kept_ports.contains(id) &&
            !probe_keys.contains(candidate.port_key) && !present_port_keys.contains(candidate.port_key)) {
          vanished.push_back(id);
        }
      }
    }
  }
  for (const auto& id : vanished) {
    if (auto port = remove_controller_candidate(manager, id, emitter)) result.detached.push_back(*port);
  }

  // Every probe is attached before any is restored, so that each restore sees all devices of the
  // scan: identical devices then find their own files by where they are, whatever their order.
  for (auto& probe : kept) {
    if (auto attached = attach_controller(manager, std::move(probe), CandidateKind::Probed)) {
      result.attached.push_back(std::move(*attached));
    }
  }
  for (const auto& attached : result.attached) restore_device_config(manager, attached.port, emitter);

  auto devices = manager.lock_devices();
  for (auto& [port, device] : *devices) {
    ensure_active_candidate(manager, device);
    // A held controller answers nothing: the call that keeps it holds its lock.
    if (const auto* active = device.active_candidate(); active != nullptr && active->held) continue;
    if (auto refreshed = device.refresh_from_active_controller(manager.catalog()); !refreshed) {
      logger::warn(kLogTarget, "[devices] Failed to refresh device outputs",
                   {{"port", port}, {"err", refreshed.error()}});
    }
  }
  return result;
}

ControllerSyncResult scan_new_controllers(DeviceManager& manager, const inventory::PortInventory& inventory,
                                          const std::shared_ptr<events::EventEmitter>& emitter) {
  auto ports = inventory.enumerate_ports();
  auto present = inventory::port_key_set(ports);
  auto controllers = inventory.create_controllers(ports, known_port_keys(manager));
  return sync_controller_probes(manager, std::move(controllers), present, emitter);
}

ControllerSyncResult rescan_controllers(DeviceManager& manager, const inventory::PortInventory& inventory,
                                        bool recreate_serial, bool recreate_hid,
                                        const std::shared_ptr<events::EventEmitter>& emitter) {
  auto ports = inventory.enumerate_ports();
  auto present = inventory::port_key_set(ports);
  std::set<std::string> selected;
  for (const auto& port : ports) {
    bool hid = port.kind == inventory::DiscoveredPort::Kind::Hid;
    if ((hid && recreate_hid) || (!hid && recreate_serial)) selected.insert(port.port_key());
  }
  std::vector<std::string> removed_ports;
  if (!selected.empty()) {
    std::vector<std::string> ids;
    {
      auto devices = manager.lock_devices();
      ids = device::candidates_on_ports(*devices, selected);
    }
    for (const auto& id : ids) {
      if (auto port = remove_controller_candidate(manager, id, emitter)) removed_ports.push_back(*port);
    }
  }
  auto controllers = inventory.create_controllers(ports, known_port_keys(manager));
  auto result = sync_controller_probes(manager, std::move(controllers), present, emitter);
  for (auto& port : removed_ports) {
    if (std::find(result.detached.begin(), result.detached.end(), port) == result.detached.end()) {
      result.detached.push_back(std::move(port));
    }
  }
  return result;
}

std::optional<std::string> remove_controller_candidate(DeviceManager& manager, std::string_view candidate_id,
                                                       const std::shared_ptr<events::EventEmitter>& emitter) {
  std::optional<ControllerCandidate> removed;
  std::string port;
  bool rebind = false;
  runner::RetiredRunners retired;
  {
    auto devices = manager.lock_devices();
    auto found = device::find_port_by_candidate(*devices, candidate_id);
    if (!found) return std::nullopt;
    port = *found;
    auto it = devices->find(port);
    LogicalDevice& device = it->second;
    const bool was_active = device.active_controller_id == candidate_id;
    auto node = device.candidates.extract(std::string(candidate_id));
    removed = std::move(node.mapped());
    if (device.candidates.empty()) {
      retired.retire(device);
      devices->erase(it);
    } else if (was_active) {
      retired.retire(device);
      rebind = true;
    }
  }
  // The runner may still be writing a frame to the removed controller: it ends before the
  // controller shuts down and before a successor starts.
  retired.join();
  removed->shutdown();
  if (rebind) {
    auto devices = manager.lock_devices();
    if (auto it = devices->find(port); it != devices->end()) {
      rebind_after_removal(manager, *devices, it->second, emitter,
                           "[devices] Failed to refresh logical device after candidate removal");
    }
  }
  return port;
}

common::Result<std::string> remove_extension_device(DeviceManager& manager, std::string_view candidate_id,
                                                    const std::shared_ptr<events::EventEmitter>& emitter) {
  {
    auto devices = manager.lock_devices();
    auto port = device::find_port_by_candidate(*devices, candidate_id);
    if (!port) return common::fail(fmt::format("Extension device '{}' not found", candidate_id));
    const auto& candidate = devices->find(*port)->second.candidates.find(std::string(candidate_id))->second;
    if (candidate.kind != CandidateKind::Extension) {
      return common::fail(fmt::format("Controller '{}' is not an extension device", candidate_id));
    }
  }
  auto port = remove_controller_candidate(manager, candidate_id, emitter);
  if (!port) return common::fail(fmt::format("Extension device '{}' not found", candidate_id));
  return *port;
}

std::vector<std::string> remove_candidates_batch(DeviceManager& manager, const std::vector<std::string>& plugin_ids,
                                                 const std::shared_ptr<events::EventEmitter>& emitter) {
  std::vector<std::string> affected;
  if (plugin_ids.empty()) return affected;
  std::vector<ControllerCandidate> removed;
  std::vector<std::string> to_rebind;
  runner::RetiredRunners retired;
  {
    auto devices = manager.lock_devices();
    std::vector<std::string> ports;
    for (const auto& [port, device] : *devices) ports.push_back(port);
    for (const auto& port : ports) {
      auto it = devices->find(port);
      LogicalDevice& device = it->second;
      std::vector<std::string> ids;
      for (const auto& [id, candidate] : device.candidates) {
        if (candidate.plugin_id &&
            std::find(plugin_ids.begin(), plugin_ids.end(), *candidate.plugin_id) != plugin_ids.end()) {
          ids.push_back(id);
        }
      }
      if (ids.empty()) continue;
      affected.push_back(port);
      bool active_removed = false;
      for (const auto& id : ids) {
        active_removed = active_removed || id == device.active_controller_id;
        removed.push_back(std::move(device.candidates.extract(id).mapped()));
      }
      if (device.candidates.empty()) {
        retired.retire(device);
        devices->erase(it);
      } else if (active_removed) {
        retired.retire(device);
        to_rebind.push_back(port);
      }
    }
    sort_unique(affected);
    sort_unique(to_rebind);
  }
  retired.join();
  for (const auto& candidate : removed) candidate.shutdown();
  if (!to_rebind.empty()) {
    auto devices = manager.lock_devices();
    for (const auto& port : to_rebind) {
      if (auto it = devices->find(port); it != devices->end()) {
        rebind_after_removal(manager, *devices, it->second, emitter,
                             "[devices] Failed to refresh logical device after batched candidate removal");
      }
    }
  }
  return affected;
}

std::vector<std::string> remove_extension_devices(DeviceManager& manager, std::string_view extension_id,
                                                  const std::shared_ptr<events::EventEmitter>& emitter) {
  return remove_candidates_batch(manager, {std::string(extension_id)}, emitter);
}

common::Result<std::string> update_extension_output(DeviceManager& manager, std::string_view candidate_id,
                                                    std::string_view output_id, uint64_t leds_count,
                                                    const std::optional<MatrixMap>& matrix) {
  auto devices = manager.lock_devices();
  auto port = device::find_port_by_candidate(*devices, candidate_id);
  if (!port) return common::fail("Device not found");
  LogicalDevice& device = devices->find(*port)->second;
  auto candidate = device.candidates.find(std::string(candidate_id));
  if (candidate == device.candidates.end()) return common::fail("Controller candidate not found");
  const bool active = device.active_controller_id == candidate_id;
  // The settings must have the output before the controller is changed, so that a refusal leaves
  // the controller and the settings in step.
  if (active) {
    std::lock_guard settings(device.settings->mutex);
    if (device.settings->state.find_output(output_id) == nullptr) {
      return common::fail(fmt::format("Output '{}' not found", output_id));
    }
  }
  {
    auto guard = candidate->second.controller->lock();
    if (!guard) return common::fail(std::string(resource::controller::kControllerLockBroken));
    auto changed = matrix ? (*guard)->update_output(output_id, leds_count, matrix)
                          : (*guard)->set_output_led_count(output_id, leds_count);
    if (!changed) return std::move(changed).take_error();
  }
  if (active) {
    std::lock_guard settings(device.settings->mutex);
    auto* output = device.settings->state.find_output(output_id);
    output->leds_count = leds_count;
    if (matrix) output->matrix = matrix;
    manager.edit_previews().set_restore_leds_count(*port, output_id, leds_count);
  }
  return *port;
}

}  // namespace manager::devices
