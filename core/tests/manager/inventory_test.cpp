// The inventory of this machine with its listings replaced: a pseudo-terminal as the serial port,
// fake HID interfaces, and controller plugins in a chosen registry order.

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>

#include "manager/system_inventory.h"
#include "plugin/controller/controller_fixture.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/fake_hid.h"
#include "support/left_behind.h"

namespace {

using manager::inventory::DiscoveredPort;
using manager::inventory::InventorySources;
using manager::inventory::SystemInventory;
using plugin::controller::registry::ControllerPluginEntry;

class ReportingTelemetry final : public telemetry::Telemetry {
 public:
  bool is_enabled() const override { return true; }
  void capture(std::string_view, nlohmann::json) override {}
  void capture_ws_client_connected(const std::filesystem::path&) override {}
  void set_enabled(const std::filesystem::path&, bool) override {}
  void report_unknown_device(const DiscoveredPort& port, std::string_view reason) override {
    std::lock_guard lock(mutex);
    reports.emplace_back(port.name, std::string(reason));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> reports;
};

struct Pty {
  Pty() { EXPECT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  int master = -1;
  int slave = -1;
  char name[128] = {};
};

// A plugin that prints its id when its script runs, declines or fails on request, and otherwise
// declares one output.
std::string script(std::string_view id, std::string_view behaviour = "") {
  return fmt::format(
      "print('ran {}')\n"
      "device:add_output('a', 1)\n"
      "return {{ on_validate = function() {} return true end }}\n",
      id, behaviour);
}

struct InventoryFixture {
  test_support::TempDir dir;
  Pty pty;
  std::shared_ptr<test_support::FakeHidApi> hid = std::make_shared<test_support::FakeHidApi>();
  std::shared_ptr<ReportingTelemetry> telemetry = std::make_shared<ReportingTelemetry>();
  std::vector<ControllerPluginEntry> plugins;
  std::set<std::string> disabled;
  std::shared_ptr<common::LeftBehindThreads> left_behind;

  void add_plugin(std::string id, std::string_view body,
                  plugin::controller::MatchProtocol protocol = plugin::controller::MatchProtocol::Serial) {
    plugins.push_back(test_support::controller_plugin(dir / id, id, body, protocol));
  }

  SystemInventory inventory(bool serial_fails = false) {
    InventorySources sources;
    std::string name = pty.name;
    sources.list_serial_ports = [name, serial_fails]() -> common::Result<std::vector<DiscoveredPort>> {
      if (serial_fails) return common::fail("udev unavailable");
      DiscoveredPort port{DiscoveredPort::Kind::Serial, name};
      port.usb_vid = 0x1a86;
      port.usb_pid = 0x7523;
      return std::vector{port};
    };
    sources.hid = hid;
    auto list = std::make_shared<const std::vector<ControllerPluginEntry>>(plugins);
    sources.plugins = [list] { return list; };
    sources.is_enabled = [this](const std::string& id) { return !disabled.contains(id); };
    sources.telemetry = telemetry;
    sources.left_behind = left_behind;
    return SystemInventory(std::move(sources));
  }

  // The ids whose scripts ran since the last call.
  std::vector<std::string> ran() {
    std::vector<std::string> ids;
    for (const auto& e : test_support::capture_log().take_entries()) {
      if (e.message == "[plugins] lua print" && e.fields.at("msg").starts_with("ran ")) {
        ids.push_back(e.fields.at("msg").substr(4));
      }
    }
    return ids;
  }
};

TEST(Inventory, ListsSerialPortsThenHidInterfaces) {
  InventoryFixture f;
  resource::controller::HidDeviceInfo info;
  info.path = "linux-usb;vid=1a86;pid=fe07;mi=01;usb=1-2;node=/dev/hidraw4";
  info.raw_path = "/dev/hidraw4";
  info.vid = 0x1a86;
  info.pid = 0xfe07;
  info.serial_number = "S";
  info.product = "Glow";
  info.interface_number = 1;
  f.hid->add(info);
  auto ports = f.inventory().enumerate_ports();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].kind, DiscoveredPort::Kind::Serial);
  EXPECT_EQ(ports[0].name, f.pty.name);
  EXPECT_EQ(ports[1].kind, DiscoveredPort::Kind::Hid);
  EXPECT_EQ(ports[1].name, info.path);
  EXPECT_EQ(ports[1].raw_path, "/dev/hidraw4");
  EXPECT_EQ(ports[1].serial_number, "S");
  EXPECT_EQ(ports[1].product, "Glow");
  EXPECT_EQ(ports[1].interface(), 1);
  EXPECT_EQ(ports[1].port_key(), "hid:vid=1a86:pid=fe07:inst=1-2:mi=01");
}

TEST(Inventory, AFailedListingLeavesTheOtherKind) {
  auto& log = test_support::capture_log();
  InventoryFixture f;
  resource::controller::HidDeviceInfo info;
  info.path = info.raw_path = "/dev/hidraw0";
  f.hid->add(info);
  log.take_entries();
  auto ports = f.inventory(true).enumerate_ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].kind, DiscoveredPort::Kind::Hid);
  EXPECT_EQ(log.count("[inventory] Failed to enumerate serial ports"), 1u);

  f.hid->fail_enumeration(true);
  ports = f.inventory().enumerate_ports();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].kind, DiscoveredPort::Kind::Serial);
  EXPECT_EQ(log.count("[inventory] Failed to initialize hidapi"), 1u);
}

TEST(Inventory, KnownPortsAreNeitherOpenedNorReported) {
  InventoryFixture f;
  f.add_plugin("p.first", script("p.first"));
  auto inventory = f.inventory();
  auto ports = inventory.enumerate_ports();
  f.ran();
  auto created = inventory.create_controllers(ports, manager::inventory::port_key_set(ports));
  EXPECT_TRUE(created.empty());
  EXPECT_TRUE(f.ran().empty());
  EXPECT_TRUE(f.telemetry->reports.empty());

  created = inventory.create_controllers(ports, {});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->controller_id(), "p.first");
  EXPECT_EQ(created[0]->port(), f.pty.name);
}

TEST(Inventory, RegistryOrderWinsAndDisabledPluginsAreNeverAsked) {
  auto& log = test_support::capture_log();
  struct Case {
    const char* first;  // behaviour inside on_validate of the first plugin
    bool first_disabled;
    std::vector<std::string> ran;
    const char* winner;
  };
  const Case cases[] = {
      {"", false, {"p.first"}, "p.first"},
      {"do return false end", false, {"p.first", "p.second"}, "p.second"},
      {"error('no answer')", false, {"p.first", "p.second"}, "p.second"},
      {"", true, {"p.second"}, "p.second"},
  };
  for (const auto& c : cases) {
    InventoryFixture f;
    f.add_plugin("p.hid", script("p.hid"), plugin::controller::MatchProtocol::Hid);
    f.add_plugin("p.first", script("p.first", c.first));
    f.add_plugin("p.second", script("p.second"));
    if (c.first_disabled) f.disabled.insert("p.first");
    auto inventory = f.inventory();
    auto ports = inventory.enumerate_ports();
    f.ran();
    auto created = inventory.create_controllers(ports, {});
    ASSERT_EQ(created.size(), 1u) << c.first;
    EXPECT_EQ(created[0]->controller_id(), c.winner) << c.first;
    EXPECT_EQ(f.ran(), c.ran) << c.first;
  }

  // A plugin whose creation fails is logged, and the next one is tried.
  InventoryFixture f;
  f.add_plugin("p.broken", "return {}\n");
  f.add_plugin("p.second", script("p.second"));
  auto inventory = f.inventory();
  log.take_entries();
  auto created = inventory.create_controllers(inventory.enumerate_ports(), {});
  ASSERT_EQ(created.size(), 1u);
  bool logged = false;
  for (const auto& e : log.take_entries()) {
    if (e.message != "[plugins] Controller plugin failed to create controller") continue;
    logged = true;
    EXPECT_EQ(e.level, logger::Level::Debug);
    EXPECT_EQ(e.fields.at("plugin"), "p.broken");
    EXPECT_EQ(e.fields.at("port"), f.pty.name);
    EXPECT_EQ(e.fields.at("err"), "Controller plugin did not register any outputs");
  }
  EXPECT_TRUE(logged);
}

TEST(Inventory, UntakenPortsAreReported) {
  InventoryFixture f;
  f.add_plugin("p.first", script("p.first"));
  auto inventory = f.inventory();
  auto ports = inventory.enumerate_ports();
  f.disabled.insert("p.first");
  EXPECT_TRUE(inventory.create_controllers(ports, {}).empty());
  EXPECT_TRUE(inventory.create_controllers(ports, {}).empty());
  using Reports = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(f.telemetry->reports,
            (Reports{{f.pty.name, "no_matching_controller"}, {f.pty.name, "no_matching_controller"}}));
  EXPECT_TRUE(f.ran().empty());
}

TEST(Inventory, BuiltInDriversAreAskedBeforePlugins) {
  auto& log = test_support::capture_log();
  InventoryFixture f;
  f.add_plugin("p.first", script("p.first"));
  InventorySources sources;
  std::vector<std::string> asked;
  auto driver = [&](std::string name, int answer) {
    return manager::inventory::ControllerDriver{
        name, "test driver", [&asked, name, answer, &f](const DiscoveredPort&) -> manager::inventory::DriverOutcome {
          asked.push_back(name);
          if (answer == 0) return manager::inventory::NotMine{};
          if (answer == 1) return common::fail("driver broke");
          // Takes the port with a plugin controller of its own making.
          test_support::SerialController made("device:add_output('d', 1)\nreturn {}\n",
                                              test_support::serial_port(f.pty.name));
          return std::unique_ptr<resource::controller::Controller>(std::move(made.controller));
        }};
  };
  auto list = std::make_shared<const std::vector<ControllerPluginEntry>>(f.plugins);
  sources.list_serial_ports = [&f]() -> common::Result<std::vector<DiscoveredPort>> {
    return std::vector{test_support::serial_port(f.pty.name)};
  };
  sources.plugins = [list] { return list; };
  sources.is_enabled = [](const std::string&) { return true; };

  sources.drivers = {driver("none", 0), driver("broken", 1)};
  log.take_entries();
  auto created = SystemInventory(sources).create_controllers(SystemInventory(sources).enumerate_ports(), {});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->controller_id(), "p.first");
  EXPECT_EQ(asked, (std::vector<std::string>{"none", "broken"}));
  bool logged = false;
  for (const auto& e : log.take_entries()) {
    if (e.message != "[inventory] Driver failed to create controller") continue;
    logged = true;
    EXPECT_EQ(e.fields.at("driver"), "broken");
    EXPECT_EQ(e.fields.at("err"), "driver broke");
  }
  EXPECT_TRUE(logged);
  created.clear();

  asked.clear();
  sources.drivers = {driver("taker", 2), driver("none", 0)};
  f.ran();
  created = SystemInventory(sources).create_controllers(SystemInventory(sources).enumerate_ports(), {});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->controller_id(), "test.serial");
  EXPECT_EQ(asked, (std::vector<std::string>{"taker"}));
  EXPECT_TRUE(f.ran().empty()) << "no plugin is asked once a driver took the port";
}

// A thread given up on in a call of the controller that drives the port keeps the port open until it
// ends: each scan meanwhile opens nothing there (no driver or plugin could), reports no unknown
// device, and says once why the port stays without a device. Once the thread ended, the port is
// taken as before.
TEST(Inventory, APortKeptOpenByACallThatDoesNotReturnIsPassedOver) {
  using namespace std::chrono_literals;
  auto& log = test_support::capture_log();
  InventoryFixture f;
  f.add_plugin("p.first", script("p.first"));
  f.left_behind = std::make_shared<common::LeftBehindThreads>();
  std::promise<void> release;
  auto stuck = test_support::leave_in_call(
      *f.left_behind, [returns = release.get_future().share(), port = std::string(f.pty.name)] {
        auto plugin = std::make_shared<const common::PluginRef>(common::PluginRef{"p.first", "1.2.0", port});
        common::PluginCallScope mark(plugin, "on_tick", 0ms, 0ms);
        returns.wait();
      });
  ASSERT_TRUE(stuck.call.has_value());
  auto inventory = f.inventory();
  auto ports = inventory.enumerate_ports();
  f.ran();
  log.take_entries();

  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    EXPECT_TRUE(inventory.create_controllers(ports, {}).empty());
    std::vector<test_support::CaptureLog::Entry> refused;
    for (auto& e : log.take_entries()) {
      EXPECT_NE(e.message, "[plugins] lua print") << "a plugin was asked to open a held port";
      if (e.level <= logger::Level::Warn) refused.push_back(std::move(e));
    }
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].message,
              "[inventory] Port is held by a plugin call that does not return; it stays held until Core restarts");
    EXPECT_EQ(refused[0].fields.at("port"), f.pty.name);
    EXPECT_EQ(refused[0].fields.at("plugin"), "p.first");
    EXPECT_EQ(refused[0].fields.at("version"), "1.2.0");
    EXPECT_EQ(refused[0].fields.at("hook"), "on_tick");
  }
  EXPECT_TRUE(f.telemetry->reports.empty()) << "a held port is no unknown device";

  release.set_value();
  ASSERT_TRUE(test_support::eventually([&] { return f.left_behind->running() == 0; }));
  auto created = inventory.create_controllers(ports, {});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->controller_id(), "p.first");
}

// A creation given up before the plugin's script made its first call (here: its port is slow to
// open) goes on to run the script on that port once the opening returns. From the moment it is
// given up the port stays held: scans meanwhile open no second instance there, and the log names
// the plugin. Once the thread ended the port is taken as before.
TEST(Inventory, APortWhoseCreationWasGivenUpBeforeTheScriptRanIsPassedOver) {
  using namespace std::chrono_literals;
  auto& log = test_support::capture_log();
  InventoryFixture f;
  f.add_plugin("p.hid", script("p.hid"), plugin::controller::MatchProtocol::Hid);
  f.plugins[0].info.version = "3.1.0";
  f.left_behind = std::make_shared<common::LeftBehindThreads>();
  resource::controller::HidDeviceInfo info;
  info.path = info.raw_path = "/dev/hidraw0";
  f.hid->add(info);
  auto inventory = f.inventory();
  const std::vector<DiscoveredPort> ports{inventory.enumerate_ports().at(1)};
  ASSERT_EQ(ports[0].name, "/dev/hidraw0");

  // Given up 20 ms after it began; its opening returns only once the test says so.
  f.hid->hold_opens();
  // Also when the test ends early, so no thread waits in an opening.
  struct ReleaseOpens {
    test_support::FakeHidApi& hid;
    ~ReleaseOpens() { hid.release_opens(); }
  } release{*f.hid};
  plugin::controller::runtime::ControllerRuntimeServices services;
  services.hid = f.hid;
  services.left_behind = f.left_behind;
  services.lifecycle_time_limit = 10ms;
  services.stuck_grace = 10ms;
  EXPECT_EQ(plugin::controller::runtime::create_controller_from_plugins(f.plugins, {}, ports[0], services), nullptr);
  EXPECT_EQ(f.left_behind->running(), 1u);
  const auto holder = f.left_behind->holding_port(ports[0].name);
  ASSERT_TRUE(holder.has_value()) << "a thread about to drive the port does not hold it";
  EXPECT_EQ(holder->plugin->id, "p.hid");
  EXPECT_TRUE(f.left_behind->holds("p.hid", "3.1.0"));
  // The thread given up goes on: it is in the opening now.
  ASSERT_TRUE(test_support::eventually([&] { return f.hid->open_attempts() == 1u; }));

  log.take_entries();
  for (int scan = 1; scan <= 2; ++scan) {
    SCOPED_TRACE(scan);
    EXPECT_TRUE(inventory.create_controllers(ports, {}).empty());
    EXPECT_EQ(log.count("[inventory] Port is held by a plugin call that does not return; it stays held until Core "
                        "restarts"),
              static_cast<size_t>(scan));
  }
  EXPECT_EQ(f.hid->open_attempts(), 1u) << "a second instance opened the port";

  f.hid->release_opens();
  ASSERT_TRUE(test_support::eventually([&] { return f.left_behind->running() == 0; }));
  EXPECT_FALSE(f.left_behind->holding_port(ports[0].name)) << "a thread that ended keeps no port";
  auto created = inventory.create_controllers(ports, {});
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]->controller_id(), "p.hid");
}

}  // namespace
