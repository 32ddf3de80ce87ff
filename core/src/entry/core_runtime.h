#pragma once
// The thread "core-runtime": Core's asynchronous runtime and the asynchronous main that builds
// every long-lived service, reports the WebSocket port, runs the main loop and shuts down in
// order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include "common/channel.h"
#include "runtime/command.h"
#include "runtime/control.h"
#include "shortcut/runtime.h"

namespace entry {

// The WebSocket port, or the error that kept the runtime from becoming ready.
using RuntimeReadiness = std::variant<uint16_t, std::string>;
struct RuntimeStoppedSignal {};

struct CoreRuntimeArgs {
  common::Sender<RuntimeReadiness> ready;
  common::Sender<RuntimeStoppedSignal> stopped;
  std::filesystem::path config_dir;
  runtime::control::ControlListener control_listener;
  runtime::CommandSender commands;
  runtime::CommandReceiver command_receiver;
  std::shared_ptr<shortcut::ShortcutRuntime> shortcuts;
  bool bundled_plugins_only = false;
  bool pause_mode_enabled = true;
};

// Worker threads of the asynchronous runtime. Its work never blocks (blocking requests and start-up
// loads have a pool of their own), and every handler queued from outside or behind another wakes an
// idle worker when there is one: with a worker per core, each event frame sent to a client woke
// workers several times over, which cost more than the rest of the frame path together. Two
// workers keep the runtime serving while one is held (the shutdown joins extension threads on one).
inline constexpr unsigned kRuntimeWorkers = 2;

// The thread body: runs the asynchronous main to its end, then signals that the runtime stopped
// and tears the runtime down.
void run_core_runtime(CoreRuntimeArgs args);

}  // namespace entry
