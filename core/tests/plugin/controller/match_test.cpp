#include "plugin/controller/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace plugin::controller {
namespace {

using manager::inventory::DiscoveredPort;
using nlohmann::json;

TEST(MatchProtocol, Texts) {
  struct Case {
    const char* text;
    std::optional<MatchProtocol> protocol;
    const char* error;
  };
  const Case cases[] = {
      {"serial", MatchProtocol::Serial, ""},
      {"Serial", MatchProtocol::Serial, ""},
      {" HID ", MatchProtocol::Hid, ""},
      {"\xE2\x80\x83hid\n", MatchProtocol::Hid, ""},
      {"USB", MatchProtocol::Usb, ""},
      {"mDNS", MatchProtocol::Mdns, ""},
      {" Hid2 ", std::nullopt, "Unsupported controller match protocol 'hid2'"},
      {"bluetooth", std::nullopt, "Unsupported controller match protocol 'bluetooth'"},
      {"", std::nullopt, "Unsupported controller match protocol ''"},
  };
  for (const auto& c : cases) {
    auto compiled = compile_protocol(c.text);
    if (c.protocol) {
      ASSERT_TRUE(compiled.ok()) << c.text << ": " << compiled.error();
      EXPECT_EQ(*compiled, *c.protocol) << c.text;
    } else {
      ASSERT_FALSE(compiled.ok()) << c.text;
      EXPECT_EQ(compiled.error(), c.error);
    }
  }
}

TEST(MatchRule, VendorAndProductIds) {
  struct Case {
    json value;
    std::optional<uint16_t> id;
  };
  const Case cases[] = {
      {6790, 0x1a86},
      {"0x1A86", 0x1a86},
      {"0x1a86", 0x1a86},
      {"0X+1A86", 0x1a86},  // the sign may follow the prefix
      {"1A86", 0x1a86},     // a letter a-f makes the whole text hexadecimal
      {"1a86", 0x1a86},
      {" +1a86 ", 0x1a86},
      {"6790", 6790},  // digits alone are decimal
      {"1234", 1234},
      {"0001234", 1234},
      {"65535", 65535},
      {"0xFFFF", 0xffff},
      {0, 0},
      {65535, 65535},
      {"+0x1A86", std::nullopt},  // ... but not come before it
      {"0x", std::nullopt},
      {"0x+", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"65536", std::nullopt},
      {"0x10000", std::nullopt},
      {"-1", std::nullopt},
      {"1a8g", std::nullopt},
      {"xyz", std::nullopt},
      {"zz", std::nullopt},
      {"12 34", std::nullopt},
      {70000, std::nullopt},
      {-1, std::nullopt},
      {1.5, std::nullopt},
      {6790.0, std::nullopt},
      {true, std::nullopt},
      {json::array({1}), std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_id(c.value), c.id) << c.value.dump();
  EXPECT_EQ(parse_id(std::nullopt), std::nullopt);
}

TEST(MatchRule, InterfaceNumbers) {
  struct Case {
    json value;
    std::optional<int32_t> number;
  };
  const Case cases[] = {
      {1, 1},
      {"1", 1},
      {"0x1", 1},
      {"0X+1f", 31},
      {" +2 ", 2},
      {"-1", -1},
      {-1, -1},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {2147483647, 2147483647},
      {-2147483648LL, INT32_MIN},
      {"0x7FFFFFFF", 2147483647},
      {"0x80000000", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {2147483648LL, std::nullopt},
      {"1a", std::nullopt},  // no hexadecimal without the prefix
      {"0a", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"0x-1", std::nullopt},
      {"--1", std::nullopt},
      {1.5, std::nullopt},
      {false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_interface_number(c.value), c.number) << c.value.dump();
}

// A match read from the text of its manifest and compiled.
CompiledMatch compiled(std::string_view match_json) {
  auto manifest = read_controller_manifest(std::string(R"({"id":"x","match":)") + std::string(match_json) + "}");
  EXPECT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_TRUE(manifest->match.has_value());
  auto match = compile(*manifest->match);
  EXPECT_TRUE(match.ok()) << match.error();
  return *match;
}

TEST(ControllerManifest, ReadingErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"match":{}})", "missing field `protocol` at line 1 column 11"},
      {R"({"match":{"protocol":"hid","rules":null}})", "invalid type: null, expected a sequence at line 1 column 39"},
      {R"({"match":{"protocol":1}})", "invalid type: integer `1`, expected a string at line 1 column 22"},
      {R"({"match":{"protocol":"hid","rules":[{"interface":1,"interfaceNumber":2}]}})",
       "duplicate field `interface_number` at line 1 column 68"},
      {R"({"match":{"protocol":"hid","rules":[{"interface_number":1,"interface":2}]}})",
       "duplicate field `interface_number` at line 1 column 69"},
      {R"({"match":{"protocol":"serial","baud_rate":1,"baudRate":2}})",
       "duplicate field `baud_rate` at line 1 column 54"},
      {R"({"match":{"protocol":"serial","timeoutMs":1,"timeout_ms":2}})",
       "duplicate field `timeout_ms` at line 1 column 56"},
      {R"({"match":{"protocol":"serial","baud_rate":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 44"},
      {R"({"match":{"protocol":"serial","baud_rate":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 52"},
      {R"({"match":{"protocol":"serial","timeout_ms":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 46"},
      {R"({"match":{"protocol":"hid"},"match":null})", "duplicate field `match` at line 1 column 35"},
      {R"({"match":"hid"})", "invalid type: string \"hid\", expected struct ManifestMatch at line 1 column 14"},
      {R"({"match":{"protocol":"hid","rules":[5]}})",
       "invalid type: integer `5`, expected struct ManifestMatchRule at line 1 column 37"},
      // Array forms: every element is needed.
      {R"({"match":["hid"]})", "invalid length 2, expected struct ManifestMatch with 4 elements at line 1 column 16"},
      {R"({"match":["hid",[],null]})",
       "invalid length 3, expected struct ManifestMatch with 4 elements at line 1 column 24"},
      {R"({"match":["hid",[[1,2]],null,null]})",
       "invalid length 2, expected struct ManifestMatchRule with 3 elements at line 1 column 22"},
      {R"([])", "invalid length 0, expected struct ControllerManifest with 1 element at line 1 column 2"},
      // A whole manifest written as an array never reads as a controller manifest.
      {R"(["id","1","n","p",null,null,null,"controller","lua","init.lua",[],{},null,null])",
       "invalid type: string \"id\", expected struct ManifestMatch at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto read = read_controller_manifest(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(ControllerManifest, SpellingsAndForms) {
  auto absent = read_controller_manifest(R"({"id":"x"})");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->match.has_value());
  auto null = read_controller_manifest(R"({"match":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->match.has_value());

  auto a = compiled(R"({"protocol":"serial","rules":[{"interface":"1"}],"baudRate":9600,"timeoutMs":20})");
  auto b = compiled(R"({"protocol":"serial","rules":[{"interfaceNumber":"0x1"}],"baud_rate":9600,"timeout_ms":20})");
  auto c = compiled(R"(["serial",[[null,null,1]],9600,20])");
  for (const auto* m : {&a, &b, &c}) {
    ASSERT_EQ(m->rules.size(), 1u);
    EXPECT_EQ(m->rules[0], (CompiledMatchRule{std::nullopt, std::nullopt, 1}));
    EXPECT_EQ(m->baud_rate, 9600u);
    EXPECT_EQ(m->timeout_ms, 20u);
  }
  EXPECT_TRUE(compiled(R"({"protocol":"hid"})").rules.empty());
}

DiscoveredPort hid(std::string path, uint16_t vid, uint16_t pid, int32_t interface_number = -1) {
  DiscoveredPort port{DiscoveredPort::Kind::Hid, std::move(path)};
  port.vid = vid;
  port.pid = pid;
  port.interface_number = interface_number;
  return port;
}

DiscoveredPort serial(std::optional<uint16_t> vid = std::nullopt, std::optional<uint16_t> pid = std::nullopt,
                      std::optional<int32_t> interface_number = std::nullopt) {
  DiscoveredPort port{DiscoveredPort::Kind::Serial, "/dev/ttyUSB0"};
  port.usb_vid = vid;
  port.usb_pid = pid;
  port.usb_interface = interface_number;
  return port;
}

constexpr const char* kWindowsMi02 =
    R"(\\?\HID#VID_1A86&PID_FE07&MI_02#7&2a1f3b9c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr const char* kWindowsNoMi =
    R"(\\?\HID#VID_1A86&PID_FE07#7&2a1f3b9c&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})";
constexpr const char* kLinuxMi02 = "linux-usb;vid=1a86;pid=fe07;mi=02;usb=1-2.3;node=/dev/hidraw3";
constexpr const char* kLinuxNoMi = "linux-usb;vid=1a86;pid=fe07;usb=1-2.3;node=/dev/hidraw3";

TEST(Matches, Ports) {
  struct Case {
    const char* name;
    const char* match;
    DiscoveredPort port;
    bool expected;
  };
  const char* hid_rule = R"({"protocol":"hid","rules":[{"vid":"1a86","pid":"0xfe07","interface_number":2}]})";
  const Case cases[] = {
      {"hid without rules takes every hid port", R"({"protocol":"hid"})", hid("anything", 1, 2), true},
      {"hid never takes a serial port", R"({"protocol":"hid"})", serial(), false},
      {"serial without rules takes a port without usb data", R"({"protocol":"serial"})", serial(), true},
      {"serial never takes a hid port", R"({"protocol":"serial"})", hid("p", 1, 2), false},
      {"usb takes nothing", R"({"protocol":"usb"})", hid("p", 1, 2), false},
      {"mdns takes nothing", R"({"protocol":"mdns","rules":[{}]})", serial(), false},
      {"a rule without fields takes the port", R"({"protocol":"serial","rules":[{}]})", serial(), true},
      {"a rule of unreadable values constrains nothing", R"({"protocol":"serial","rules":[{"vid":"zz","pid":-1}]})",
       serial(), true},
      {"serial without usb data fails a vid rule", R"({"protocol":"serial","rules":[{"vid":6790}]})", serial(), false},
      {"serial without usb data fails an interface rule", R"({"protocol":"serial","rules":[{"interface":0}]})",
       serial(), false},
      {"serial usb data", R"({"protocol":"serial","rules":[{"vid":6790,"pid":"7523","interface":0}]})",
       serial(0x1a86, 7523, 0), true},
      {"serial other product", R"({"protocol":"serial","rules":[{"vid":6790,"pid":"7523"}]})", serial(0x1a86, 7524, 0),
       false},
      {"hid interface from hidapi", hid_rule, hid(kWindowsNoMi, 0x1a86, 0xfe07, 2), true},
      {"hidapi's number comes before the path", hid_rule, hid(kWindowsMi02, 0x1a86, 0xfe07, 1), false},
      {"hid interface from MI_ of a windows path", hid_rule, hid(kWindowsMi02, 0x1a86, 0xfe07), true},
      {"MI_ read without regard to case", hid_rule, hid("\\\\?\\hid#vid_1a86&pid_fe07&mi_02#7&1#{x}", 0x1a86, 0xfe07),
       true},
      {"hid interface from mi= of the linux path", hid_rule, hid(kLinuxMi02, 0x1a86, 0xfe07), true},
      {"windows path without MI_ has no interface", hid_rule, hid(kWindowsNoMi, 0x1a86, 0xfe07), false},
      {"linux path without mi= has no interface", hid_rule, hid(kLinuxNoMi, 0x1a86, 0xfe07), false},
      {"unparsable path has no interface", hid_rule, hid("/dev/hidraw0", 0x1a86, 0xfe07), false},
      {"a rule without interface ignores it", R"({"protocol":"hid","rules":[{"vid":"1A86","pid":65031}]})",
       hid(kLinuxNoMi, 0x1a86, 0xfe07), true},
      {"interface -1 never equals a known number", R"({"protocol":"hid","rules":[{"interface":"-1"}]})",
       hid(kLinuxMi02, 0x1a86, 0xfe07), false},
      {"hid vid differs", hid_rule, hid(kLinuxMi02, 0x1a87, 0xfe07), false},
      {"either of two rules", R"({"protocol":"hid","rules":[{"vid":1},{"pid":"fe07"}]})",
       hid(kLinuxNoMi, 0x1a86, 0xfe07), true},
      {"neither of two rules", R"({"protocol":"hid","rules":[{"vid":1},{"pid":2}]})", hid(kLinuxNoMi, 0x1a86, 0xfe07),
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(compiled(c.match), c.port), c.expected) << c.name;
}

}  // namespace
}  // namespace plugin::controller
