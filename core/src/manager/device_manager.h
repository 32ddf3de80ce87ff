#pragma once
// The one object through which Core owns its devices: the device map, the device-configuration
// store, the LED-lock and edit-preview stores, the runner-demand sources, the effect catalog,
// and the process-wide linked-control and pause-mode switches. Created once at start-up and
// shared by the API handlers, the plugin API, the tray actions and the frame runners.
//
// Lock order, kept everywhere: the device map, then one device's settings lock, then inside it
// a store's own lock; a controller lock alone or inside one settings lock; the configuration
// store's lock with the device map held (rebind) or alone (save), never the reverse.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/left_behind.h"
#include "common/result.h"
#include "events/event.h"
#include "manager/device.h"
#include "manager/edit_preview.h"
#include "manager/inventory.h"
#include "manager/lock.h"
#include "manager/runner/clock.h"
#include "manager/runner/demand.h"
#include "manager/store/device_store.h"
#include "model/device_records.h"
#include "platform/pending_saves.h"
#include "plugin/effect/catalog.h"
#include "telemetry/telemetry.h"

namespace manager {

// The display name of the plugin behind a controller id: a controller plugin whose id is the
// controller id or "controller." + its id, else an extension whose "extension." + id is the
// controller id or its prefix followed by "."; localized through the plugin's locales. Nothing
// when no plugin matches.
using ControllerDisplayName = std::function<std::optional<api::dto::LocalizedText>(std::string_view controller_id)>;

struct DeviceManagerOptions {
  DeviceManagerOptions(std::filesystem::path dir, bool pause_mode = true)
      : config_dir(std::move(dir)), pause_mode_enabled(pause_mode) {}

  std::filesystem::path config_dir;
  // false with --disable-pause-mode: no scope is then stored or reported as paused.
  bool pause_mode_enabled = true;
  // The effect catalog; none means a catalog that knows no effect.
  std::shared_ptr<const plugin::effect::catalog::EffectCatalog> catalog;
  // Names from the plugin registries; none means every controller goes by its own name.
  ControllerDisplayName controller_display_name;
  // The clock of the edit-preview sessions; tests move it by hand.
  PreviewNow preview_now = &PreviewClock::now;
  // Where usage events of scope changes go; none means they are dropped.
  std::shared_ptr<telemetry::Telemetry> telemetry;
  // The time source of the frame runners; none means the steady clock.
  std::shared_ptr<runner::RunnerClock> runner_clock;
  // How long a runner that ended after a failed controller write stays down before it is started
  // again; doubled for every quick failure in a row, up to four times this. The bound keeps a
  // device that recovers from a long fault dark for at most about a second.
  std::chrono::nanoseconds runner_restart_backoff = std::chrono::milliseconds(250);
  // The ports of the machine and the controllers for them; none means no port is ever found.
  std::shared_ptr<const inventory::PortInventory> inventory;
  // How long a settings file whose save failed waits before it is written again.
  std::chrono::milliseconds save_retry_interval = platform::kSaveRetryInterval;
  // How long a stop waits for a runner thread before it leaves the thread behind.
  std::chrono::nanoseconds runner_stop_grace = runner::kRunnerStopGrace;
  // Where runner threads given up on are counted; none means a count of the manager's own.
  std::shared_ptr<common::LeftBehindThreads> left_behind;
};

class DeviceManager {
 public:
  // The device map with its lock held for as long as the value lives.
  class LockedDevices {
   public:
    LockedDevices(std::unique_lock<std::mutex> lock, DeviceMap& map) : lock_(std::move(lock)), map_(&map) {}
    DeviceMap& operator*() const { return *map_; }
    DeviceMap* operator->() const { return map_; }

   private:
    std::unique_lock<std::mutex> lock_;
    DeviceMap* map_;
  };

  // Preloads the device configuration files; a failed preload leaves the index empty.
  explicit DeviceManager(DeviceManagerOptions options);
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;
  ~DeviceManager();

  const std::filesystem::path& config_dir() const { return config_dir_; }
  const plugin::effect::catalog::EffectCatalog& catalog() const { return *catalog_; }
  const std::shared_ptr<const plugin::effect::catalog::EffectCatalog>& catalog_ptr() const { return catalog_; }
  LedLockStore& led_locks() const { return *led_locks_; }
  EditPreviewStore& edit_previews() const { return *edit_previews_; }
  const std::shared_ptr<LedLockStore>& led_locks_ptr() const { return led_locks_; }
  const std::shared_ptr<EditPreviewStore>& edit_previews_ptr() const { return edit_previews_; }
  const std::shared_ptr<runner::RunnerClock>& runner_clock() const { return runner_clock_; }
  std::chrono::nanoseconds runner_restart_backoff() const { return runner_restart_backoff_; }
  std::chrono::nanoseconds runner_stop_grace() const { return runner_stop_grace_; }
  const std::shared_ptr<common::LeftBehindThreads>& left_behind() const { return left_behind_; }
  const runner::RunnerDemandSources& demand_sources() const { return demand_sources_; }
  store::DeviceConfigStore& device_configs() { return device_configs_; }
  // Saves of the device files and of Core's own settings files that failed, written again until
  // they land. Saves kept here may use the manager: they go before any other member.
  platform::PendingSaves& pending_saves() { return pending_saves_; }
  const ControllerDisplayName& controller_display_name() const { return controller_display_name_; }
  telemetry::Telemetry& telemetry() const { return *telemetry_; }
  const inventory::PortInventory& inventory() const { return *inventory_; }

  bool pause_mode_enabled() const { return pause_mode_enabled_.load(std::memory_order_relaxed); }
  void set_pause_mode_enabled(bool enabled) { pause_mode_enabled_.store(enabled, std::memory_order_relaxed); }
  bool linked_control_enabled() const { return linked_control_.load(std::memory_order_relaxed); }
  void set_linked_control_enabled(bool enabled) { linked_control_.store(enabled, std::memory_order_relaxed); }

  // The next ordering number of a controller candidate.
  uint64_t next_candidate_order() { return candidate_counter_.fetch_add(1); }

  LockedDevices lock_devices() const;
  // The device map when its lock is free right now; nothing otherwise.
  std::optional<LockedDevices> try_lock_devices() const;

  // Installs the stores' change callbacks: the affected ports' runners are re-evaluated, and a
  // lock change is announced as "led-locks-changed". The callbacks hold no reference to the
  // manager: the destructor takes them out of the stores (waiting for one that is running) before
  // anything else goes, so a notification never keeps the manager alive and its destructor never
  // runs inside one, where it would wait for the store's callback lock its own thread holds.
  void watch_led_locks(std::shared_ptr<events::EventEmitter> emitter);
  void watch_edit_previews(std::shared_ptr<events::EventEmitter> emitter);
  // The emitter last given to the watch calls (the process's), for callers that hold theirs only
  // by reference; null before.
  std::shared_ptr<events::EventEmitter> watched_emitter() const;

  // The client records of all devices, in map order (by port), as JSON.
  std::vector<nlohmann::json> list_devices() const;
  // The client record of the device at `port`, or "Device not found".
  common::Result<nlohmann::json> get_device(std::string_view port) const;

 private:
  std::filesystem::path config_dir_;
  std::shared_ptr<const plugin::effect::catalog::EffectCatalog> catalog_;
  std::shared_ptr<LedLockStore> led_locks_;
  std::shared_ptr<EditPreviewStore> edit_previews_;
  runner::RunnerDemandSources demand_sources_;
  ControllerDisplayName controller_display_name_;
  std::shared_ptr<telemetry::Telemetry> telemetry_;
  std::shared_ptr<runner::RunnerClock> runner_clock_;
  std::shared_ptr<const inventory::PortInventory> inventory_;
  mutable std::mutex watched_emitter_mutex_;
  std::shared_ptr<events::EventEmitter> watched_emitter_;
  std::chrono::nanoseconds runner_restart_backoff_;
  std::chrono::nanoseconds runner_stop_grace_;
  std::shared_ptr<common::LeftBehindThreads> left_behind_;
  mutable std::mutex devices_mutex_;
  mutable DeviceMap devices_;
  store::DeviceConfigStore device_configs_;
  std::atomic<uint64_t> candidate_counter_{0};
  std::atomic<bool> linked_control_{false};
  std::atomic<bool> pause_mode_enabled_{true};
  // Last, so that it is destroyed first: its thread runs saves that use the members above.
  platform::PendingSaves pending_saves_;
};

// The bodies of the two change callbacks.
void on_led_locks_changed(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter,
                          const std::vector<std::string>& ports);
void on_edit_preview_changed(DeviceManager& manager, const std::shared_ptr<events::EventEmitter>& emitter,
                             const std::vector<std::string>& ports);

}  // namespace manager
