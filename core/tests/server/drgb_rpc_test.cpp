// A DRGB controller found by the inventory on a fake HID interface, driven over JSON-RPC: its
// outputs have a fixed count of ten LEDs, which edit previews and layouts must live with.

#include <gtest/gtest.h>

#include "manager/system_inventory.h"
#include "server/device_rpc_fixture.h"
#include "support/fake_hid.h"
#include "support/manual_clock.h"

namespace {

using nlohmann::json;

class DrgbRpcTest : public server_test::DeviceRpcTest {
 protected:
  // Scans an inventory whose one HID interface is a DRGB ULTRA; gives the device's port.
  std::string attach_drgb() {
    resource::controller::HidDeviceInfo info;
    info.path = "/dev/hidraw3";
    info.raw_path = "/dev/hidraw3";
    info.vid = 0x2486;
    info.pid = 0x1220;
    info.serial_number = "U1";
    hid->add(info);
    manager::inventory::InventorySources sources;
    sources.list_serial_ports = [] {
      return common::Result<std::vector<manager::inventory::DiscoveredPort>>(
          std::vector<manager::inventory::DiscoveredPort>{});
    };
    sources.hid = hid;
    sources.drivers.push_back(manager::inventory::drgb_hid_driver(hid, clock));
    manager::inventory::SystemInventory inventory(std::move(sources));
    auto outcome = manager::devices::scan_new_controllers(*ctx->devices, inventory, nullptr);
    EXPECT_EQ(outcome.attached.size(), 1u);
    return outcome.attached.empty() ? std::string() : outcome.attached[0].port;
  }

  std::shared_ptr<test_support::FakeHidApi> hid = std::make_shared<test_support::FakeHidApi>();
  std::shared_ptr<test_support::ManualClock> clock = std::make_shared<test_support::ManualClock>();
};

json segments(std::initializer_list<int> counts) {
  json list = json::array();
  int n = 0;
  for (int count : counts) {
    std::string id = "s" + std::to_string(++n);
    list.push_back({{"id", id}, {"name", id}, {"segment_type", "Linear"}, {"leds_count", count}});
  }
  return list;
}

TEST_F(DrgbRpcTest, EditPreviewWorksAndOnlyLayoutsOfTenLedsAreTaken) {
  const std::string port = attach_drgb();
  ASSERT_FALSE(port.empty());
  start();
  auto device = result("get_device", {{"port", port}});
  EXPECT_EQ(device["active_controller_id"], "core.drgb_hid");
  ASSERT_EQ(device["outputs"].size(), 16u);

  const json target{{"port", port}, {"outputId", "channel_0"}, {"sessionId", "edit-1"}};
  EXPECT_TRUE(result("begin_led_edit_preview", target).is_null());
  EXPECT_TRUE(result("end_led_edit_preview", target).is_null());

  const auto before = result("get_device", {{"port", port}});
  const auto file_before = read_device_file(port);
  EXPECT_EQ(error("set_output_segments", {{"port", port}, {"outputId", "channel_1"}, {"segments", segments({4, 4})}}),
            "Controller does not support setting output LED count");
  EXPECT_EQ(result("get_device", {{"port", port}}), before);
  EXPECT_EQ(read_device_file(port), file_before);

  // Segments that add up to the ten LEDs the channel has are a layout like any other.
  EXPECT_TRUE(result("set_output_segments", {{"port", port}, {"outputId", "channel_1"}, {"segments", segments({3, 7})}})
                  .is_null());
  auto after = result("get_device", {{"port", port}});
  EXPECT_EQ(after["outputs"][1]["segments"].size(), 2u) << after["outputs"][1];
  EXPECT_EQ(after["outputs"][1]["leds_count"], 10);
}

}  // namespace
