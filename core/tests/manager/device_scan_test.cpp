// Start-up discovery and the rescans over an inventory whose ports the test chooses: which
// scans announce "devices-changed", and new devices taking the linked settings first.

#include "manager/device_scan.h"

#include <gtest/gtest.h>

#include <mutex>

#include "manager/discovery.h"
#include "manager/layout/tree.h"
#include "manager/linked.h"
#include "manager/runner/manager_runner_fixture.h"
#include "manager/runner/ops.h"

namespace {

using manager::inventory::DiscoveredPort;

// Serial and HID ports of the test's choosing; every unknown port gets a scripted controller,
// and every creation is counted.
class ChosenPorts final : public manager::inventory::PortInventory {
 public:
  void set(std::vector<DiscoveredPort> ports) {
    std::lock_guard lock(mutex_);
    ports_ = std::move(ports);
  }
  int created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }
  std::vector<DiscoveredPort> enumerate_ports() const override {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  std::vector<std::unique_ptr<resource::controller::Controller>> create_controllers(
      const std::vector<DiscoveredPort>& ports, const std::set<std::string>& known) const override {
    std::vector<std::unique_ptr<resource::controller::Controller>> made;
    for (const auto& port : ports) {
      if (known.contains(port.port_key())) continue;
      auto log = std::make_shared<runner_test::ControllerLog>();
      log->outputs = {runner_test::output("o", 10)};
      made.push_back(std::make_unique<runner_test::ScriptedController>(port.name, log));
      std::lock_guard lock(mutex_);
      ++created_;
    }
    return made;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiscoveredPort> ports_;
  mutable int created_ = 0;
};

DiscoveredPort serial(std::string name) { return {DiscoveredPort::Kind::Serial, std::move(name)}; }
DiscoveredPort hid(std::string name) { return {DiscoveredPort::Kind::Hid, std::move(name)}; }

class DeviceScanTest : public runner_test::RunnerManagerTest {
 protected:
  DeviceScanTest() {
    manager::DeviceManagerOptions options(dir.path());
    options.catalog = catalog;
    options.telemetry = telemetry;
    options.runner_clock = clock;
    options.inventory = ports;
    manager = std::make_shared<manager::DeviceManager>(std::move(options));
    emitter->take();
  }
  int devices_changed() {
    int count = 0;
    for (const auto& [event, data] : emitter->take()) count += event == "devices-changed";
    return count;
  }

  std::shared_ptr<ChosenPorts> ports = std::make_shared<ChosenPorts>();
};

TEST_F(DeviceScanTest, StartUpScansOnceAndAlwaysAnnouncesTheList) {
  manager::discovery::DiscoveryThreads threads;
  manager::discovery::DiscoverySetup setup;
  setup.watch_device_changes = false;
  ASSERT_TRUE(manager::discovery::start_device_discovery(manager, emitter, threads, setup).ok());
  EXPECT_EQ(devices_changed(), 1) << "also with nothing found";

  ports->set({serial("COM1"), hid("HID1")});
  ASSERT_TRUE(manager::discovery::start_device_discovery(manager, emitter, threads, setup).ok());
  auto events = emitter->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "devices-changed");
  EXPECT_EQ(events[0].second.size(), 2u);
}

TEST_F(DeviceScanTest, WhichScansRebuildAndWhichAnnounce) {
  ports->set({serial("COM1"), hid("HID1")});
  manager::device_scan::scan_new_controllers_and_emit(*manager, emitter);
  EXPECT_EQ(devices_changed(), 1);
  EXPECT_EQ(ports->created(), 2);

  manager::device_scan::scan_new_controllers_and_emit(*manager, emitter);
  EXPECT_EQ(devices_changed(), 0) << "nothing new";
  EXPECT_EQ(ports->created(), 2);

  manager::device_scan::rescan_devices_and_emit(*manager, emitter);
  EXPECT_EQ(devices_changed(), 1);
  EXPECT_EQ(ports->created(), 3) << "the manual scan rebuilds the serial controller only";

  manager::device_scan::rescan_after_device_change(*manager, emitter);
  EXPECT_EQ(devices_changed(), 1);
  EXPECT_EQ(ports->created(), 5) << "after a resume both kinds are rebuilt";

  ports->set({hid("HID1")});
  manager::device_scan::scan_new_controllers_and_emit(*manager, emitter);
  EXPECT_EQ(devices_changed(), 1) << "a port went";
  EXPECT_EQ(manager->list_devices().size(), 1u);

  ports->set({});
  manager::device_scan::rescan_devices_and_emit(*manager, emitter);
  EXPECT_EQ(devices_changed(), 1);
  EXPECT_TRUE(manager->list_devices().empty());
  manager::device_scan::rescan_devices_and_emit(*manager, emitter);
  EXPECT_EQ(devices_changed(), 1) << "the manual scan announces even when nothing changed";
}

TEST_F(DeviceScanTest, NewDevicesTakeTheLinkedSettingsBeforeTheAnnouncement) {
  ports->set({serial("A")});
  manager::device_scan::scan_new_controllers_and_emit(*manager, emitter);
  ASSERT_TRUE(manager::runner::set_scope_effect(*manager, at("A"), "red", emitter));
  manager->set_linked_control_enabled(true);
  emitter->take();

  ports->set({serial("A"), serial("B")});
  manager::device_scan::scan_new_controllers_and_emit(*manager, emitter);
  // The running runners report their LEDs meanwhile; the scan's own events are the others.
  auto events = emitter->take();
  std::erase_if(events, [](const auto& event) { return event.first == "device-led-update"; });
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "devices-changed");
  bool b_shows_red = false;
  for (const auto& device : events.back().second) {
    if (device["port"] == "B") b_shows_red = device.dump().find("\"red\"") != std::string::npos;
  }
  EXPECT_TRUE(b_shows_red) << events.back().second.dump();

  // Without linked control a new device keeps its own state.
  manager->set_linked_control_enabled(false);
  ports->set({serial("A"), serial("B"), serial("C")});
  manager::device_scan::scan_new_controllers_and_emit(*manager, emitter);
  for (const auto& device : manager->list_devices()) {
    if (device["port"] == "C") {
      EXPECT_EQ(device.dump().find("\"red\""), std::string::npos) << device.dump();
    }
  }
}

}  // namespace
