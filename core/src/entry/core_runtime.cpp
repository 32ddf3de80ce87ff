#include "entry/core_runtime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "branding/brand.h"
#include "common/thread_name.h"
#include "entry/event_forwarder.h"
#include "entry/startup_task.h"
#include "extension/display_name.h"
#include "extension/host.h"
#include "logger/log.h"
#include "manager/device_scan.h"
#include "manager/devices.h"
#include "manager/global_actions.h"
#include "manager/operations/scope.h"
#include "manager/runner/frame_loop.h"
#include "manager/runner/runner.h"
#include "manager/store/settings_files.h"
#include "manager/system_inventory.h"
#include "model/startup_status.h"
#include "plugin/effect/catalog.h"
#include "plugin/effect/runtime/lua_effect.h"
#include "plugin/import_package.h"
#include "resource/audio/manager.h"
#include "resource/media/service.h"
#include "resource/screen/capture_manager.h"
#include "resource/screen/capture_settings.h"
#include "resource/system_info/system_info.h"
#include "resource/system_state/service.h"
#include "runtime/ui_launcher.h"
#include "server/broadcaster.h"
#include "server/server.h"
#include "telemetry/events.h"
#include "telemetry/service.h"
#include "tray/icon.h"

namespace entry {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view kLogTarget = "Core";

constexpr unsigned kBlockingThreads = 4;

using DoneSignal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Runs the control socket server until its listener is closed; a close that shutdown did not ask
// for is logged.
asio::awaitable<void> control_server_task(std::shared_ptr<tcp::acceptor> acceptor, runtime::CommandSender commands,
                                          uint16_t ws_port, std::shared_ptr<bool> aborted) {
  auto result = co_await runtime::control::run_accept_loop(*acceptor, std::move(commands), ws_port);
  if (!result && !*aborted) logger::error(kLogTarget, "[control] server stopped", {{"err", result.error()}});
}

enum class LoopEnd { Shutdown, ChannelClosed, Signal };

// Waits for the next command or a stop signal and handles commands until one ends the loop.
asio::awaitable<void> main_loop(runtime::CommandReceiver& receiver, runtime::ui_launcher::UiLauncher& launcher,
                                manager::DeviceManager& devices, events::EventEmitter& emitter) {
  using namespace asio::experimental::awaitable_operators;
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  for (;;) {
    boost::system::error_code signal_error;
    auto next = co_await (signals.async_wait(asio::redirect_error(asio::use_awaitable, signal_error)) ||
                          receiver.async_receive());
    if (next.index() == 0) {
      // A failed wait for the signals counts as Ctrl+C: Core shuts down rather than run unstoppable.
      const bool terminated = !signal_error && std::get<0>(next) == SIGTERM;
      logger::info(kLogTarget, terminated ? "[main] SIGTERM received" : "[main] Ctrl+C received");
      co_return;
    }
    auto& command = std::get<1>(next);
    if (!command) {
      logger::warn(kLogTarget, "[main] Runtime command channel closed");
      co_return;
    }
    if (std::holds_alternative<runtime::RuntimeCommand::Shutdown>(command->value)) {
      logger::info(kLogTarget, "[main] Shutdown requested");
      co_return;
    }
    if (std::holds_alternative<runtime::RuntimeCommand::OpenUi>(command->value)) {
      if (auto opened = launcher.open_ui(); !opened) {
        logger::warn(kLogTarget, "[ui_launcher] open_ui failed", {{"err", opened.error()}});
      }
      continue;
    }
    auto action = std::get<runtime::RuntimeCommand::GlobalAction>(command->value).action;
    if (auto done = manager::global_actions::execute_global_action(devices, action, emitter); !done) {
      logger::warn(kLogTarget, "[shortcut] failed to execute action",
                   {{"action", api::dto::to_string(action)}, {"err", done.error()}});
    }
  }
}

// Forwards emits to the broadcaster; the start-up status and start-up task hold it.
class BroadcastEmitter : public events::EventEmitter {
 public:
  explicit BroadcastEmitter(std::shared_ptr<server::EventBroadcaster> broadcaster)
      : broadcaster_(std::move(broadcaster)) {}
  void emit(std::string_view event, nlohmann::json payload) override { broadcaster_->emit(event, std::move(payload)); }
  void emit_encoded(std::string_view event, std::string payload_json) override {
    broadcaster_->emit_encoded(event, std::move(payload_json));
  }
  void emit_written(std::string_view event, size_t size_hint, const PayloadWriter& write) override {
    broadcaster_->emit_written(event, size_hint, write);
  }

 private:
  std::shared_ptr<server::EventBroadcaster> broadcaster_;
};

// What extensions read of the machine: the system-state service's topics and the host inventory.
class SystemStateForExtensions : public plugin::extension::api::SystemStateSource {
 public:
  explicit SystemStateForExtensions(std::shared_ptr<resource::system_state::SystemStateService> service)
      : service_(std::move(service)) {}
  common::Result<nlohmann::json> snapshot(std::string_view topic) override {
    if (auto state = service_->snapshot(topic)) return std::move(*state);
    return common::fail(fmt::format("no system state topic '{}'", topic));
  }

 private:
  std::shared_ptr<resource::system_state::SystemStateService> service_;
};

class HostInventoryForExtensions : public plugin::extension::api::HostInventorySource {
 public:
  nlohmann::json to_json() override { return resource::system_info::host_system_info().to_json(); }
};

telemetry::events::PluginCounts installed_plugin_counts() {
  telemetry::events::PluginCounts counts;
  for (const auto& plugin : installed_plugin_inventory()) {
    if (plugin.type == "effect") ++counts.effects;
    if (plugin.type == "controller") ++counts.controllers;
    if (plugin.type == "extension") ++counts.extensions;
  }
  return counts;
}

// The last events of a session: the device summary, the running effects and the session's length.
void capture_shutdown_events(telemetry::Service& telemetry, manager::DeviceManager& devices) {
  namespace events = telemetry::events;
  telemetry.capture("session_summary",
                    events::session_summary_properties(devices.list_devices(), devices.linked_control_enabled(),
                                                       installed_plugin_counts()));
  for (const auto& record : manager::operations::collect_effect_usage(devices)) {
    telemetry.capture("effect_usage_duration",
                      events::effect_usage_duration_properties(events::short_hash(record.device_id), record.effect_id,
                                                               record.duration_secs, record.scope, "shutdown"));
  }
  telemetry.capture("app_shutdown", events::app_shutdown_properties(telemetry.session_seconds()));
}

// `devices_out` receives the device manager as soon as it exists. Threads given up on, runners'
// and extensions' alike, are counted in `left_behind`.
asio::awaitable<common::Status> core_main_async(CoreRuntimeArgs& args, asio::io_context& io,
                                                asio::any_io_executor blocking,
                                                std::shared_ptr<telemetry::Service> telemetry,
                                                std::shared_ptr<common::LeftBehindThreads> left_behind,
                                                std::shared_ptr<manager::DeviceManager>& devices_out) {
  auto executor = co_await asio::this_coro::executor;

  // 1. The control listener, bound on the main thread, joins the runtime.
  auto acceptor = std::make_shared<tcp::acceptor>(executor);
  {
    boost::system::error_code ec;
    int fd = args.control_listener.fd();
    acceptor->assign(tcp::v4(), fd, ec);
    if (ec) co_return common::fail(fmt::format("Failed to create async control listener: {}", ec.message()));
    args.control_listener.release();
  }

  // 2-6. Telemetry, devices, broadcaster.
  manager::DeviceManagerOptions device_options{args.config_dir, args.pause_mode_enabled};
  device_options.telemetry = telemetry;
  device_options.controller_display_name = &plugin::core::registry::controller_display_name;
  // The capture sources, one of each per process: the screen on $DISPLAY and the sound server.
  // The screen starts no thread before its first use; the sound server is connected to at once,
  // off the frame threads, so its device list is there when a client first asks.
  auto capture_settings = std::make_shared<resource::screen::CaptureSettings>();
  const char* display = std::getenv("DISPLAY");
  resource::screen::CaptureManagerOptions screen_options;
  screen_options.display = display != nullptr ? display : "";
  auto screen = std::make_shared<resource::screen::CaptureManager>(capture_settings, std::move(screen_options));
  telemetry->set_display_source([screen] {
    std::vector<telemetry::probes::DisplaySize> sizes;
    if (auto displays = screen->enumerate_displays(); displays) {
      for (const auto& display : *displays) sizes.push_back({display.width, display.height});
    }
    return sizes;
  });
  telemetry->init(args.config_dir);
  auto audio = std::make_shared<resource::audio::PulseAudioCapture>();
  // The media session; its watcher starts now and publishes once it has the emitter.
  auto media = std::make_shared<resource::media::MediaService>();
  // The real catalog over the effect registry, running effects as Lua effects.
  plugin::effect::runtime::EffectServices effect_services;
  effect_services.screen = screen;
  effect_services.audio = audio;
  effect_services.album_art = media;
  effect_services.left_behind = left_behind;
  device_options.catalog = std::make_shared<const plugin::effect::catalog::RegistryCatalog>(
      std::make_shared<const plugin::effect::runtime::LuaEffectFactory>(effect_services));
  // Serial ports and HID devices of this machine, driven by the built-in drivers and the plugins.
  device_options.inventory = manager::inventory::make_system_inventory(telemetry, left_behind);
  device_options.left_behind = left_behind;
  auto devices = std::make_shared<manager::DeviceManager>(std::move(device_options));
  devices_out = devices;
  auto broadcaster = std::make_shared<server::EventBroadcaster>(server::kBroadcastCapacity);
  // The devices' frames of one period reach each client together.
  broadcaster->pace_written_events(io.get_executor(), manager::runner::kFramePeriod);
  std::shared_ptr<events::EventEmitter> emitter = std::make_shared<BroadcastEmitter>(broadcaster);
  media->set_event_emitter(emitter);
  auto system_state = std::make_shared<resource::system_state::SystemStateService>();
  system_state->set_event_emitter(emitter);
  devices->watch_led_locks(emitter);
  devices->watch_edit_previews(emitter);
  // Restarts runners that ended after a failed controller write, once their back-off has passed;
  // a port that hung up is handled as unplugged.
  manager::runner::RunnerWatchdog runner_watchdog(
      devices, emitter, std::chrono::seconds(1),
      [weak = std::weak_ptr<manager::DeviceManager>(devices), emitter](const std::vector<std::string>& gone) {
        if (auto manager = weak.lock()) manager::device_scan::remove_gone_controllers_and_emit(*manager, gone, emitter);
      });

  auto ctx = std::make_shared<server::HandlerContext>();
  ctx->devices = devices;
  ctx->broadcaster = broadcaster;
  ctx->shortcuts = args.shortcuts;
  ctx->capture = capture_settings;
  ctx->screen = screen;
  ctx->audio = audio;
  ctx->config_dir = args.config_dir;
  ctx->telemetry = telemetry;
  ctx->blocking = blocking;

  // 7. core.json: applied when it reads; an unreadable file leaves every default in place.
  if (auto config = manager::store::load_core_config(args.config_dir)) server::apply_core_config(*config, *ctx);

  // 8. Extensions and the forwarder of their topics.
  plugin::extension::api::SystemSources system_sources{std::make_shared<SystemStateForExtensions>(system_state),
                                                       std::make_shared<HostInventoryForExtensions>()};
  system_sources.screen = screen;
  system_sources.audio = audio;
  system_sources.media = media;
  auto extensions = std::make_shared<plugin::extension::ExtensionManager>(
      devices, emitter, std::move(system_sources), plugin::extension::kStopReachLimit, left_behind);
  ctx->extensions = extensions;
  spawn_extension_event_forwarder(executor, *broadcaster, extensions);

  // 9-10. Start-up status and the server state.
  auto startup = std::make_shared<runtime::StartupStatusTracker>(
      [emitter](const std::string& event, const nlohmann::json& data) { emitter->emit(event, data); });
  ctx->startup = startup;

  // The tray folders and package imports of a run that was killed would otherwise fill the
  // temporary folder for good. Removed beside the start, never before the listener: a large
  // folder takes its time. The thread is asked to stop and joined when the runtime ends; what it
  // left goes at the next start.
  std::jthread stale_folders([](std::stop_token stop) {
    common::set_thread_name("core-stale-dirs");
    tray::remove_stale_icon_folders({}, stop);
    plugin::import_package::remove_stale_session_dirs({}, stop);
  });

  // 11-12. WebSocket listener and accept loop.
  auto port = server::start_ws_server(io, ctx);
  if (!port) co_return std::move(port).take_error();

  // 13. Readiness.
  if (auto sent = args.ready.send(RuntimeReadiness(*port)); !sent) {
    co_return common::fail(fmt::format("Failed to announce runtime readiness: {}", sent.error()));
  }

  // 14. The start-up task, not tracked. Discovery's watcher threads are stopped at shutdown.
  auto discovery = std::make_shared<manager::discovery::DiscoveryThreads>();
  asio::co_spawn(executor,
                 startup_task(default_startup_jobs(args.config_dir, args.bundled_plugins_only, startup, devices,
                                                   emitter, extensions, discovery),
                              startup, emitter, blocking),
                 asio::detached);

  // 15. The control server, on this strand so shutdown can close its listener directly.
  auto aborted = std::make_shared<bool>(false);
  auto control_done = std::make_shared<DoneSignal>(executor, 1);
  asio::co_spawn(executor, control_server_task(acceptor, args.commands, *port, aborted),
                 [control_done](std::exception_ptr) { control_done->try_send(boost::system::error_code{}); });
  // The control server holds its own sender; the runtime's copy must not keep the channel open.
  args.commands.reset();

  // 16-17.
  runtime::ui_launcher::UiLauncher launcher(args.config_dir, *port);
  logger::info(kLogTarget, "[main] core running",
               {{"ws_port", *port}, {"brand", std::string(branding::brand_display_name())}});

  co_await main_loop(args.command_receiver, launcher, *devices, *emitter);

  // Shutdown, in order.
  if (auto closed = launcher.request_ui_shutdown(); !closed) {
    logger::warn(kLogTarget, "[ui_launcher] request_ui_shutdown failed", {{"err", closed.error()}});
  }
  if (telemetry->is_enabled()) {
    telemetry->stop_background_tasks();
    capture_shutdown_events(*telemetry, *devices);
    co_await telemetry->shutdown();
  }
  // Waiting saves are tried while their devices are still there: an extension's devices go with it.
  devices->pending_saves().flush();
  extensions->stop_all_extensions();
  discovery->stop();
  plugin::import_package::sessions().close_all();
  *aborted = true;
  boost::system::error_code ignored;
  acceptor->close(ignored);
  co_await control_done->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
  screen->shutdown();
  audio->shutdown();
  // Settings files whose save failed are written once more before the process ends; a change
  // that still cannot be written is logged as lost.
  devices->pending_saves().finish();
  // Threads of Core's own may still emit (the process and media watchers): from here on their
  // events go to no one rather than wake a connection on a context being torn down.
  broadcaster->close();
  logger::info(kLogTarget, "[main] Shutting down");
  co_return common::Status{};
}

// Ends the process once its shutdown is done, without destroying anything more: a thread that a
// stop gave up on (an extension's, a device runner's) may still run plugin code with the device
// manager and the services it reaches, and would meet them half torn down. The log is flushed
// first; a sanitizer build still checks for leaks.
[[noreturn]] void end_process_now(int code) {
  logger::info(kLogTarget, "[main] Ending the process without teardown: a thread left behind still runs");
  logger::flush();
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace

void run_core_runtime(CoreRuntimeArgs args) {
  auto stopped = std::move(args.stopped);
  std::optional<asio::io_context> io;
  std::optional<asio::io_context> blocking;
  try {
    io.emplace();
    blocking.emplace();
  } catch (const std::exception& e) {
    (void)args.ready.send(RuntimeReadiness(fmt::format("Failed to build the async runtime: {}", e.what())));
    (void)stopped.send(RuntimeStoppedSignal{});
    return;
  }

  auto work = asio::make_work_guard(*io);
  auto blocking_work = asio::make_work_guard(*blocking);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kRuntimeWorkers; ++i) {
    threads.emplace_back([&io] {
      common::set_thread_name("core-runtime-w");
      io->run();
    });
  }
  for (unsigned i = 0; i < kBlockingThreads; ++i) {
    threads.emplace_back([&blocking] {
      common::set_thread_name("core-blocking");
      blocking->run();
    });
  }

  telemetry::ServiceOptions telemetry_options;
  telemetry_options.app = telemetry::host_app_identity(CORE_VERSION_TEXT);
  telemetry_options.locale = telemetry::host_locale();
  telemetry_options.brand = branding::brand_config().telemetry;
  telemetry_options.executor = io->get_executor();
  telemetry_options.blocking = blocking->get_executor();
  telemetry_options.probe_environment = telemetry::probes::host_probe_environment();
  telemetry_options.drives_crash_hook = true;
  auto telemetry = std::make_shared<telemetry::Service>(std::move(telemetry_options));

  auto left_behind = std::make_shared<common::LeftBehindThreads>();
  std::shared_ptr<manager::DeviceManager> devices;
  auto finished = asio::co_spawn(asio::make_strand(*io),
                                 core_main_async(args, *io, blocking->get_executor(), telemetry, left_behind, devices),
                                 asio::use_future);
  common::Status outcome;
  try {
    outcome = finished.get();
  } catch (const std::exception& e) {
    outcome = common::fail(e.what());
  }
  if (!outcome) {
    (void)args.ready.send(RuntimeReadiness(outcome.error()));
    logger::error(kLogTarget, "[main] runtime stopped with error", {{"err", outcome.error()}});
    telemetry->report_runtime_error("core-runtime", outcome.error());
    if (telemetry->is_enabled()) {
      // The report and what else is queued get the same bounded chance to leave as at shutdown.
      auto flushed = asio::co_spawn(*io, telemetry->shutdown(), asio::use_future);
      flushed.wait_for(std::chrono::seconds(3));
    }
  }
  (void)stopped.send(RuntimeStoppedSignal{});

  // Cancels what still runs on the runtime; blocking jobs already running are waited for.
  io->stop();
  blocking->stop();
  for (auto& t : threads) t.join();
  // Nothing starts a runner any more: they stop side by side, each within its grace.
  if (devices) manager::runner::stop_all_runners(*devices);
  // Checked once the blocking jobs are done and the runners stopped: a plugin change may have
  // given up on a thread as late as that.
  if (left_behind->running() > 0) end_process_now(outcome ? 0 : 1);
  devices.reset();
  work.reset();
  blocking_work.reset();
  blocking.reset();
  io.reset();
}

}  // namespace entry
