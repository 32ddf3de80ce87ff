#include "entry/startup_task.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/log.h"
#include "manager/discovery.h"
#include "manager/store/settings_files.h"
#include "plugin/controller/registry.h"
#include "plugin/core/enabled.h"
#include "plugin/core/import.h"
#include "plugin/core/store_change.h"
#include "plugin/effect/registry.h"
#include "plugin/extension/registry.h"
#include "server/handler/plugin_changes.h"
#include "telemetry/events.h"

namespace entry {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "Core";

// A named coroutine rather than a capturing lambda: the job must live in the coroutine frame.
template <class R>
asio::awaitable<R> call_job(std::function<R()> job) {
  co_return job();
}

// Runs `job` on the blocking pool and waits for it. The error text is what the job threw.
template <class R>
asio::awaitable<std::variant<R, std::string>> run_blocking(asio::any_io_executor blocking, std::function<R()> job) {
  using Outcome = std::variant<R, std::string>;
  try {
    R value = co_await asio::co_spawn(blocking, call_job<R>(std::move(job)), asio::use_awaitable);
    co_return Outcome(std::in_place_index<0>, std::move(value));
  } catch (const std::exception& e) {
    co_return Outcome(std::in_place_index<1>, e.what());
  } catch (...) {
    co_return Outcome(std::in_place_index<1>, "unknown failure");
  }
}

asio::awaitable<std::optional<std::string>> run_blocking_void(asio::any_io_executor blocking,
                                                              std::function<void()> job) {
  // Built as a named local: g++ 12 mishandles non-trivial temporaries inside co_await expressions.
  std::function<bool()> wrapped = [job = std::move(job)] {
    job();
    return true;
  };
  auto outcome = co_await run_blocking<bool>(std::move(blocking), std::move(wrapped));
  if (auto* err = std::get_if<std::string>(&outcome)) co_return *err;
  co_return std::nullopt;
}

void load_enabled_map(const char* message, const common::Result<api::dto::EnabledMap>& read,
                      void (*replace)(api::dto::EnabledMap)) {
  if (!read) {
    logger::warn(kLogTarget, message, {{"err", read.error()}});
    return;
  }
  replace(*read);
}

}  // namespace

common::Status load_plugins_at_startup(const std::filesystem::path& config_dir, bool bundled_only,
                                       runtime::StartupStatusTracker& tracker,
                                       const std::optional<std::filesystem::path>& builtin_dir,
                                       platform::PendingSaves* saves) {
  namespace import = plugin::core::import;
  auto paths = plugin::core::PluginPaths::for_config_dir(config_dir);
  // First the states: a change of the store that the last run left half made writes its states
  // into the live maps and from them into plugins.json.
  load_enabled_map("[plugins] Failed to load controller plugin enabled map",
                   manager::store::load_controller_enabled_ids(config_dir),
                   plugin::core::enabled::replace_controller_map);
  load_enabled_map("[plugins] Failed to load extension plugin enabled map",
                   manager::store::load_extension_enabled_ids(config_dir),
                   plugin::core::enabled::replace_extension_map);
  load_enabled_map("[plugins] Failed to load effect plugin enabled map",
                   manager::store::load_effect_enabled_ids(config_dir), plugin::core::enabled::set_effect_enabled_map);
  const auto states = server::handler::store_settings(saves, config_dir);
  // Whatever the mode: the store is whole again before anything reads it.
  plugin::core::store_change::recover(paths, states);
  if (bundled_only) {
    logger::info(kLogTarget, "[plugins] Bundled-only mode enabled");
  } else {
    import::ensure_plugin_dirs(paths);
    plugin::core::store_change::keep_room(paths);
    import::relocate_unhashed_plugins(paths);
    auto progress = [&tracker](const runtime::PluginImportProgressDto& record) { tracker.plugins_progress(record); };
    for (const auto& outcome : import::import_pending_plugins(paths, progress, {states, {}})) {
      if (outcome.success) {
        logger::info(kLogTarget, "[plugins] Imported plugin on startup", {{"id", outcome.plugin_id}});
      } else if (outcome.error) {
        logger::warn(kLogTarget, "[plugins] Failed to import plugin on startup",
                     {{"id", outcome.plugin_id}, {"err", *outcome.error}});
      }
    }
  }

  // With no root (built-in only and no built-in folder) every registry stays empty.
  auto roots =
      import::plugin_roots(paths, bundled_only, builtin_dir ? builtin_dir : plugin::core::builtin_plugins_dir());
  if (!roots.empty()) import::load_plugin_registries(std::move(roots));
  return {};
}

std::vector<telemetry::events::PluginInventoryEntry> installed_plugin_inventory() {
  std::vector<telemetry::events::PluginInventoryEntry> out;
  auto add = [&out](const plugin::core::PluginInfo& info, std::string_view type) {
    out.push_back({info.id, std::string(type), info.version, info.publisher});
  };
  for (const auto& entry : plugin::effect::registry::snapshot()) add(entry.info, "effect");
  for (const auto& entry : plugin::controller::registry::snapshot()) add(entry.info, "controller");
  for (const auto& entry : plugin::extension::registry::get_extension()) add(entry.info, "extension");
  return out;
}

StartupJobs default_startup_jobs(std::filesystem::path config_dir, bool bundled_only,
                                 std::shared_ptr<runtime::StartupStatusTracker> tracker,
                                 std::shared_ptr<manager::DeviceManager> devices,
                                 std::shared_ptr<events::EventEmitter> emitter,
                                 std::shared_ptr<plugin::extension::ExtensionManager> extensions,
                                 std::shared_ptr<manager::discovery::DiscoveryThreads> discovery) {
  StartupJobs jobs;
  jobs.load_plugins = [config_dir, bundled_only, tracker, devices] {
    auto* saves = devices ? &devices->pending_saves() : nullptr;
    auto loaded = load_plugins_at_startup(config_dir, bundled_only, *tracker, std::nullopt, saves);
    // An import whose registry.json could not be written keeps it until there is room.
    server::handler::save_kept_registry_index(devices ? &devices->pending_saves() : nullptr, config_dir);
    return loaded;
  };
  jobs.discover_devices = [devices, emitter, discovery] {
    // A thread that could not start fails the phase; the first scan has happened by then.
    if (auto started = manager::discovery::start_device_discovery(devices, emitter, *discovery); !started) {
      throw std::runtime_error(started.error());
    }
  };
  jobs.start_extensions = [extensions] { extensions->start_enabled_extensions(); };
  jobs.plugins_loaded = [devices] {
    devices->telemetry().capture("plugin_inventory",
                                 telemetry::events::plugin_inventory_properties(installed_plugin_inventory()));
  };
  return jobs;
}

asio::awaitable<void> startup_task(StartupJobs jobs, std::shared_ptr<runtime::StartupStatusTracker> tracker,
                                   std::shared_ptr<events::EventEmitter> emitter, asio::any_io_executor blocking) {
  tracker->plugins_running();
  auto plugins = co_await run_blocking<common::Status>(blocking, jobs.load_plugins);
  if (auto* panic = std::get_if<std::string>(&plugins)) {
    logger::error(kLogTarget, "[startup] plugin initialization task failed", {{"err", *panic}});
    tracker->plugins_failed(fmt::format("Plugin initialization task failed: {}", *panic));
    co_return;
  }
  if (const auto& loaded = std::get<common::Status>(plugins); !loaded) {
    logger::warn(kLogTarget, "[startup] plugin initialization failed", {{"err", loaded.error()}});
    tracker->plugins_failed(loaded.error());
    co_return;
  }
  tracker->plugins_complete();
  if (jobs.plugins_loaded) jobs.plugins_loaded();
  emitter->emit("plugins-changed", nullptr);

  tracker->discovery_running();
  if (auto panic = co_await run_blocking_void(blocking, jobs.discover_devices)) {
    logger::error(kLogTarget, "[startup] device discovery initialization failed", {{"err", *panic}});
    tracker->discovery_failed(fmt::format("Device discovery initialization failed: {}", *panic));
    co_return;
  }
  tracker->discovery_complete();

  tracker->extensions_running();
  if (auto panic = co_await run_blocking_void(blocking, jobs.start_extensions)) {
    logger::error(kLogTarget, "[startup] extension startup failed", {{"err", *panic}});
    tracker->extensions_failed(fmt::format("Extension startup failed: {}", *panic));
    co_return;
  }
  tracker->extensions_complete();
}

}  // namespace entry
