#pragma once
// Core's JSON-RPC WebSocket server: the shared handler context, the listener and the start-up
// application and saving of core.json.
//
// The core main builds one HandlerContext, applies core.json with apply_core_config, then calls
// start_ws_server, which binds 127.0.0.1 on a port the operating system picks and starts the
// accept loop on `io`. Run `io` on as many threads as wanted: every connection keeps its work on
// a strand of its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.h"
#include "events/event.h"
#include "model/settings.h"
#include "platform/pending_saves.h"
#include "server/broadcaster.h"

namespace manager {
class DeviceManager;
}
namespace shortcut {
class ShortcutRuntime;
}
namespace runtime {
class StartupStatusTracker;
}
namespace resource::screen {
class CaptureSettings;
class ScreenCaptureService;
}  // namespace resource::screen
namespace resource::audio {
class AudioCapture;
}
namespace telemetry {
class Telemetry;
}
namespace plugin::extension {
class ExtensionManager;
}

namespace server {

using EventBroadcaster = broadcaster::Broadcaster;

// Capacity of the broadcast ring the core main creates.
inline constexpr size_t kBroadcastCapacity = 1024;

// Shared by every connection and every request; handlers only read the pointers.
struct HandlerContext {
  std::shared_ptr<manager::DeviceManager> devices;
  std::shared_ptr<EventBroadcaster> broadcaster;
  std::shared_ptr<shortcut::ShortcutRuntime> shortcuts;
  std::shared_ptr<runtime::StartupStatusTracker> startup;
  std::shared_ptr<resource::screen::CaptureSettings> capture;
  // The capture sources get_displays and get_audio_devices list; absent lists nothing.
  std::shared_ptr<resource::screen::ScreenCaptureService> screen;
  std::shared_ptr<resource::audio::AudioCapture> audio;
  std::filesystem::path config_dir;
  // Usage telemetry and its switch; null counts as switched off.
  std::shared_ptr<telemetry::Telemetry> telemetry;
  // The running extensions; may be absent (tests, or before the plugin host runs them).
  std::shared_ptr<plugin::extension::ExtensionManager> extensions;
  // Where blocking methods run, each awaited by its connection before its next request; absent:
  // on the connection's own I/O thread.
  std::optional<boost::asio::any_io_executor> blocking;
};

// Limits of one connection. A client that lets its outgoing queue pass either bound is
// disconnected, so a client that stops reading cannot grow Core's memory without limit.
struct ServerOptions {
  size_t max_queued_bytes = 8u << 20;
  size_t max_queued_frames = 4096;
  std::chrono::milliseconds handshake_timeout{10'000};
  // Largest message a client may send. A plugin package of up to 32 MiB arrives base64-encoded
  // inside a JSON-RPC request, about 43 MiB.
  size_t max_message_bytes = 48u << 20;
};

// Binds 127.0.0.1:0, logs "[ws] Listening on 127.0.0.1:<port>" and starts the accept loop on
// `io`. Returns the port, or "Failed to bind WS server: <reason>". The loop runs until `io` stops.
common::Result<uint16_t> start_ws_server(boost::asio::io_context& io, std::shared_ptr<HandlerContext> ctx,
                                         ServerOptions options = {});

// Start-up application of core.json: capture budget (snapped), rate (1..60), method (an unknown
// name keeps the current one), linked control, shortcut bindings (stored, not registered).
// Never fails. Call it before start_ws_server.
void apply_core_config(const api::dto::CoreConfigDto& config, HandlerContext& ctx);

// Runs the save of one of Core's settings files now. A failed one is written again from the live
// settings until it lands (by the device manager's pending saves; without a device manager it is
// tried once).
platform::SaveAttempt save_settings_file(HandlerContext& ctx, const std::string& key,
                                         platform::PendingSaves::Save save);

// Writes core.json from the live settings; a failure is logged ("[ws] Failed to save core config")
// and the file written again until it lands.
void save_core_config(HandlerContext& ctx);

}  // namespace server
