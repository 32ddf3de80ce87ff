#include "model/identity.h"

#include <gtest/gtest.h>

namespace manager {
namespace {

TEST(DeviceIdentityKey, NormalisedParts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Acme  Corp. ", "Acme_Corp"},
      {"LED Strip 2", "LED_Strip_2"},
      {"rev 2.1-b", "rev_2_1_b"},
      {"a__b", "a_b"},
      {"_x_", "x"},
      {"\xC3\x84rger", "rger"},
      {"", "unknown"},
      {" \t\n", "unknown"},
      {"--", "unknown"},
      {"\xE3\x80\x80"
       "Ab\xC2\xA0",
       "Ab"},  // ideographic space and no-break space are trimmed
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(DeviceIdentity::normalize_part(input), expected) << input;
}

TEST(DeviceIdentityKey, JoinsThreePartsWithHyphens) {
  EXPECT_EQ(DeviceIdentity::key("Acme", "LED Strip 2", ""), "Acme-LED_Strip_2-unknown");
  EXPECT_NE(DeviceIdentity::key("ACME", "m", "s"), DeviceIdentity::key("acme", "m", "s"));
  EXPECT_EQ((DeviceIdentity{"Maker-X", "a-b", "1"}).key(), "Maker_X-a_b-1");
}

TEST(DeviceIdentityKey, OrderedFieldByFieldWithPrefixFirst) {
  EXPECT_LT((DeviceIdentity{"A", "m", "z"}), (DeviceIdentity{"B", "a", "a"}));
  EXPECT_LT((DeviceIdentity{"A", "m", ""}), (DeviceIdentity{"A", "m", "0"}));
  EXPECT_LT((DeviceIdentity{"A", "m", "z"}), (DeviceIdentity{"A", "m", "\xC3\xA9"}));  // byte order
}

TEST(DeviceIdentityKey, LocatedKeysCarryTheLocationOnTheSerialPart) {
  struct Case {
    DeviceIdentity identity;
    std::string location;
    std::string located;
  };
  const std::vector<Case> cases = {
      // The form identical devices without a serial number have always been stored under.
      {{"DRGB", "DRGB ELITE", ""}, "1-3", "DRGB-DRGB_ELITE-unknown_at_1_3"},
      {{"DRGB", "DRGB LED V3", "0001"}, "1-2.4", "DRGB-DRGB_LED_V3-0001_at_1_2_4"},
      {{"Acme", "Fan", ""}, "twin:2", "Acme-Fan-unknown_at_twin_2"},
      {{"Check", "Strip", " "}, "/dev/ttyS0", "Check-Strip-unknown_at_dev_ttyS0"},
      {{"A", "m", "s"}, "--", "A-m-s_at_unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.identity.located_key(c.location), c.located) << c.location;
    EXPECT_EQ(DeviceIdentity::location_in(c.located, c.identity.key()), DeviceIdentity::normalize_part(c.location))
        << c.located;
  }
  // Only a located key of that very key has a location in it.
  const std::string key = "Acme-Strip-00";
  EXPECT_FALSE(DeviceIdentity::location_in(key, key));
  EXPECT_FALSE(DeviceIdentity::location_in("Acme-Strip-00_at_", key));
  EXPECT_FALSE(DeviceIdentity::location_in("Acme-Strip-0001_at_1_3", key));
  EXPECT_FALSE(DeviceIdentity::location_in("Acme-Strip-00-at_1_3", key));
}

TEST(SanitizeFileName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Acme-LED_Strip_2-unknown", "Acme-LED_Strip_2-unknown"},
      {"a b/c", "a_b_c"},
      {"\xC3\xA9", "_"},
      {"", ""},
      {"../x", "___x"},
      {"..\\..\\etc", "______etc"},
      {"Maker X/Strip #1", "Maker_X_Strip__1"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_file_name(input), expected) << input;
}

const std::string kWindowsPath =
    R"(\\?\hid#vid_1a2b&pid_00ff&mi_01#7&1abc&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";

TEST(HardwareIdKeys, WindowsDevicePaths) {
  EXPECT_EQ(HardwareId::instance_key(kWindowsPath), "hid:vid=1a2b:pid=00ff:inst=7&1abc&0&0000");
  EXPECT_EQ(HardwareId::key_for_path(kWindowsPath), "hid:vid=1a2b:pid=00ff:inst=7&1abc&0&0000:mi=01");
  const std::string with_collection =
      R"(\\?\HID#VID_1A86&PID_FE07&MI_00&COL01#7&2A1F3B9C&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  EXPECT_EQ(HardwareId::key_for_path(with_collection), "hid:vid=1a86:pid=fe07:inst=7&2a1f3b9c&0&0000:mi=00:col=01");
  // Another interface and collection of the same device.
  const std::string sibling =
      R"(\\?\HID#VID_1A86&PID_FE07&MI_02&COL03#7&2A1F3B9C&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
  EXPECT_TRUE(HardwareId::paths_equivalent(with_collection, sibling));
  EXPECT_NE(HardwareId::key_for_path(with_collection), HardwareId::key_for_path(sibling));
}

TEST(HardwareIdKeys, PathsThatDoNotParse) {
  EXPECT_EQ(HardwareId::key_for_path("COM3 "), "COM3");
  EXPECT_FALSE(HardwareId::instance_key("COM3").has_value());
  EXPECT_TRUE(HardwareId::paths_equivalent("COM3", " COM3 "));
  EXPECT_FALSE(HardwareId::paths_equivalent("COM3", "com3"));
  // A vendor id that is not hexadecimal spoils the whole path, even with a valid later segment.
  EXPECT_FALSE(HardwareId::parse(R"(HID#VID_1A8G&PID_FE07#x#VID_1A86&PID_FE07)").has_value());
  // Only a class id after the ids: no instance part.
  EXPECT_EQ(HardwareId::key_for_path(R"(HID#VID_1A86&PID_FE07#{guid})"), "hid:vid=1a86:pid=fe07");
  EXPECT_EQ(HardwareId::key_for_path(" /dev/hidraw3\t"), "/dev/hidraw3");
}

TEST(HardwareIdKeys, LinuxUsbDevicePaths) {
  std::string hid0 = HardwareId::linux_device_path(0x1a86, 0xfe07, 0, "1-2.3", "/dev/hidraw3");
  std::string hid1 = HardwareId::linux_device_path(0x1a86, 0xfe07, 1, "1-2.3", "/dev/hidraw4");
  std::string tty = HardwareId::linux_device_path(0x1a86, 0x7523, 0, "1-4", "/dev/ttyUSB0");
  EXPECT_EQ(hid0, "linux-usb;vid=1a86;pid=fe07;mi=00;usb=1-2.3;node=/dev/hidraw3");
  EXPECT_EQ(HardwareId::key_for_path(hid0), "hid:vid=1a86:pid=fe07:inst=1-2.3:mi=00");
  EXPECT_EQ(HardwareId::instance_key(hid1), "hid:vid=1a86:pid=fe07:inst=1-2.3");
  // Two interfaces of one USB device group like the interfaces of a Windows device.
  EXPECT_TRUE(HardwareId::paths_equivalent(hid0, hid1));
  EXPECT_EQ(HardwareId::key_for_path(tty), "hid:vid=1a86:pid=7523:inst=1-4:mi=00");
  // The same model on another USB port is another device.
  EXPECT_FALSE(HardwareId::paths_equivalent(hid0, HardwareId::linux_device_path(0x1a86, 0xfe07, 0, "1-5", "")));
  // Malformed ids do not parse; the text then stands for itself.
  EXPECT_FALSE(HardwareId::parse("linux-usb;vid=1a8;pid=fe07").has_value());
  EXPECT_FALSE(HardwareId::parse("linux-usb;pid=fe07;usb=1-2").has_value());
  EXPECT_EQ(HardwareId::parse("linux-usb;vid=1A86;pid=FE07")->hid_key(), "hid:vid=1a86:pid=fe07");
}

TEST(HardwareIdKeys, LocationIsTheInstanceElseThePath) {
  EXPECT_EQ(HardwareId::location_of(HardwareId::linux_device_path(0x2486, 0x1408, 0, "1-2.3", "/dev/hidraw3")),
            "1-2.3");
  EXPECT_EQ(HardwareId::location_of(kWindowsPath), "7&1abc&0&0000");
  EXPECT_EQ(HardwareId::location_of(" twin:1 "), "twin:1");
  EXPECT_EQ(HardwareId::location_of("linux-usb;vid=2486;pid=1408"), "linux-usb;vid=2486;pid=1408");
}

}  // namespace
}  // namespace manager
