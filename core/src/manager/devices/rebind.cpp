#include "manager/devices/rebind.h"

#include <mutex>

#include <fmt/format.h>

#include "logger/log.h"
#include "manager/device_manager.h"
#include "manager/persisted_apply.h"
#include "manager/remap.h"
#include "manager/runner/runner.h"

namespace manager::persisted {

PersistedDeviceConfig export_logical_device(const DeviceManager& manager, const LogicalDevice& device) {
  const auto* active = device.active_candidate();
  std::lock_guard settings(device.settings->mutex);
  DeviceExportView view{device.settings->state,
                        device.id,
                        device.device_path,
                        device.preferred_controller_id,
                        device.candidate_identities(),
                        active ? active->controller_id : std::string()};
  return export_device_config(view, manager.catalog());
}

common::Result<ExportedDevice> export_device_config_by_port(DeviceManager& manager, std::string_view port) {
  auto devices = manager.lock_devices();
  auto it = devices->find(port);
  if (it == devices->end()) return common::fail("Device not found");
  return ExportedDevice{it->second.id, export_logical_device(manager, it->second), it->second.bound};
}

}  // namespace manager::persisted

namespace manager::devices {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::devices";

std::string controller_id_of(const LogicalDevice& device, const std::string& candidate_id) {
  auto it = device.candidates.find(candidate_id);
  return it == device.candidates.end() ? std::string() : it->second.controller_id;
}

// Makes `candidate_id` the active candidate and copies its path and key.
void activate(LogicalDevice& device, const std::string& candidate_id) {
  device.active_controller_id = candidate_id;
  if (auto it = device.candidates.find(candidate_id); it != device.candidates.end()) {
    device.device_path = it->second.device_path;
    device.path_key = it->second.path_key;
  }
}

// What the merge needs to know of the devices present besides `device`.
std::vector<store::PresentDevice> others_of(const DeviceMap& devices, const LogicalDevice& device) {
  std::vector<store::PresentDevice> others;
  for (const auto& [port, other] : devices) {
    if (&other == &device) continue;
    store::PresentDevice present;
    for (const auto& identity : other.candidate_identities()) present.identity_keys.push_back(identity.key());
    present.location = other.location();
    if (other.bound) present.id = other.id;
    others.push_back(std::move(present));
  }
  return others;
}

std::vector<device::OutputShape> output_shapes_of(const LogicalDevice& device) {
  std::lock_guard settings(device.settings->mutex);
  return device::output_shapes(device.settings->state.outputs);
}

// Device saves wait under the device's id: a port may be another device's by the time it lands.
std::string save_key(std::string_view device_id) { return fmt::format("devices:{}", device_id); }

// The device of that id, exported under the device map lock; nothing when no device has it.
std::optional<persisted::ExportedDevice> export_by_id(DeviceManager& manager, const std::string& device_id) {
  auto devices = manager.lock_devices();
  for (const auto& [port, device] : *devices) {
    if (device.id == device_id) {
      return persisted::ExportedDevice{device_id, persisted::export_logical_device(manager, device), device.bound};
    }
  }
  return std::nullopt;
}

// Writes the device's file from its live settings. Takes the device map lock for the export, so
// it never runs where that lock is held. The manager's own pending saves keep it when it fails,
// so the reference stays good.
//
// A device that is not bound runs without the settings stored under its id: it is gone, or back
// but not restored yet (its restore failed before applying them). Its live settings must not
// replace the stored ones, so what the store kept unwritten for it (the settings it last ran
// with) is written instead; with nothing of that kind, a save over a stored file waits until a
// rebind has applied it.
platform::PendingSaves::Save device_save(DeviceManager& manager, std::string device_id) {
  return [&manager, id = std::move(device_id)] {
    auto exported = export_by_id(manager, id);
    auto& configs = manager.device_configs();
    if (exported && exported->bound) return platform::SaveAttempt::of(configs.put(id, exported->config));
    auto unwritten = configs.put_unwritten(id);
    if (!unwritten) return platform::SaveAttempt::failed(unwritten.error());
    if (*unwritten) return platform::SaveAttempt::written();
    if (!exported) return platform::SaveAttempt::nothing_to_save("Device not found");
    if (auto stored = configs.entry(id)) {
      return platform::SaveAttempt::held(fmt::format(
          "Device config '{}' holds settings the device has not been restored with yet", stored->path.string()));
    }
    return platform::SaveAttempt::of(configs.put(id, exported->config));
  };
}

}  // namespace

common::Status rebind_logical_device(DeviceManager& manager, const DeviceMap& devices, LogicalDevice& device,
                                     const std::shared_ptr<events::EventEmitter>& emitter, RebindOptions options) {
  const auto& catalog = manager.catalog();
  std::string first = device::choose_active_controller(device.candidates, device.preferred_controller_id);

  store::DeviceConfigMergeRequest request;
  request.identities = device.candidate_identities();
  request.device_path = device.device_path;
  request.active_controller_id = controller_id_of(device, first);
  request.preferred_controller_id = device.preferred_controller_id;
  request.location = device.location();
  request.others = others_of(devices, device);
  if (device.bound) request.bound_id = device.id;

  auto exported = persisted::export_logical_device(manager, device);
  auto merged = manager.device_configs().merge_and_archive(request, device.id, exported);
  if (!merged) return std::move(merged).take_error();
  PersistedDeviceConfig& config = merged->config;
  // The merge completes a missing preference from the stored file, which a restore relies on;
  // a choice the user just made (automatic included) must win over the file instead.
  if (options.preference_from_user) config.device.preferred_controller_id = device.preferred_controller_id;

  std::string second = device::choose_active_controller(device.candidates, config.device.preferred_controller_id);
  auto before = output_shapes_of(device);
  const std::string previous_active = device.active_controller_id;
  // Bound at once when the file was written from the device itself, or is the one it is bound to
  // already; to stored settings it has not run with, only once they are applied below.
  const bool runs_with_file = !merged->stored || (device.bound && device.id == merged->key);
  device.set_id(merged->key);
  device.bound = runs_with_file;
  device.preferred_controller_id = config.device.preferred_controller_id;
  activate(device, second);

  if (auto refreshed = device.refresh_from_active_controller(catalog); !refreshed) return refreshed;
  auto after = output_shapes_of(device);
  auto remapped = device::remap_output_ids(config, before, after);
  if (!remapped.empty()) {
    logger::info(kLogTarget, "[devices] Remapped persisted output ids after device rebind",
                 {{"port", device.port}, {"remapped_outputs", remapped.size()}});
  }

  {
    const auto* active = device.active_candidate();
    auto controller = active ? active->controller : nullptr;
    auto set_leds = [&](std::string_view output_id, uint64_t leds_count) -> common::Status {
      if (!controller) return common::fail(std::string(kActiveCandidateMissing));
      auto guard = controller->lock();
      if (!guard) return common::fail(std::string(resource::controller::kControllerLockBroken));
      return (*guard)->set_output_led_count(output_id, leds_count);
    };
    std::lock_guard settings(device.settings->mutex);
    auto applied =
        persisted::apply_persisted_device_config(device.settings->state, device.port, config, catalog, set_leds);
    if (!applied) return applied;
  }
  device.bound = true;

  if (device.active_controller_id != previous_active) runner::stop_device_runner(device);
  runner::sync_device_runner(manager, device, emitter);

  // A file that cannot be written now (a full disk, a read-only folder) is written later from the
  // live device, which holds the settings just restored: the device runs with them meanwhile.
  if (auto put = manager.device_configs().put(device.id, persisted::export_logical_device(manager, device)); !put) {
    manager.pending_saves().keep(save_key(device.id), device_save(manager, device.id), put.error());
  }
  return {};
}

void restore_device_config(DeviceManager& manager, std::string_view port,
                           const std::shared_ptr<events::EventEmitter>& emitter) {
  auto devices = manager.lock_devices();
  auto it = devices->find(port);
  if (it == devices->end()) return;
  auto rebound = rebind_logical_device(manager, *devices, it->second, emitter);
  if (rebound) return;
  logger::warn(kLogTarget, "[devices] Failed to restore logical device config",
               {{"port", port}, {"err", rebound.error()}});
  runner::sync_device_runner(manager, it->second, emitter);
}

void save_device_config(DeviceManager& manager, std::string_view port) {
  std::optional<std::string> device_id;
  {
    auto devices = manager.lock_devices();
    if (auto it = devices->find(port); it != devices->end()) device_id = it->second.id;
  }
  if (!device_id) {
    logger::warn(kLogTarget, "[devices] Failed to export device config for saving",
                 {{"port", port}, {"err", "Device not found"}});
    return;
  }
  auto saved = manager.pending_saves().save(save_key(*device_id), device_save(manager, *device_id));
  if (saved.outcome == platform::SaveAttempt::Outcome::NothingToSave) {
    logger::warn(kLogTarget, "[devices] Failed to export device config for saving",
                 {{"port", port}, {"err", saved.error}});
  } else if (saved.outcome == platform::SaveAttempt::Outcome::Failed) {
    logger::warn(kLogTarget, "[devices] Failed to save device config", {{"port", port}, {"err", saved.error}});
  }
}

common::Status set_device_controller(DeviceManager& manager, std::string_view port,
                                     const std::optional<std::string>& controller_id,
                                     const std::shared_ptr<events::EventEmitter>& emitter) {
  auto devices = manager.lock_devices();
  auto it = devices->find(port);
  if (it == devices->end()) return common::fail("Device not found");
  it->second.preferred_controller_id = controller_id;
  return rebind_logical_device(manager, *devices, it->second, emitter, RebindOptions{.preference_from_user = true});
}

void ensure_active_candidate(DeviceManager& manager, LogicalDevice& device) {
  if (device.active_candidate() != nullptr || device.candidates.empty()) return;
  const std::string removed = device.active_controller_id;
  activate(device, device::choose_active_controller(device.candidates, device.preferred_controller_id));
  logger::warn(kLogTarget, "[devices] Active controller gone without a rebind; using the choice among the remaining",
               {{"port", device.port}, {"removed", removed}, {"active", device.active_controller_id}});
  if (auto refreshed = device.refresh_from_active_controller(manager.catalog()); !refreshed) {
    logger::warn(kLogTarget, "[devices] Failed to refresh device from its new active controller",
                 {{"port", device.port}, {"err", refreshed.error()}});
  }
}

}  // namespace manager::devices
