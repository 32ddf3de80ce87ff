#pragma once
// The server and a device manager with fake devices, running inside the test process, driven by
// the test WebSocket client. A subscription of the test's own on the broadcaster tells exactly
// which events a call emitted: the handler emits before it queues its reply, so once the reply
// has arrived every event of the call is already in the ring.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/devices.h"
#include "manager/runner/runner.h"
#include "manager/store/device_store.h"
#include "server/broadcaster.h"
#include "server/context_fixture.h"
#include "support/capture_log.h"
#include "support/fake_devices.h"
#include "support/fake_effects.h"
#include "support/ws_client.h"

namespace server_test {

// What a call emitted: one "devices-changed", or nothing.
inline const std::vector<std::string> kChanged = {"devices-changed"};
inline const std::vector<std::string> kNone = {};

// How every event frame begins, and how a runner's "device-led-update" frame ends.
inline constexpr std::string_view kEventFramePrefix = R"({"jsonrpc":"2.0","method":"event",)";
inline constexpr std::string_view kLedUpdateFrameSuffix = R"(,"event":"device-led-update"}})";

class DeviceRpcTest : public ::testing::Test, protected ContextFixture {
 protected:
  // How long a failed save of a settings file waits before it is written again.
  std::chrono::milliseconds save_retry_interval = platform::kSaveRetryInterval;

  void SetUp() override {
    test_support::capture_log();
    manager::DeviceManagerOptions options(ctx->config_dir, true);
    options.catalog = catalog;
    // Touches are stamped an hour ahead of the runners' clock, so no session reaches its 5 s idle
    // limit however slowly a sanitized build runs a case; expiry has its own tests on a test clock.
    options.preview_now = [] { return manager::PreviewClock::now() + std::chrono::hours(1); };
    options.save_retry_interval = save_retry_interval;
    ctx->devices = std::make_shared<manager::DeviceManager>(std::move(options));
    // As Core's start-up does: store changes re-evaluate the devices' runners.
    ctx->devices->watch_led_locks(ctx->broadcaster);
    ctx->devices->watch_edit_previews(ctx->broadcaster);
    events_ = ctx->broadcaster->subscribe(io.get_executor());
  }

  void TearDown() override {
    if (client) client->close();
    // Runner threads emit into the broadcaster, whose receivers wake on `io`; `io` is destroyed
    // before the context that owns the runners, so they end first.
    {
      auto devices = ctx->devices->lock_devices();
      for (auto& [port, device] : *devices) manager::runner::stop_device_runner(device);
    }
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Starts the server and connects the client; attach devices before, so the first
  // "devices-changed" of the connection already lists them.
  void start() {
    auto bound = server::start_ws_server(io, ctx);
    ASSERT_TRUE(bound.ok()) << bound.error();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    client = std::make_unique<test_support::WsClient>();
    ws_port = *bound;
    auto connected = client->connect(*bound);
    ASSERT_TRUE(connected.ok()) << connected.error();
    ASSERT_TRUE(client->read_text().has_value());  // the connection's own "devices-changed"
    drain_events();
  }

  std::string attach(std::shared_ptr<test_support::FakeControllerState> state) {
    return test_support::attach_and_restore(*ctx->devices, state);
  }

  // Sends one request and gives its reply frame; event frames before it are skipped. The events
  // the call emitted are left in `emitted`.
  nlohmann::json call(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    return call_with_text(method, params.dump());
  }

  // The same with the params already as JSON text (cheap for very large params).
  nlohmann::json call_with_text(std::string_view method, std::string_view params_json) {
    drain_events();
    const int id = ++next_id_;
    const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)" +
                                nlohmann::json(method).dump() + R"(,"params":)" + std::string(params_json) + "}";
    EXPECT_TRUE(client->send_text(request).ok());
    for (;;) {
      // A safety limit only: a sanitized server on a loaded machine has taken over 30 s to read a
      // request of 65537 colours.
      auto text = client->read_text(std::chrono::seconds(90));
      if (!text) {
        ADD_FAILURE() << "no reply to " << method;
        return nullptr;
      }
      // Events are never the reply; the runners' LED updates come sixty times a second and are
      // large, so they are passed over without parsing them.
      if (text->starts_with(kEventFramePrefix)) continue;
      auto frame = nlohmann::json::parse(*text);
      if (frame.contains("id") && frame["id"] == id) {
        emitted = drain_events();
        return frame;
      }
    }
  }

  // The result of a call that must succeed.
  nlohmann::json result(std::string_view method, const nlohmann::json& params = nlohmann::json::object()) {
    auto reply = call(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << " " << params << " -> " << reply;
    return reply.value("result", nlohmann::json());
  }

  // The error text of a call that must fail (code -1).
  std::string error(std::string_view method, const nlohmann::json& params) {
    return error_with_text(method, params.dump());
  }
  std::string error_with_text(std::string_view method, std::string_view params_json) {
    auto reply = call_with_text(method, params_json);
    if (!reply.contains("error")) {
      ADD_FAILURE() << method << " " << params_json.substr(0, 200) << " succeeded: " << reply;
      return {};
    }
    EXPECT_EQ(reply["error"]["code"], -1);
    return reply["error"]["message"].get<std::string>();
  }

  // Names of the events emitted since the last drain, without the runners' LED updates.
  std::vector<std::string> drain_events() {
    std::vector<std::string> names;
    while (auto received = events_->try_next()) {
      if (auto* frame = std::get_if<server::broadcaster::Frame>(&*received)) {
        // Running frame runners report the LEDs they light on their own schedule. The event name
        // ends the frame, so those are known without parsing them.
        if ((*frame)->ends_with(kLedUpdateFrameSuffix)) continue;
        names.push_back(nlohmann::json::parse(**frame)["params"]["event"].get<std::string>());
      }
    }
    return names;
  }

  std::string device_id(const std::string& port) {
    auto record = ctx->devices->get_device(port);
    EXPECT_TRUE(record.ok()) << port;
    return record.ok() ? (*record)["id"].get<std::string>() : std::string();
  }

  std::filesystem::path device_file(const std::string& port) {
    auto path = manager::store::device_config_path(ctx->config_dir, device_id(port));
    EXPECT_TRUE(path.ok());
    return path.ok() ? *path : std::filesystem::path();
  }

  // The device file as JSON; null when it does not exist.
  nlohmann::json read_device_file(const std::string& port) {
    std::ifstream in(device_file(port));
    if (!in) return nullptr;
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
  }

  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
  boost::asio::io_context io;
  std::vector<std::thread> threads;
  std::unique_ptr<test_support::WsClient> client;
  uint16_t ws_port = 0;
  std::vector<std::string> emitted;

 private:
  std::unique_ptr<server::broadcaster::Receiver> events_;
  int next_id_ = 0;
};

}  // namespace server_test
