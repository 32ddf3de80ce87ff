// HID access of extensions over the fake HID layer.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "extension/api_fixture.h"
#include "support/fake_hid.h"

namespace extension_test {
namespace {

using resource::controller::HidDeviceInfo;

class ExtensionHid : public ExtensionApi {
 protected:
  ExtensionHid() {
    hid->add(info("/dev/hidraw0", 0x1234, 0x5678, "S1", 0));
    hid->add(info("/dev/hidraw1", 0x1234, 0x0001, std::nullopt, 1));
    hid->add(info("/dev/hidraw2", 0x4321, 0x5678, "S2", -1));
    hid->add(info("/dev/hidraw3", 0x1234, 0x5678, "S3", 2));
  }
  static HidDeviceInfo info(const std::string& path, uint16_t vid, uint16_t pid, std::optional<std::string> serial,
                            int interface_number) {
    HidDeviceInfo out;
    out.path = "usb-key-" + path;
    out.raw_path = path;
    out.vid = vid;
    out.pid = pid;
    out.serial_number = std::move(serial);
    out.manufacturer = "Acme";
    out.product = "Pad";
    out.interface_number = interface_number;
    out.usage = 1;
    out.usage_page = 0xff00;
    return out;
  }
  std::unique_ptr<Script> hid_script() {
    api::SystemSources system;
    system.hid = hid;
    return script("hid", R"(["hardware:hid"])", system);
  }
  std::shared_ptr<test_support::FakeHidApi> hid = std::make_shared<test_support::FakeHidApi>();
};

TEST_F(ExtensionHid, EnumerationFiltersByVendorAndProduct) {
  auto s = hid_script();
  auto paths = [&](const std::string& args) {
    return s->eval("(function() local out = {} for _, d in ipairs(ext.hid_enumerate(" + args +
                   ")) do out[#out + 1] = d.path end return out end)()");
  };
  EXPECT_EQ(paths(""), json({"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw2", "/dev/hidraw3"}));
  EXPECT_EQ(paths("0x1234"), json({"/dev/hidraw0", "/dev/hidraw1", "/dev/hidraw3"}));
  EXPECT_EQ(paths("0, 0x5678"), json({"/dev/hidraw0", "/dev/hidraw2", "/dev/hidraw3"}));
  EXPECT_EQ(paths("0x1234, 0x0001"), json({"/dev/hidraw1"}));
  EXPECT_EQ(s->eval("ext.hid_enumerate(0x1234, 1)[1]"),
            json::parse(R"({"path":"/dev/hidraw1","vid":4660,"pid":1,"serial":"","manufacturer":"Acme",
                            "product":"Pad","interface_number":1,"usage":1,"usage_page":65280})"));
  EXPECT_EQ(s->message_of("ext.hid_enumerate(65536)"),
            "bad argument #1: error converting Lua number to u16 (out of range)");
  hid->fail_enumeration(true);
  EXPECT_EQ(s->message_of("ext.hid_enumerate()"), "Failed to refresh HID device list: hidapi unavailable");
}

TEST_F(ExtensionHid, OpeningByIdsSerialOrPath) {
  auto s = hid_script();
  EXPECT_EQ(s->message_of("ext.hid_open(0x1234, 0x0a0b)"),
            "Failed to open HID device (0x1234:0x0a0b): No HID devices with requested VID/PID found in the system.");
  EXPECT_EQ(s->message_of("ext.hid_open_path('/dev/hidraw0\\0x')"),
            "Invalid HID path: zero byte found in provided data at position: 12");
  hid->refuse("/dev/hidraw2");
  EXPECT_EQ(s->message_of("ext.hid_open_path('/dev/hidraw2')"),
            "Failed to open HID device at '/dev/hidraw2': Failed to open HID device");
  // No failure used a handle; the first of the ids wins unless a serial number picks another.
  EXPECT_EQ(s->eval("ext.hid_open(0x1234, 0x5678)"), 1);
  EXPECT_EQ(s->eval("ext.hid_open(0x1234, 0x5678, 'S3')"), 2);
  EXPECT_EQ(s->eval("ext.hid_open_path(ext.hid_enumerate(0x1234, 1)[1].path)"), 3);
  EXPECT_EQ(hid->opened(), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw3", "/dev/hidraw1"}));
}

TEST_F(ExtensionHid, ReportsTravelAsRawBytesWithTheReportIdFirst) {
  auto s = hid_script();
  s->eval("ext.hid_open_path('/dev/hidraw0')");
  auto log = hid->log("/dev/hidraw0");
  EXPECT_EQ(s->eval("ext.hid_write(1, '\\0\\1\\255')"), 3);
  EXPECT_EQ(s->eval("ext.hid_send_feature_report(1, '\\3\\128')"), 2);
  {
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->writes, (std::vector<std::vector<uint8_t>>{{0, 1, 255}}));
    EXPECT_EQ(log->feature_reports_sent, (std::vector<std::vector<uint8_t>>{{3, 128}}));
    log->feature_replies.push_back({3, 0, 200});
    log->feature_replies.push_back({0, 9});
    log->input_reports.push_back({7, 0, 255, 1});
  }
  EXPECT_EQ(s->eval("ext.hid_get_feature_report(1, 65, 3) == '\\3\\0\\200'"), true);
  EXPECT_EQ(s->eval("ext.hid_get_feature_report(1, 1) == '\\0'"), true);
  EXPECT_EQ(s->eval("ext.hid_read(1, 3) == '\\7\\0\\255'"), true);
  EXPECT_EQ(s->eval("ext.hid_read(1, 64)"), "");
  {
    std::lock_guard lock(log->mutex);
    log->input_reports.push_back({1, 2});
    log->feature_replies.push_back({5, 6});
  }
  // Sizes far beyond any report are no allocation of that size.
  EXPECT_EQ(s->eval("ext.hid_read(1, 1 << 50) == '\\1\\2'"), true);
  EXPECT_EQ(s->eval("ext.hid_get_feature_report(1, 1 << 50, 5) == '\\5\\6'"), true);
  {
    std::lock_guard lock(log->mutex);
    EXPECT_EQ(log->feature_report_ids_asked, (std::vector<uint8_t>{3, 0, 5}));
    // Without a time-out a read does not wait.
    EXPECT_EQ(log->read_timeouts, (std::vector<int>{0, 0, 0}));
  }
  EXPECT_EQ(s->message_of("ext.hid_get_feature_report(1, 4, 256)"),
            "bad argument #3: error converting Lua number to u8 (out of range)");
  EXPECT_EQ(s->message_of("ext.hid_get_feature_report(1, 4)"), "HID get_feature_report failed: no feature report");
  EXPECT_EQ(s->message_of("ext.hid_read(1, -1)"),
            "bad argument #2: error converting Lua number to usize (out of range)");
  s->eval("ext.hid_close(1)");
  for (const char* call : {"ext.hid_read(1, 4)", "ext.hid_write(1, 'x')", "ext.hid_close(1)"}) {
    EXPECT_EQ(s->message_of(call), "Invalid HID handle 1") << call;
  }
}

TEST_F(ExtensionHid, TimedReadsWaitInSlicesAndEndOnTheStopSignal) {
  auto s = hid_script();
  s->eval("ext.hid_open_path('/dev/hidraw0')");
  auto log = hid->log("/dev/hidraw0");
  EXPECT_EQ(s->eval("ext.hid_read(1, 8, 120)"), "");
  {
    std::lock_guard lock(log->mutex);
    // Short slices, so a stop is noticed between them.
    ASSERT_GE(log->read_timeouts.size(), 1u);
    for (int t : log->read_timeouts) {
      EXPECT_GE(t, 0);
      EXPECT_LE(t, 50);
    }
    log->read_timeouts.clear();
  }
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal->raise();
  });
  EXPECT_EQ(s->message_of("ext.hid_read(1, 8, -1)"), "Extension is stopping");
  stopper.join();
  std::lock_guard lock(log->mutex);
  // A read without limit never hands the layer an endless wait.
  for (int t : log->read_timeouts) EXPECT_EQ(t, 50);
}

}  // namespace
}  // namespace extension_test
