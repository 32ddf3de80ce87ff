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

// The thread body: runs the asynchronous main to its end, then signals that the runtime stopped
// and tears the runtime down.
void run_core_runtime(CoreRuntimeArgs args);

}  // namespace entry
