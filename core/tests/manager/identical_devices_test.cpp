// Devices that move and identical devices, found by the real inventory: which id and which
// settings file each one gets, across restarts (a new manager over the same folder) and re-plugs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "manager/devices.h"
#include "manager/operations/records.h"
#include "manager/operations/scope.h"
#include "manager/store/device_store.h"
#include "manager/system_inventory.h"
#include "plugin/controller/controller_fixture.h"
#include "support/fake_devices.h"
#include "support/fake_effects.h"
#include "support/fake_hid.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace manager {
namespace {

namespace fs = std::filesystem;

constexpr uint16_t kDrgbVendor = 0x2486;
constexpr uint16_t kElite = 0x1408;  // "DRGB ELITE"
constexpr uint16_t kLedV3 = 0x1209;  // "DRGB LED V3"
const std::string kEliteKey = "DRGB-DRGB_ELITE-unknown";
const std::string kLedV3Key = "DRGB-DRGB_LED_V3-0001";

// The Linux device path of a DRGB controller of product `pid` on USB port `usb`.
std::string drgb_path(uint16_t pid, const std::string& usb) {
  return HardwareId::linux_device_path(kDrgbVendor, pid, 0, usb, "/dev/hidraw-" + usb);
}

// What a client sees of a device.
struct Seen {
  std::string id;
  std::optional<std::string> nickname;
  std::optional<std::string> effect;

  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "{" << seen.id << ", " << seen.nickname.value_or("-") << ", " << seen.effect.value_or("-") << "}";
}

class IdenticalDevicesTest : public ::testing::Test {
 protected:
  std::shared_ptr<DeviceManager> start() {
    DeviceManagerOptions options(dir.path());
    options.catalog = catalog;
    return std::make_shared<DeviceManager>(std::move(options));
  }

  // A DRGB controller plugged into USB port `usb`.
  void plug(uint16_t pid, const std::string& serial, const std::string& usb) {
    resource::controller::HidDeviceInfo info;
    info.path = drgb_path(pid, usb);
    info.raw_path = "/dev/hidraw-" + usb;
    info.vid = kDrgbVendor;
    info.pid = pid;
    info.serial_number = serial;
    info.interface_number = 0;
    hid->add(std::move(info));
  }
  void unplug(const std::string& usb) { hid->remove("/dev/hidraw-" + usb); }

  // One scan of the HID devices, as at start-up or after a device came or went.
  devices::ControllerSyncResult scan(DeviceManager& manager) {
    inventory::InventorySources sources;
    sources.list_serial_ports = [] {
      return common::Result<std::vector<inventory::DiscoveredPort>>(std::vector<inventory::DiscoveredPort>{});
    };
    sources.hid = hid;
    sources.drivers.push_back(inventory::drgb_hid_driver(hid, clock));
    inventory::SystemInventory inventory(std::move(sources));
    return devices::scan_new_controllers(manager, inventory, nullptr);
  }

  // Names the device and selects its effect, saved as the JSON-RPC methods save them.
  void personalise(DeviceManager& manager, const std::string& port, const std::string& name,
                   const std::string& effect) {
    ASSERT_TRUE(operations::set_device_nickname(manager, port, name));
    test_support::select_effect(manager, {port, std::nullopt, std::nullopt}, effect);
    devices::save_device_config(manager, port);
  }

  static Seen seen(DeviceManager& manager, const std::string& port) {
    auto record = operations::get_device(manager, port);
    EXPECT_TRUE(record) << port;
    if (!record) return {};
    return Seen{record->id, record->nickname, record->mode.selected_effect_id};
  }

  bool stored(const std::string& id) const { return fs::exists(dir.path() / "devices" / (id + ".json")); }
  std::vector<std::string> archived() const {
    std::vector<std::string> names;
    if (!fs::exists(dir.path() / "devices/archive")) return names;
    for (const auto& entry : fs::directory_iterator(dir.path() / "devices/archive")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  test_support::TempDir dir;
  std::shared_ptr<test_support::FakeEffectCatalog> catalog = std::make_shared<test_support::FakeEffectCatalog>();
  std::shared_ptr<test_support::FakeHidApi> hid = std::make_shared<test_support::FakeHidApi>();
  std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
};

TEST_F(IdenticalDevicesTest, LoneDrgbWithoutSerialKeepsItsIdAndSettingsOnAnotherPort) {
  plug(kElite, "", "1-3");
  {
    auto manager = start();
    ASSERT_EQ(scan(*manager).attached.size(), 1u);
    personalise(*manager, drgb_path(kElite, "1-3"), "Desk", "rainbow");
    EXPECT_EQ(seen(*manager, drgb_path(kElite, "1-3")).id, kEliteKey);
  }
  // Next start: it is on another port, and another controller, listed first, sits in its old one.
  unplug("1-3");
  plug(kLedV3, "0001", "1-3");
  plug(kElite, "", "1-4");
  auto manager = start();
  ASSERT_EQ(scan(*manager).attached.size(), 2u);
  EXPECT_EQ(seen(*manager, drgb_path(kElite, "1-4")), (Seen{kEliteKey, "Desk", "rainbow"}));
  EXPECT_EQ(seen(*manager, drgb_path(kLedV3, "1-3")).id, kLedV3Key);
  EXPECT_EQ(seen(*manager, drgb_path(kLedV3, "1-3")).nickname, std::nullopt);

  // And it keeps them when it is moved while Core runs.
  unplug("1-4");
  ASSERT_EQ(scan(*manager).detached.size(), 1u);
  plug(kElite, "", "1-5");
  ASSERT_EQ(scan(*manager).attached.size(), 1u);
  EXPECT_EQ(seen(*manager, drgb_path(kElite, "1-5")), (Seen{kEliteKey, "Desk", "rainbow"}));
  EXPECT_TRUE(archived().empty());
}

TEST_F(IdenticalDevicesTest, DrgbTwinsWithOneSerialKeepTheirOwnSettings) {
  plug(kLedV3, "0001", "1-3");
  plug(kLedV3, "0001", "1-4");
  const std::string front = drgb_path(kLedV3, "1-3");
  const std::string rear = drgb_path(kLedV3, "1-4");
  {
    auto manager = start();
    ASSERT_EQ(scan(*manager).attached.size(), 2u);
    personalise(*manager, front, "Front", "solid");
    personalise(*manager, rear, "Rear", "rainbow");
    EXPECT_NE(seen(*manager, front).id, seen(*manager, rear).id);
  }
  const Seen front_seen{kLedV3Key, "Front", "solid"};
  const Seen rear_seen{kLedV3Key + "_at_1_4", "Rear", "rainbow"};

  // Next start, the other one listed first.
  hid = std::make_shared<test_support::FakeHidApi>();
  plug(kLedV3, "0001", "1-4");
  plug(kLedV3, "0001", "1-3");
  auto manager = start();
  ASSERT_EQ(scan(*manager).attached.size(), 2u);
  EXPECT_EQ(seen(*manager, front), front_seen);
  EXPECT_EQ(seen(*manager, rear), rear_seen);

  // Each one unplugged and plugged back while the other stays.
  for (const std::string usb : {"1-3", "1-4"}) {
    unplug(usb);
    ASSERT_EQ(scan(*manager).detached.size(), 1u) << usb;
    plug(kLedV3, "0001", usb);
    ASSERT_EQ(scan(*manager).attached.size(), 1u) << usb;
    EXPECT_EQ(seen(*manager, front), front_seen) << usb;
    EXPECT_EQ(seen(*manager, rear), rear_seen) << usb;
  }
  EXPECT_TRUE(archived().empty());
}

// Writes a device file as an earlier build left it: the device's settings, its aliases and where it
// was last seen.
void write_old_file(const fs::path& config_dir, const std::string& id, const std::string& alias,
                    const std::vector<std::string>& paths, const std::string& name, const std::string& effect) {
  PersistedDeviceConfig config;
  config.device.nickname = name;
  config.device.identity_aliases = {{alias, "DRGB", alias.starts_with(kEliteKey) ? "DRGB ELITE" : "DRGB LED V3",
                                     alias.starts_with(kEliteKey) ? "" : "0001"}};
  config.device.device_path_history = paths;
  config.device.last_seen_device_path = paths.back();
  config.effects.selected = effect;
  ASSERT_TRUE(store::write_device_config_file(config_dir, id, config));
}

TEST_F(IdenticalDevicesTest, FilesOfTheBuildThatLocatedEveryDeviceWithoutSerialKeepWorking) {
  // That build stored every DRGB without a serial under its USB port.
  const std::string at13 = kEliteKey + "_at_1_3";
  const std::string at14 = kEliteKey + "_at_1_4";
  write_old_file(dir.path(), at13, at13, {drgb_path(kElite, "1-3")}, "Front", "solid");
  write_old_file(dir.path(), at14, at14, {drgb_path(kElite, "1-4")}, "Rear", "rainbow");
  plug(kElite, "", "1-4");
  plug(kElite, "", "1-3");
  {
    auto manager = start();
    ASSERT_EQ(scan(*manager).attached.size(), 2u);
    EXPECT_EQ(seen(*manager, drgb_path(kElite, "1-3")), (Seen{at13, "Front", "solid"}));
    EXPECT_EQ(seen(*manager, drgb_path(kElite, "1-4")), (Seen{at14, "Rear", "rainbow"}));
  }
  // Later only one of them, on a port neither had: it finds one of the files and leaves the other.
  hid = std::make_shared<test_support::FakeHidApi>();
  plug(kElite, "", "1-5");
  auto manager = start();
  ASSERT_EQ(scan(*manager).attached.size(), 1u);
  auto lone = seen(*manager, drgb_path(kElite, "1-5"));
  EXPECT_TRUE(lone == (Seen{at13, "Front", "solid"}) || lone == (Seen{at14, "Rear", "rainbow"})) << lone;
  EXPECT_TRUE(stored(at13));
  EXPECT_TRUE(stored(at14));
  EXPECT_FALSE(stored(kEliteKey));
  EXPECT_TRUE(archived().empty());
}

TEST_F(IdenticalDevicesTest, FileTwinsSharedBeforeStaysWithTheOneLastSeenWithIt) {
  // Both saved into one file; the one at 1-4 last.
  write_old_file(dir.path(), kLedV3Key, kLedV3Key, {drgb_path(kLedV3, "1-4")}, "Rear", "rainbow");
  plug(kLedV3, "0001", "1-3");
  plug(kLedV3, "0001", "1-4");
  {
    auto manager = start();
    ASSERT_EQ(scan(*manager).attached.size(), 2u);
    EXPECT_EQ(seen(*manager, drgb_path(kLedV3, "1-4")), (Seen{kLedV3Key, "Rear", "rainbow"}));
    EXPECT_EQ(seen(*manager, drgb_path(kLedV3, "1-3")), (Seen{kLedV3Key + "_at_1_3", std::nullopt, std::nullopt}));
    personalise(*manager, drgb_path(kLedV3, "1-3"), "Front", "solid");
  }
  auto manager = start();
  ASSERT_EQ(scan(*manager).attached.size(), 2u);
  EXPECT_EQ(seen(*manager, drgb_path(kLedV3, "1-4")), (Seen{kLedV3Key, "Rear", "rainbow"}));
  EXPECT_EQ(seen(*manager, drgb_path(kLedV3, "1-3")), (Seen{kLedV3Key + "_at_1_3", "Front", "solid"}));
  EXPECT_TRUE(archived().empty());
}

// The device object of a controller plugin says the id the device is stored under.
TEST(ControllerDeviceId, ScriptSeesTheIdOfTheDeviceRecord) {
  test_support::TempDir dir;
  DeviceManagerOptions options(dir.path() / "config");
  options.catalog = std::make_shared<test_support::FakeEffectCatalog>();
  DeviceManager manager(std::move(options));
  constexpr std::string_view kScript =
      "device:set_manufacturer('Check')\ndevice:set_model('Strip')\ndevice:add_output('a', 1)\n"
      "return { on_tick = function() device:write(device:device_id()) end }\n";
  std::vector<std::shared_ptr<test_support::SerialLog>> logs;
  std::vector<std::string> ports;
  for (const std::string usb : {"1-1", "1-2"}) {
    auto port = test_support::serial_port("/dev/ttyUSB-" + usb);
    port.usb_path = usb;
    auto log = std::make_shared<test_support::SerialLog>();
    auto entry = test_support::controller_plugin(dir.path() / ("plugin-" + usb), "test.serial", kScript);
    auto created = test_support::take_created(plugin::controller::runtime::create_lua_controller_on(
        entry, port, std::make_unique<test_support::RecordingSerial>(log), {}));
    ASSERT_TRUE(created);
    auto attached = devices::attach_controller(manager, std::move(created), CandidateKind::Probed);
    ASSERT_TRUE(attached);
    devices::restore_device_config(manager, attached->port, nullptr);
    logs.push_back(log);
    ports.push_back(attached->port);
  }
  for (size_t i = 0; i < ports.size(); ++i) {
    auto record = operations::get_device(manager, ports[i]);
    ASSERT_TRUE(record);
    {
      auto devices = manager.lock_devices();
      auto& candidate = devices->at(ports[i]).candidates.begin()->second;
      auto controller = candidate.controller->lock();
      ASSERT_TRUE(controller);
      ASSERT_TRUE((*controller)->update({}));
    }
    std::lock_guard lock(logs[i]->mutex);
    EXPECT_EQ(std::string(logs[i]->written.begin(), logs[i]->written.end()), record->id);
  }
  EXPECT_EQ(operations::get_device(manager, ports[0])->id, "Check-Strip-unknown");
  EXPECT_EQ(operations::get_device(manager, ports[1])->id, "Check-Strip-unknown_at_1_2");
}

}  // namespace
}  // namespace manager
