// Start-up discovery's threads and the mDNS discovery thread over a fake browser: which services
// become devices at which address, what a move or a removal does, which events and log lines
// follow, and that shutdown stops every thread discovery started.

#include "manager/discovery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <set>

#include "manager/runner/manager_runner_fixture.h"
#include "support/threads.h"

namespace {

using namespace std::chrono_literals;
namespace mdns = resource::discovery::mdns;
using Kind = mdns::MdnsEvent::Kind;

constexpr const char* kLight = "_light._tcp";
constexpr const char* kMarker = "_marker._tcp";

// The browser's side as the test drives it: what was browsed, and the sink to push events into.
struct FakeMdns {
  std::mutex mutex;
  std::condition_variable changed;
  mdns::MdnsEventSink sink;
  std::vector<std::string> browsed;
  std::set<std::string> refused_types;
  bool daemon_missing = false;
  // What the controller types were asked, and how many markers came through.
  std::vector<mdns::MdnsServiceInfo> created;
  std::set<std::string> failing_hosts;
  int markers = 0;
};

class FakeBrowser final : public mdns::MdnsBrowser {
 public:
  explicit FakeBrowser(std::shared_ptr<FakeMdns> fake) : fake_(std::move(fake)) {}
  common::Status browse(const std::string& service_type) override {
    std::lock_guard lock(fake_->mutex);
    if (fake_->refused_types.contains(service_type)) return common::fail("Bad state");
    fake_->browsed.push_back(service_type);
    fake_->changed.notify_all();
    return {};
  }

 private:
  std::shared_ptr<FakeMdns> fake_;
};

// Threads of this process whose name begins as discovery's do (names are cut to 15 characters).
constexpr std::string_view kDiscoveryThreads = "device-discover";
size_t discovery_threads() { return test_support::threads_named(getpid(), kDiscoveryThreads); }
bool discovery_threads_become(size_t count) { return test_support::threads_become(getpid(), kDiscoveryThreads, count); }

mdns::MdnsAddress v4(std::string text) { return {std::move(text), true}; }
mdns::MdnsAddress v6(std::string text) { return {std::move(text), false}; }

class MdnsDiscoveryTest : public runner_test::RunnerManagerTest {
 protected:
  MdnsDiscoveryTest() {
    setup.watch_device_changes = false;
    setup.make_browser = [fake = fake](mdns::MdnsEventSink sink) -> common::Result<std::unique_ptr<mdns::MdnsBrowser>> {
      std::lock_guard lock(fake->mutex);
      if (fake->daemon_missing) return common::fail("Daemon not running");
      fake->sink = std::move(sink);
      return std::unique_ptr<mdns::MdnsBrowser>(std::make_unique<FakeBrowser>(fake));
    };
    auto light =
        [fake = fake](
            const mdns::MdnsServiceInfo& info) -> common::Result<std::unique_ptr<resource::controller::Controller>> {
      std::lock_guard lock(fake->mutex);
      fake->created.push_back(info);
      if (fake->failing_hosts.contains(info.host)) return common::fail("unreachable");
      auto log = std::make_shared<runner_test::ControllerLog>();
      log->outputs = {runner_test::output("o", 10)};
      return std::unique_ptr<resource::controller::Controller>(
          std::make_unique<runner_test::ScriptedController>(info.host + ":" + std::to_string(info.port), log));
    };
    auto marker =
        [fake =
             fake](const mdns::MdnsServiceInfo&) -> common::Result<std::unique_ptr<resource::controller::Controller>> {
      std::lock_guard lock(fake->mutex);
      ++fake->markers;
      fake->changed.notify_all();
      return common::fail("marker");
    };
    setup.mdns_types = {{kLight, light}, {kMarker, marker}};
  }
  ~MdnsDiscoveryTest() override { threads.stop(); }

  void start() {
    ASSERT_TRUE(manager::discovery::start_device_discovery(manager, emitter, threads, setup).ok());
    emitter->take();
    // The browse has begun once both types are browsed.
    std::unique_lock lock(fake->mutex);
    ASSERT_TRUE(fake->changed.wait_for(lock, test_support::kHangGuard, [&] { return fake->browsed.size() == 2; }));
  }

  // Pushes the events, then waits until the discovery thread has handled them all (a marker
  // service goes last; events are handled in order).
  void push(std::vector<mdns::MdnsEvent> events) {
    mdns::MdnsEventSink sink;
    int markers = 0;
    {
      std::lock_guard lock(fake->mutex);
      sink = fake->sink;
      markers = fake->markers;
    }
    ASSERT_TRUE(sink);
    for (auto& event : events) sink(kLight, std::move(event));
    sink(kMarker, mdns::MdnsEvent{Kind::Resolved, "marker", {v4("127.0.0.1")}, 1, {}});
    std::unique_lock lock(fake->mutex);
    ASSERT_TRUE(fake->changed.wait_for(lock, test_support::kHangGuard, [&] { return fake->markers > markers; }));
  }

  static mdns::MdnsEvent resolved(std::string name, std::vector<mdns::MdnsAddress> addresses, uint16_t port = 80,
                                  std::vector<std::pair<std::string, std::optional<std::string>>> txt = {}) {
    return {Kind::Resolved, std::move(name), std::move(addresses), port, std::move(txt)};
  }
  static mdns::MdnsEvent removed(std::string name) { return {Kind::Removed, std::move(name), {}, 0, {}}; }

  std::vector<std::string> ports() {
    std::vector<std::string> out;
    for (const auto& device : manager->list_devices()) out.push_back(device["port"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
  int devices_changed() {
    int count = 0;
    for (const auto& [event, data] : emitter->take()) count += event == "devices-changed";
    return count;
  }

  std::shared_ptr<FakeMdns> fake = std::make_shared<FakeMdns>();
  manager::discovery::DiscoverySetup setup;
  manager::discovery::DiscoveryThreads threads;
};

TEST_F(MdnsDiscoveryTest, ResolvedServicesBecomeDevicesAtTheirAddress) {
  start();
  struct Case {
    mdns::MdnsEvent event;
    std::string host;  // what create is given
    std::string name;
  };
  const Case cases[] = {
      {resolved("Desk._light._tcp.local", {v6("fe80::1%2"), v4("192.168.1.20"), v4("192.168.1.21")}, 80,
                {{"name", "Desk lamp"}, {"flag", std::nullopt}}),
       "192.168.1.20", "Desk lamp"},
      {resolved("Shelf._light._tcp.local", {v6("fe80::2%3"), v6("2001:db8::5")}, 81), "fe80::2%3",
       "Shelf._light._tcp.local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.fullname);
    push({c.event});
    std::lock_guard lock(fake->mutex);
    ASSERT_FALSE(fake->created.empty());
    const auto& info = fake->created.back();
    EXPECT_EQ(info.fullname, c.event.fullname);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.port, c.event.port);
  }
  {
    std::lock_guard lock(fake->mutex);
    EXPECT_EQ(fake->created[0].properties, (std::map<std::string, std::string>{{"flag", ""}, {"name", "Desk lamp"}}));
  }
  EXPECT_EQ(ports(), (std::vector<std::string>{"192.168.1.20:80", "fe80::2%3:81"}));
  EXPECT_EQ(devices_changed(), 2);
  {
    std::lock_guard lock(telemetry->mutex);
    ASSERT_EQ(telemetry->events.size(), 2u);
    EXPECT_EQ(telemetry->events[0].first, "device_connected");
  }

  // The same address again: nothing removed, the device already holds the candidate, no event.
  push({resolved("Desk._light._tcp.local", {v4("192.168.1.20")})});
  EXPECT_EQ(ports(), (std::vector<std::string>{"192.168.1.20:80", "fe80::2%3:81"}));
  EXPECT_EQ(devices_changed(), 0);

  // No address at all: ignored; a removal of a service never resolved: nothing.
  push({resolved("Bare._light._tcp.local", {}), removed("Never._light._tcp.local")});
  EXPECT_EQ(devices_changed(), 0);

  // A move: the old device goes before the new one comes, with one announcement.
  push({resolved("Desk._light._tcp.local", {v4("192.168.1.30")})});
  EXPECT_EQ(ports(), (std::vector<std::string>{"192.168.1.30:80", "fe80::2%3:81"}));
  EXPECT_EQ(devices_changed(), 1);

  // Removal takes the device away.
  push({removed("Shelf._light._tcp.local")});
  EXPECT_EQ(ports(), (std::vector<std::string>{"192.168.1.30:80"}));
  EXPECT_EQ(devices_changed(), 1);
  std::lock_guard lock(telemetry->mutex);
  EXPECT_EQ(telemetry->events.back().first, "device_disconnected");
}

TEST_F(MdnsDiscoveryTest, MovedServiceWhoseCreateFailsIsAnnouncedAndForgotten) {
  start();
  push({resolved("Desk._light._tcp.local", {v4("10.0.0.1")})});
  ASSERT_EQ(ports(), std::vector<std::string>{"10.0.0.1:80"});
  devices_changed();

  {
    std::lock_guard lock(fake->mutex);
    fake->failing_hosts.insert("10.0.0.2");
  }
  manager_test::capture_log().take_entries();
  push({resolved("Desk._light._tcp.local", {v4("10.0.0.2")})});
  EXPECT_TRUE(ports().empty());
  EXPECT_EQ(devices_changed(), 1) << "the removal is announced although nothing replaced it";
  size_t failures = 0;
  for (const auto& entry : manager_test::capture_log().take_entries()) {
    if (entry.message == "[mdns] Failed to create controller" && entry.fields.at("service_type") == kLight) {
      EXPECT_EQ(entry.fields.at("err"), "unreachable");
      ++failures;
    }
  }
  EXPECT_EQ(failures, 1u);

  // Another service now at the old address survives the first service's removal.
  push({resolved("Shelf._light._tcp.local", {v4("10.0.0.1")}), removed("Desk._light._tcp.local")});
  EXPECT_EQ(ports(), std::vector<std::string>{"10.0.0.1:80"});
  EXPECT_EQ(devices_changed(), 1);

  // A service whose creation failed is not known: its removal does nothing, a later resolve tries
  // again.
  push({resolved("Porch._light._tcp.local", {v4("10.0.0.2")}), removed("Porch._light._tcp.local")});
  EXPECT_EQ(devices_changed(), 0);
  {
    std::lock_guard lock(fake->mutex);
    fake->failing_hosts.clear();
  }
  push({resolved("Porch._light._tcp.local", {v4("10.0.0.2")})});
  EXPECT_EQ(ports(), (std::vector<std::string>{"10.0.0.1:80", "10.0.0.2:80"}));
}

TEST_F(MdnsDiscoveryTest, DeclarationsAndBrowseFailures) {
  auto& log = manager_test::capture_log();
  struct Case {
    std::string name;
    std::vector<mdns::MdnsControllerType> types;
    std::set<std::string> refused;
    bool daemon_missing;
    std::vector<std::string> browsed;
    std::vector<std::string> lines;  // the [mdns] lines, in order
  };
  auto none = [](const mdns::MdnsServiceInfo&) -> common::Result<std::unique_ptr<resource::controller::Controller>> {
    return common::fail("none");
  };
  const Case cases[] = {
      {"nothing declared", {}, {}, false, {}, {"[mdns] No mDNS controller types registered, skipping browse"}},
      {"duplicate",
       {{"_a._tcp", none}, {"_b._tcp", none}, {"_a._tcp", none}},
       {},
       false,
       {"_a._tcp", "_b._tcp"},
       {"[mdns] Duplicate service type registration, keeping first", "[mdns] Starting browse for 2 service type(s)"}},
      {"one refused",
       {{"_a._tcp", none}, {"_b._tcp", none}},
       {"_a._tcp"},
       false,
       {"_b._tcp"},
       {"[mdns] Starting browse for 2 service type(s)", "[mdns] Failed to browse service type"}},
      {"all refused",
       {{"_a._tcp", none}},
       {"_a._tcp"},
       false,
       {},
       {"[mdns] Starting browse for 1 service type(s)", "[mdns] Failed to browse service type",
        "[mdns] No service types could be browsed"}},
      {"no daemon",
       {{"_a._tcp", none}},
       {},
       true,
       {},
       {"[mdns] Starting browse for 1 service type(s)", "[mdns] Failed to create daemon"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto case_fake = std::make_shared<FakeMdns>();
    case_fake->refused_types = c.refused;
    case_fake->daemon_missing = c.daemon_missing;
    manager::discovery::DiscoverySetup case_setup;
    case_setup.watch_device_changes = false;
    case_setup.mdns_types = c.types;
    case_setup.make_browser =
        [case_fake](mdns::MdnsEventSink sink) -> common::Result<std::unique_ptr<mdns::MdnsBrowser>> {
      if (case_fake->daemon_missing) return common::fail("Daemon not running");
      std::lock_guard lock(case_fake->mutex);
      case_fake->sink = std::move(sink);
      return std::unique_ptr<mdns::MdnsBrowser>(std::make_unique<FakeBrowser>(case_fake));
    };
    log.take();
    manager::discovery::DiscoveryThreads case_threads;
    ASSERT_TRUE(manager::discovery::start_device_discovery(manager, emitter, case_threads, case_setup).ok());
    if (c.types.empty()) {
      EXPECT_EQ(discovery_threads(), 0u) << "no thread without declarations";
    }
    // The thread has done its start when stopping it returns.
    case_threads.stop();
    EXPECT_TRUE(discovery_threads_become(0));
    std::vector<std::string> lines;
    for (auto& line : log.take()) {
      if (line.starts_with("[mdns]")) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(case_fake->browsed, c.browsed);
  }
}

TEST_F(MdnsDiscoveryTest, ShutdownStopsTheWatcherAndTheBrowse) {
  setup.watch_device_changes = true;
  setup.watcher = {false, false, ""};  // the thread without its sources: only its life matters here
  start();
  // Each thread names itself once it runs.
  EXPECT_TRUE(discovery_threads_become(2));
  threads.stop();
  EXPECT_TRUE(discovery_threads_become(0));
  // Stopping is final: what a later start makes is stopped and joined before it returns.
  ASSERT_TRUE(manager::discovery::start_device_discovery(manager, emitter, threads, setup).ok());
  EXPECT_TRUE(discovery_threads_become(0));
}

}  // namespace
