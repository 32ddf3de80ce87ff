#include "telemetry/service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "model/port.h"
#include "support/capture_log.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "telemetry/config.h"
#include "telemetry/runtime_fixture.h"

namespace {

using nlohmann::json;
using telemetry::Service;
using telemetry_test::eventually;
using test_support::HttpReply;
using test_support::HttpRequest;
using test_support::HttpTestServer;

struct Posted {
  std::string event;
  json properties;
};

class TelemetryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpTestServer::start([](const HttpRequest&, HttpReply& reply) { reply.send(200, {}, "{}"); });
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }

  telemetry::ServiceOptions options(bool brand_on = true, std::string key = "test-key") {
    telemetry::ServiceOptions o;
    o.app = {"3.0.0-676", "linux", "x86_64"};
    o.locale = "de-DE";
    o.brand = {brand_on, server_->url(""), std::move(key)};
    o.executor = runtime_.executor();
    o.blocking = runtime_.blocking();
    o.client.manual_ticks = true;
    o.run_probes = false;
    return o;
  }
  std::shared_ptr<Service> make(telemetry::ServiceOptions o) { return std::make_shared<Service>(std::move(o)); }
  void enabled_file(bool enabled) {
    test_support::write_file(dir_ / "telemetry.json", json{{"distinctId", "install-1"}, {"enabled", enabled}}.dump());
  }

  // Every event posted so far, in order.
  std::vector<Posted> posted() {
    std::vector<Posted> out;
    for (const auto& request : server_->requests()) {
      const auto body = json::parse(request.body);
      for (const auto& element : body["batch"]) {
        out.push_back({element["event"], element["properties"]});
      }
    }
    return out;
  }
  // Lets the running client post what it holds and waits for it.
  void flush(Service& service) { runtime_.run(service.shutdown()); }

  test_support::TempDir dir_;
  std::unique_ptr<HttpTestServer> server_;
  telemetry_test::Runtime runtime_;
};

TEST_F(TelemetryServiceTest, SessionStartSendsAppStartedWithTheCommonProperties) {
  enabled_file(true);
  auto service = make(options());
  service->init(dir_.path());
  EXPECT_TRUE(service->is_enabled());
  flush(*service);
  EXPECT_FALSE(service->is_enabled());
  auto events = posted();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "app_started");
  auto props = events[0].properties;
  EXPECT_EQ(props["config_dir_hash"], telemetry::events::sha256_hex(dir_.path().string()));
  EXPECT_EQ(props["session_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(props["$set_once"],
            (json{{"os", "linux"}, {"arch", "x86_64"}, {"locale", "de-DE"}, {"app_version", "3.0.0-676"}}));
  EXPECT_EQ(props["release_channel"], "stable");
  EXPECT_EQ(server_->requests()[0].body.find("install-1") != std::string::npos, true);
}

struct CaptureCase {
  const char* name;
  json properties;
  json expected;  // besides session_id
};

class TelemetryCaptureTest : public TelemetryServiceTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(TelemetryCaptureTest, AddsTheCommonPropertiesWithoutOverriding) {
  enabled_file(true);
  auto service = make(options());
  service->init(dir_.path());
  service->capture("probe", GetParam().properties);
  flush(*service);
  auto events = posted();
  ASSERT_EQ(events.size(), 2u);
  auto props = events[1].properties;
  EXPECT_EQ(props["session_id"], events[0].properties["session_id"]);
  props.erase("session_id");
  EXPECT_EQ(props, GetParam().expected);
}

const json kCommon = {{"app_version", "3.0.0-676"}, {"release_channel", "stable"}, {"os", "linux"}, {"arch", "x86_64"}};

json with_common(json extra) {
  json out = kCommon;
  out.update(extra);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Properties, TelemetryCaptureTest,
    ::testing::Values(CaptureCase{"Null", nullptr, with_common({{"value", nullptr}})},
                      CaptureCase{"String", "text", with_common({{"value", "text"}})},
                      CaptureCase{"Array", json::array({1}), with_common({{"value", {1}}})},
                      CaptureCase{"OwnOs", {{"os", "other"}, {"k", 1}}, with_common({{"os", "other"}, {"k", 1}})},
                      CaptureCase{"BadBytes", {{"name", "proc\xff"}}, with_common({{"name", "proc\xEF\xBF\xBD"}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChannelCase {
  const char* version;
  const char* channel;
};

TEST(TelemetryReleaseChannelTest, FromTheVersionText) {
  for (auto [version, channel] :
       {ChannelCase{"3.0.0-676", "stable"}, ChannelCase{"3.1.0-beta.2", "beta"}, ChannelCase{"3.1.0-alpha", "alpha"},
        ChannelCase{"2.0-alpha-dev", "dev"}, ChannelCase{"3.0.0-Beta", "stable"}}) {
    EXPECT_EQ(telemetry::release_channel(version), channel) << version;
  }
}

TEST(TelemetryLocaleTest, LanguageNamesFromLocaleSettings) {
  for (auto [setting, name] :
       {std::pair{"de_DE.UTF-8", "de-DE"}, std::pair{"en_US", "en-US"}, std::pair{"ca_ES@valencia", "ca-ES"},
        std::pair{"pt", "pt"}, std::pair{"C", "unknown"}, std::pair{"POSIX", "unknown"},
        std::pair{"C.UTF-8", "unknown"}, std::pair{"", "unknown"}}) {
    EXPECT_EQ(telemetry::locale_name(setting), name) << setting;
  }
}

TEST_F(TelemetryServiceTest, OffThenOnStartsANewSessionAndClient) {
  enabled_file(true);
  auto service = make(options());
  service->init(dir_.path());
  service->capture("before", {});
  service->set_enabled(dir_.path(), false);
  EXPECT_FALSE(service->is_enabled());
  service->capture("while_off", {});
  // What the first client held still goes out.
  ASSERT_TRUE(eventually([&] { return posted().size() == 2; }));
  service->set_enabled(dir_.path(), true);
  service->set_enabled(dir_.path(), true);  // already running: no second session
  flush(*service);
  auto events = posted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "app_started");
  EXPECT_EQ(events[1].event, "before");
  EXPECT_EQ(events[2].event, "app_started");
  EXPECT_NE(events[2].properties["session_id"], events[0].properties["session_id"]);
  EXPECT_TRUE(events[2].properties.contains("$set_once")) << "a new client attaches the person properties again";
  EXPECT_EQ(telemetry::config::load_telemetry_config(dir_.path()).distinct_id, "install-1");
}

struct NoSendCase {
  const char* name;
  bool brand_on;
  const char* key;
  bool user_on;
};

class TelemetryNoSendTest : public TelemetryServiceTest, public ::testing::WithParamInterface<NoSendCase> {};

TEST_P(TelemetryNoSendTest, SendsNothing) {
  const auto& c = GetParam();
  enabled_file(c.user_on);
  test_support::write_file(dir_ / "telemetry_crash.json",
                           R"({"kind":"panic","component":"core","message":"m","capturedAtUnixMs":1})");
  auto service = make(options(c.brand_on, c.key));
  service->init(dir_.path());
  EXPECT_EQ(service->is_enabled(), c.user_on) << "the user's switch alone decides the flag";
  service->capture("usage", {{"k", 1}});
  flush(*service);
  EXPECT_EQ(server_->request_count(), 0u);
  // A session start takes the pending report whether or not anything can be sent.
  EXPECT_EQ(std::filesystem::exists(dir_ / "telemetry_crash.json"), !c.user_on);
}

INSTANTIATE_TEST_SUITE_P(Switches, TelemetryNoSendTest,
                         ::testing::Values(NoSendCase{"BrandOff", false, "test-key", true},
                                           NoSendCase{"EmptyKey", true, "", true},
                                           NoSendCase{"UserOff", true, "test-key", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelemetryServiceTest, PendingCrashReportIsSentFirstAndDeleted) {
  enabled_file(true);
  test_support::write_file(dir_ / "telemetry_crash.json",
                           R"({"kind":"panic","component":"core","message":"boom","stackTrace":"0x1",)"
                           R"("threadName":"ext-a","capturedAtUnixMs":17})");
  auto service = make(options());
  service->init(dir_.path());
  flush(*service);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry_crash.json"));
  auto events = posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "app_exception_event");
  auto props = events[0].properties;
  for (auto key : {"session_id", "app_version", "release_channel", "os", "arch", "$set_once"}) props.erase(key);
  EXPECT_EQ(props, (json{{"exception_kind", "panic"},
                         {"component", "core"},
                         {"message", "boom"},
                         {"error_code", nullptr},
                         {"location", nullptr},
                         {"stack_trace", "0x1"},
                         {"thread_name", "ext-a"},
                         {"captured_at_unix_ms", 17}}));
  EXPECT_EQ(events[1].event, "app_started");
}

TEST_F(TelemetryServiceTest, UnknownDeviceIsReportedOncePerRunWhileOn) {
  enabled_file(false);
  auto service = make(options());
  service->init(dir_.path());
  manager::inventory::DiscoveredPort port(manager::inventory::DiscoveredPort::Kind::Hid, "/dev/hidraw3");
  service->report_unknown_device(port, "no_matching_controller");  // off: not remembered
  service->set_enabled(dir_.path(), true);
  for (int scan = 0; scan < 3; ++scan) service->report_unknown_device(port, "no_matching_controller");
  service->report_panic("extension.demo", "bad");
  flush(*service);
  auto events = posted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, "unknown_device_report");
  EXPECT_EQ(events[2].event, "app_exception_event");
  EXPECT_EQ(events[2].properties["component"], "extension.demo");
  EXPECT_EQ(events[2].properties["exception_kind"], "panic");
}

TEST_F(TelemetryServiceTest, ReadOnlyFolderSwitchesForThisRunOnly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  auto& log = test_support::capture_log();
  enabled_file(true);
  const std::string before = test_support::read_file(dir_ / "telemetry.json");
  auto service = make(options(false));
  service->init(dir_.path());
  log.take();
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  service->set_enabled(dir_.path(), false);
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_FALSE(service->is_enabled());
  EXPECT_EQ(log.count("[telemetry] Failed to persist enabled state"), 1u);
  EXPECT_EQ(test_support::read_file(dir_ / "telemetry.json"), before);
}

TEST_F(TelemetryServiceTest, UnwritableFileSwitchesForThisRunOnly) {
  auto& log = test_support::capture_log();
  enabled_file(true);
  const std::string before = test_support::read_file(dir_ / "telemetry.json");
  auto service = make(options(false));
  service->init(dir_.path());
  log.take();
  std::filesystem::create_directory(dir_ / "telemetry.json.tmp");  // fails for root too
  service->set_enabled(dir_.path(), false);
  EXPECT_FALSE(service->is_enabled());
  EXPECT_EQ(log.count("[telemetry] Failed to persist enabled state"), 1u);
  EXPECT_EQ(test_support::read_file(dir_ / "telemetry.json"), before);
}

TEST_F(TelemetryServiceTest, ConcurrentSwitchesNeverShareTheTemporaryFile) {
  auto& log = test_support::capture_log();
  enabled_file(true);
  auto service = make(options(false));
  service->init(dir_.path());
  log.take();
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) service->set_enabled(dir_.path(), (t + i) % 2 == 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(log.count("[telemetry] Failed to persist enabled state"), 0u);
  auto record = telemetry::config::parse_telemetry_config(test_support::read_file(dir_ / "telemetry.json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->distinct_id, "install-1");
}

}  // namespace

namespace {

TEST_F(TelemetryServiceTest, HardwareSummaryListsTheDisplaysOfTheSource) {
  enabled_file(true);
  auto o = options();
  o.run_probes = true;
  auto service = make(std::move(o));
  service->set_display_source([] { return std::vector<telemetry::probes::DisplaySize>{{1920, 1080}, {2560, 1440}}; });
  service->init(dir_.path());
  auto summary = [&]() -> std::optional<json> {
    for (const auto& event : posted())
      if (event.event == "system_hardware_info") return event.properties;
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] {
    service->tick_client();
    return summary().has_value();
  }));
  EXPECT_EQ((*summary())["screen_count"], 2);
  EXPECT_EQ((*summary())["screen_resolutions"], (json{"1920x1080", "2560x1440"}));
  service->stop_background_tasks();
  flush(*service);
}

}  // namespace
