#include "manager/device_manager.h"

#include <algorithm>

#include "logger/log.h"
#include "manager/operations/records.h"
#include "manager/runner/runner.h"
#include "model/device_records.h"

namespace manager {

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager";
// The settings files' saves log as the store that writes them.
constexpr std::string_view kStoreLogTarget = "core_lib::manager::store";

std::vector<std::string> output_ids(const DeviceScopeState& settings) {
  std::vector<std::string> ids;
  ids.reserve(settings.outputs.size());
  for (const auto& output : settings.outputs) ids.push_back(output.id);
  return ids;
}

std::vector<std::string> sorted_ports(std::vector<std::string> ports) {
  std::stable_sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

// Re-evaluates the runners of the ports; gives the sorted, distinct ports.
std::vector<std::string> refresh_runners(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter,
                                         const std::vector<std::string>& ports, std::string_view failure) {
  auto sorted = sorted_ports(ports);
  for (const auto& port : sorted) {
    if (auto refreshed = runner::refresh_device_runner(manager, port, emitter); !refreshed) {
      logger::debug(kLogTarget, failure, {{"port", port}, {"err", refreshed.error()}});
    }
  }
  return sorted;
}

}  // namespace

DeviceManager::DeviceManager(DeviceManagerOptions options)
    : config_dir_(std::move(options.config_dir)),
      catalog_(options.catalog ? std::move(options.catalog)
                               : std::make_shared<const plugin::effect::catalog::EmptyCatalog>()),
      led_locks_(std::make_shared<LedLockStore>(&output_ids)),
      edit_previews_(std::make_shared<EditPreviewStore>(std::move(options.preview_now))),
      demand_sources_{std::make_shared<runner::EffectRunnerDemand>(catalog_), led_locks_, edit_previews_},
      controller_display_name_(std::move(options.controller_display_name)),
      telemetry_(options.telemetry ? std::move(options.telemetry) : std::make_shared<telemetry::InactiveTelemetry>()),
      runner_clock_(options.runner_clock ? std::move(options.runner_clock)
                                         : std::make_shared<runner::SteadyRunnerClock>()),
      inventory_(options.inventory ? std::move(options.inventory) : std::make_shared<const inventory::NoPorts>()),
      runner_restart_backoff_(options.runner_restart_backoff),
      runner_stop_grace_(options.runner_stop_grace),
      left_behind_(options.left_behind ? std::move(options.left_behind)
                                       : std::make_shared<common::LeftBehindThreads>()),
      device_configs_(config_dir_),
      pause_mode_enabled_(options.pause_mode_enabled),
      pending_saves_(kStoreLogTarget, options.save_retry_interval) {}

DeviceManager::~DeviceManager() {
  // First, while every member still lives: the stores outlive the manager (runners share them),
  // and clearing a callback waits until a notification running on another thread has returned.
  led_locks_->set_change_callback(nullptr);
  edit_previews_->set_change_callback(nullptr);
}

DeviceManager::LockedDevices DeviceManager::lock_devices() const {
  return LockedDevices(std::unique_lock(devices_mutex_), devices_);
}

std::optional<DeviceManager::LockedDevices> DeviceManager::try_lock_devices() const {
  std::unique_lock lock(devices_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return LockedDevices(std::move(lock), devices_);
}

std::shared_ptr<events::EventEmitter> DeviceManager::watched_emitter() const {
  std::lock_guard lock(watched_emitter_mutex_);
  return watched_emitter_;
}

void DeviceManager::watch_led_locks(std::shared_ptr<events::EventEmitter> emitter) {
  {
    std::lock_guard lock(watched_emitter_mutex_);
    watched_emitter_ = emitter;
  }
  led_locks_->set_change_callback([this, emitter = std::move(emitter)](const std::vector<std::string>& ports) {
    on_led_locks_changed(*this, emitter, ports);
  });
}

void DeviceManager::watch_edit_previews(std::shared_ptr<events::EventEmitter> emitter) {
  {
    std::lock_guard lock(watched_emitter_mutex_);
    watched_emitter_ = emitter;
  }
  edit_previews_->set_change_callback([this, emitter = std::move(emitter)](const std::vector<std::string>& ports) {
    on_edit_preview_changed(*this, emitter, ports);
  });
}

std::vector<nlohmann::json> DeviceManager::list_devices() const {
  std::vector<nlohmann::json> out;
  for (const auto& device : operations::list_devices(*this)) out.push_back(api::dto::to_json(device));
  return out;
}

common::Result<nlohmann::json> DeviceManager::get_device(std::string_view port) const {
  auto device = operations::get_device(*this, port);
  if (!device) return std::move(device).take_error();
  return api::dto::to_json(*device);
}

void on_led_locks_changed(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter,
                          const std::vector<std::string>& ports) {
  auto sorted = refresh_runners(manager, emitter, ports, "[demand] Failed to refresh runner state");
  nlohmann::json locks = nlohmann::json::array();
  for (const auto& lock : manager.led_locks().locks_for_ports(sorted)) locks.push_back(api::dto::to_json(lock));
  if (emitter) emitter->emit("led-locks-changed", {{"affectedPorts", sorted}, {"locks", std::move(locks)}});
}

void on_edit_preview_changed(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter,
                             const std::vector<std::string>& ports) {
  refresh_runners(manager, emitter, ports, "[preview] Failed to refresh runner state");
}

}  // namespace manager
