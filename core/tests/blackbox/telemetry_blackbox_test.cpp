// Core built with a brand whose telemetry is on and points at 127.0.0.1:38971, where the test
// records what arrives. Each test runs in a private network namespace (see netns.sh), so the
// fixed port is the test's own.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "blackbox/core_process.h"
#include "runtime/control.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"

namespace blackbox {
namespace {

using namespace std::chrono_literals;
using runtime::control::ControlCommand;

constexpr uint16_t kBrandEndpointPort = 38971;

class TelemetryBlackboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("LANG", "de_DE.UTF-8", 1);
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    auto server = test_support::HttpTestServer::start(
        [](const test_support::HttpRequest&, test_support::HttpReply& reply) { reply.send(200, {}, "{}"); },
        kBrandEndpointPort);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }

  std::vector<nlohmann::json> posted() const {
    std::vector<nlohmann::json> out;
    for (const auto& request : server_->requests()) {
      EXPECT_EQ(request.target, "/batch/");
      const auto body = nlohmann::json::parse(request.body);
      EXPECT_EQ(body["api_key"], "test-key");
      for (const auto& element : body["batch"]) out.push_back(element);
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event["event"]);
    return out;
  }

  std::unique_ptr<CoreProcess> start_core(uint16_t& port) {
    auto core =
        std::make_unique<CoreProcess>(std::vector<std::string>{"--config-dir", (dir_ / "config").string(), "--log-dir",
                                                               (dir_ / "logs").string(), "--bundled-plugins-only"},
                                      std::vector<std::string>{}, CORE_TESTBRAND_EXECUTABLE);
    auto line = core->read_stdout_line();
    EXPECT_TRUE(line) << core->stderr_text();
    port = parse_port_line(line.value_or("")).value_or(0);
    return core;
  }

  nlohmann::json call(test_support::WsClient& client, const std::string& method, const nlohmann::json& params) {
    nlohmann::json request = {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}};
    EXPECT_TRUE(client.send_text(request.dump()));
    auto reply = client.read_reply();
    EXPECT_TRUE(reply) << method;
    return reply.value_or(nlohmann::json());
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::HttpTestServer> server_;
  int id_ = 0;
};

TEST_F(TelemetryBlackboxTest, AFreshInstallSendsItsSessionAndNothingAfterTheSwitchOff) {
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  test_support::WsClient client;
  ASSERT_TRUE(client.connect(port));
  EXPECT_EQ(call(client, "get_telemetry_enabled", nullptr)["result"], true);
  EXPECT_TRUE(call(client, "set_telemetry_enabled", {{"enabled", false}})["result"].is_null());
  EXPECT_EQ(call(client, "get_telemetry_enabled", nullptr)["result"], false);
  // Captured after the switch-off: dropped.
  call(client, "scan_devices", nullptr);
  call(client, "set_linked_control", {{"enabled", true}});
  client.close();

  auto reply = runtime::control::send_request(ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();

  auto events = posted();
  auto sent = names(events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["event"], "app_started");
  const auto& first = events[0]["properties"];
  EXPECT_EQ(first["$set_once"]["locale"], "de-DE");
  EXPECT_EQ(first["$set_once"]["os"], "linux");
  EXPECT_EQ(first["os"], "linux");
  EXPECT_EQ(first["app_version"], first["$set_once"]["app_version"]);
  const auto distinct = events[0]["$distinct_id"];
  const auto file = nlohmann::json::parse(test_support::read_file(dir_ / "config" / "telemetry.json"));
  EXPECT_EQ(distinct, file["distinctId"]);
  EXPECT_EQ(file["enabled"], false);
  for (const auto& name : {"device_scan", "linked_control_toggled", "session_summary", "app_shutdown"}) {
    EXPECT_EQ(std::count(sent.begin(), sent.end(), name), 0) << name << " was captured after the switch-off";
  }
}

TEST_F(TelemetryBlackboxTest, ShutdownSendsTheSessionSummaryAndTheSessionLength) {
  uint16_t port = 0;
  auto core = start_core(port);
  ASSERT_NE(port, 0);
  auto reply = runtime::control::send_request(ControlCommand::Shutdown, test_support::kHangGuard);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(core->wait_exit(), 0) << core->stderr_text();
  auto sent = names(posted());
  auto at = [&](const std::string& name) { return std::find(sent.begin(), sent.end(), name) - sent.begin(); };
  ASSERT_LT(at("session_summary"), static_cast<long>(sent.size())) << ::testing::PrintToString(sent);
  EXPECT_LT(at("app_started"), at("session_summary"));
  EXPECT_LT(at("session_summary"), at("app_shutdown"));
  EXPECT_EQ(at("app_shutdown"), static_cast<long>(sent.size()) - 1);
}

}  // namespace
}  // namespace blackbox
