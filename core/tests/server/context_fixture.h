#pragma once
// A complete handler context over a temporary configuration folder, with a telemetry sink that
// records what it is given.

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "manager/devices.h"
#include "model/startup_status.h"
#include "resource/screen/capture_settings.h"
#include "server/server.h"
#include "shortcut/runtime.h"
#include "support/temp_dir.h"
#include "telemetry/telemetry.h"

namespace server_test {

class RecordingTelemetry : public telemetry::Telemetry {
 public:
  bool is_enabled() const override { return enabled; }
  void capture(std::string_view event, nlohmann::json properties) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(properties));
  }
  void capture_ws_client_connected(const std::filesystem::path&) override {
    std::lock_guard lock(mutex);
    events.emplace_back("ws_client_connected", nlohmann::json::object());
  }
  void set_enabled(const std::filesystem::path&, bool value) override { enabled = value; }

  std::vector<std::pair<std::string, nlohmann::json>> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }

  std::atomic<bool> enabled{false};
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

struct ContextFixture {
  ContextFixture() {
    ctx = std::make_shared<server::HandlerContext>();
    ctx->config_dir = dir.path() / "config";
    ctx->devices = std::make_shared<manager::DeviceManager>(manager::DeviceManagerOptions{ctx->config_dir, true});
    ctx->broadcaster = std::make_shared<server::EventBroadcaster>(server::kBroadcastCapacity);
    auto shortcuts = shortcut::ShortcutRuntime::create();
    ctx->shortcuts = shortcuts.runtime;
    // A tray that registers every update it gets.
    tray = std::jthread([updates = std::move(shortcuts.updates)](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        auto got = updates.receive_for(std::chrono::milliseconds(20));
        if (auto* request = std::get_if<shortcut::ShortcutUpdateRequest>(&got); request && request->claim()) {
          request->answer({});
        }
      }
    });
    ctx->startup = std::make_shared<runtime::StartupStatusTracker>(
        [b = std::weak_ptr(ctx->broadcaster)](const std::string& event, const nlohmann::json& data) {
          if (auto broadcaster = b.lock()) broadcaster->emit(event, data);
        });
    ctx->capture = std::make_shared<resource::screen::CaptureSettings>();
    ctx->telemetry = telemetry;
  }

  test_support::TempDir dir;
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  std::shared_ptr<server::HandlerContext> ctx;
  std::jthread tray;
};

}  // namespace server_test
