#include "entry/core_main.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "branding/brand.h"
#include "common/files.h"
#include "common/thread_name.h"
#include "entry/command_line.h"
#include "entry/core_runtime.h"
#include "entry/dirs.h"
#include "entry/stale_temporaries.h"
#include "logger/logger.h"
#include "platform/spawn.h"
#include "platform/x11_connect.h"
#include "runtime/control.h"
#include "telemetry/crash.h"
#include "tray/tray.h"

#ifndef CORE_VERSION_TEXT
#define CORE_VERSION_TEXT "3.0.0-676"
#endif

namespace entry {
namespace {

constexpr std::string_view kLogTarget = "Core";
constexpr std::chrono::milliseconds kPingTimeout{350};
constexpr std::chrono::milliseconds kPingInterval{120};
constexpr std::chrono::seconds kReadinessTimeout{10};

// Start-up failures are plain lines on standard error, never log records.
void fail_line(const std::string& text) { logger::write_stderr(text + "\n"); }

void announce_port(uint16_t port) {
  std::printf("CORE_PORT=%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
}

}  // namespace

std::optional<uint16_t> probe_running_instance(std::chrono::milliseconds total, uint16_t control_port) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (auto port = runtime::control::ping(kPingTimeout, control_port)) return *port;
    if (std::chrono::steady_clock::now() - start >= total) return std::nullopt;
    std::this_thread::sleep_for(kPingInterval);
  }
}

InstanceClaim claim_single_instance(const InstanceProbeTimes& times, uint16_t control_port) {
  if (auto running = probe_running_instance(times.before_bind, control_port)) return *running;
  auto listener = runtime::control::bind_listener(control_port);
  if (listener) return std::move(*listener);
  if (auto running = probe_running_instance(times.after_bind_failure, control_port)) return *running;
  return listener.error();
}

int core_main(int argc, char** argv) {
  // Standard error may be a pipe whose reader has gone: the log echo then fails and is ignored,
  // and writes to sockets report the broken connection as an error, instead of ending Core.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread: the tray's toolkit connects to X beside Core's own connections.
  platform::name_x_authority_file();
  // Before any thread too. Core has no accessible window of its own (the panel draws the tray's
  // menu), and the toolkit's accessibility bridge registers on the session bus with no time-out:
  // a bus that does not answer would hold up the tray, and with it the shutdown.
  platform::keep_accessibility_bridge_out();
  // And the toolkit's GL: its probe of the server, while it opens its display, crashes the
  // process when the server goes meanwhile.
  platform::keep_toolkit_gl_out();
  common::set_thread_name("main");
  auto parsed = parse_command_line(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (auto* error = std::get_if<std::string>(&parsed)) {
    fail_line(*error);
    return 1;
  }
  auto& options = std::get<CoreCommandLine>(parsed);

  logger::LoggerConfig log_config;
  log_config.log_dir = options.log_dir ? std::optional<std::filesystem::path>(*options.log_dir) : default_log_dir();
  log_config.default_filter = "info";
  log_config.app_name = std::string(branding::brand_core_binary_name());
  log_config.version = CORE_VERSION_TEXT;
  if (auto started = logger::init(log_config); !started) {
    fail_line(fmt::format("Failed to initialize core logger: {}", started.error()));
  }

  auto config_dir =
      options.config_dir ? std::optional<std::filesystem::path>(*options.config_dir) : default_config_dir();
  if (!config_dir) {
    fail_line("cannot determine config directory");
    return 101;
  }
  if (auto made = common::create_dirs(*config_dir); !made) {
    fail_line(fmt::format("Failed to create config dir '{}': {}", config_dir->string(), made.error()));
    return 1;
  }

  logger::info(kLogTarget, fmt::format("[main] Config dir: {}", config_dir->string()));
  if (auto dir = logger::log_dir()) logger::info(kLogTarget, "[main] Core log dir ready", {{"log_dir", *dir}});
  telemetry::crash::init_crash_reporting(*config_dir);

  auto claim = claim_single_instance();
  if (auto* running = std::get_if<uint16_t>(&claim)) {
    announce_port(*running);
    return 0;
  }
  if (auto* error = std::get_if<std::string>(&claim)) {
    fail_line(*error);
    return 1;
  }
  auto listener = std::get<runtime::control::ControlListener>(std::move(claim));
  // Only now: a Core that found another one running must not touch the files that one writes.
  remove_stale_temporaries(*config_dir);

  auto [command_tx, command_rx] = common::make_channel<runtime::RuntimeCommand>();
  auto [ready_tx, ready_rx] = common::make_channel<RuntimeReadiness>();
  auto [stopped_tx, stopped_rx] = common::make_channel<RuntimeStoppedSignal>();
  auto [shortcuts, shortcut_updates] = shortcut::ShortcutRuntime::create();

  CoreRuntimeArgs args{std::move(ready_tx),
                       std::move(stopped_tx),
                       *config_dir,
                       std::move(listener),
                       command_tx,
                       std::move(command_rx),
                       shortcuts,
                       options.bundled_plugins_only,
                       !options.disable_pause_mode};
  std::thread core_runtime;
  try {
    core_runtime = std::thread([args = std::move(args)]() mutable {
      common::set_thread_name("core-runtime");
      run_core_runtime(std::move(args));
    });
  } catch (const std::system_error& e) {
    fail_line(fmt::format("failed to spawn core-runtime thread: {}", e.what()));
    return 101;
  }

  auto readiness = ready_rx.receive_for(kReadinessTimeout);
  if (auto* ready = std::get_if<RuntimeReadiness>(&readiness)) {
    if (auto* error = std::get_if<std::string>(ready)) {
      fail_line(*error);
      core_runtime.join();
      return 1;
    }
    announce_port(std::get<uint16_t>(*ready));
  } else if (std::holds_alternative<common::Timeout>(readiness)) {
    fail_line("Timed out waiting for core runtime to start");
    (void)command_tx.send(runtime::RuntimeCommand{runtime::RuntimeCommand::Shutdown{}});
    core_runtime.join();
    return 1;
  } else {
    fail_line("Runtime startup channel disconnected");
    core_runtime.join();
    return 1;
  }

  // The main thread now belongs to the tray. Without one (no display) Core keeps serving until
  // it is told to stop; the shortcut updates then fail at once, their receiver being gone.
  tray::TrayOptions tray_options{options.brand_exe, options.brand_name, options.brand_id, options.tray_icon,
                                 options.branding_config};
  auto stopped = std::make_shared<common::Receiver<RuntimeStoppedSignal>>(std::move(stopped_rx));
  auto tray_result = tray::run([stopped] { return stopped->receive().has_value(); }, std::move(shortcut_updates),
                               std::move(shortcuts), command_tx, std::move(tray_options));
  command_tx.reset();
  if (!tray_result) logger::error(kLogTarget, "[tray] unavailable", {{"err", tray_result.error()}});
  // The runtime has signalled its stop, or is shutting down because the tray lost its display, or
  // the tray did not run: a thread still joinable at exit would abort the process.
  core_runtime.join();
  logger::flush();
  return tray_result ? *tray_result : 0;
}

}  // namespace entry
