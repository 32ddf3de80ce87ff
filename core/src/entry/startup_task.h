#pragma once
// The start-up task: after the port is announced, load plugins, discover devices and start
// extensions, one phase after the other, each on the blocking pool, recording progress in the
// start-up status.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "events/event.h"
#include "extension/host.h"
#include "manager/devices.h"
#include "manager/discovery.h"
#include "platform/pending_saves.h"
#include "model/startup_status.h"
#include "telemetry/events.h"

namespace entry {

// The blocking work of the three phases. A job that throws did not finish normally.
struct StartupJobs {
  std::function<common::Status()> load_plugins;
  std::function<void()> discover_devices;
  std::function<void()> start_extensions;
  // Runs once the plugin phase succeeded, before "plugins-changed" (the plugin inventory event).
  std::function<void()> plugins_loaded{};
};

// The plugins phase: the enabled state from plugins.json, the repair of a change of the store a
// stopped run left (in every mode), folders, import and registries. `builtin_dir` is the plugins
// folder shipped beside Core (nothing: look beside the executable); `saves` keeps writes of
// plugins.json that fail.
common::Status load_plugins_at_startup(const std::filesystem::path& config_dir, bool bundled_only,
                                       runtime::StartupStatusTracker& tracker,
                                       const std::optional<std::filesystem::path>& builtin_dir = std::nullopt,
                                       platform::PendingSaves* saves = nullptr);

// Every plugin of the effect, controller and extension registries, in that order.
std::vector<telemetry::events::PluginInventoryEntry> installed_plugin_inventory();

StartupJobs default_startup_jobs(std::filesystem::path config_dir, bool bundled_only,
                                 std::shared_ptr<runtime::StartupStatusTracker> tracker,
                                 std::shared_ptr<manager::DeviceManager> devices,
                                 std::shared_ptr<events::EventEmitter> emitter,
                                 std::shared_ptr<plugin::extension::ExtensionManager> extensions,
                                 std::shared_ptr<manager::discovery::DiscoveryThreads> discovery);

// The task body; `blocking` is the executor of the pool for blocking work.
boost::asio::awaitable<void> startup_task(StartupJobs jobs, std::shared_ptr<runtime::StartupStatusTracker> tracker,
                                          std::shared_ptr<events::EventEmitter> emitter,
                                          boost::asio::any_io_executor blocking);

}  // namespace entry
