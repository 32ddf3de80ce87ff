#include "manager/persisted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace manager {
namespace {

using ::testing::HasSubstr;

const std::string kExamplePath = "linux-usb;vid=1a86;pid=fe07;usb=1-2;node=/dev/hidraw0";

// A device with one output that has one segment, as the file format describes it.
const std::string kExampleFile = R"({
  "device": {
    "nickname": "Desk strip",
    "layout": {
      "main": {
        "nickname": "Back edge",
        "segments": [
          {
            "id": "left",
            "name": "Left half",
            "segment_type": "Linear",
            "leds_count": 30
          }
        ]
      }
    },
    "identityAliases": [
      {
        "deviceId": "Acme-Strip-0001",
        "manufacturer": "Acme",
        "model": "Strip",
        "serialId": "0001"
      }
    ],
    "devicePathHistory": [
      "linux-usb;vid=1a86;pid=fe07;usb=1-2;node=/dev/hidraw0"
    ],
    "lastSeenDevicePath": "linux-usb;vid=1a86;pid=fe07;usb=1-2;node=/dev/hidraw0",
    "lastSeenControllerId": "acme_strip"
  },
  "effects": {
    "selected": "wave",
    "params": {
      "wave": {
        "colors": [
          "#ff0000",
          "#00ff00"
        ],
        "speed": 1.5
      }
    },
    "brightness": 80,
    "screenIndex": 0,
    "powerOff": false,
    "outputs": [
      {
        "id": "main",
        "brightness": 60,
        "powerOff": false,
        "selected": null,
        "params": {},
        "segments": [
          {
            "id": "left",
            "powerOff": false,
            "selected": null,
            "params": {}
          }
        ]
      }
    ]
  }
})";

// Every optional member present.
const std::string kFullFile = R"({
  "device": {
    "nickname": "N",
    "layout": {
      "grid": {
        "transform": {
          "flip_horizontal": true
        },
        "segments": [
          {
            "id": "m",
            "name": "Matrix",
            "segment_type": "Matrix",
            "leds_count": 3,
            "matrix": {
              "width": 2,
              "height": 2,
              "map": [
                0,
                1,
                -1,
                2
              ]
            },
            "image_url": "https://img/x.png",
            "transform": {
              "flip_vertical": true
            }
          }
        ]
      }
    },
    "identityAliases": [
      {
        "deviceId": "A-B-unknown"
      }
    ],
    "devicePathHistory": [
      "COM3"
    ],
    "preferredControllerId": "ctl",
    "lastSeenDevicePath": "COM3",
    "lastSeenControllerId": ""
  },
  "effects": {
    "selected": null,
    "params": {},
    "brightness": 255,
    "screenIndex": 18446744073709551615,
    "screenRegion": {
      "kind": "custom",
      "x": 1,
      "y": 2,
      "width": 3,
      "height": 4
    },
    "audioDeviceIndex": 2,
    "powerOff": true,
    "outputs": [
      {
        "id": "grid",
        "brightness": 0,
        "screenIndex": 1,
        "screenRegion": {
          "kind": "top"
        },
        "audioDeviceIndex": 0,
        "powerOff": true,
        "selected": "rainbow",
        "params": {
          "rainbow": {
            "nested": {
              "a": null,
              "b": true
            }
          }
        },
        "segments": [
          {
            "id": "m",
            "brightness": 7,
            "screenIndex": 3,
            "screenRegion": {
              "kind": "left"
            },
            "audioDeviceIndex": 4,
            "powerOff": true,
            "selected": "fire",
            "params": {
              "fire": {}
            }
          }
        ]
      }
    ]
  }
})";

const std::string kMinimalWritten = R"({
  "device": {
    "layout": {}
  },
  "effects": {
    "selected": null,
    "params": {},
    "brightness": 100,
    "powerOff": false,
    "outputs": []
  }
})";

PersistedDeviceConfig parse_ok(std::string_view text) {
  auto config = PersistedDeviceConfig::from_json_text(text);
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error());
  return config.ok() ? *config : PersistedDeviceConfig{};
}

TEST(PersistedDeviceFile, ExampleFileRoundTripsByteForByte) {
  auto config = parse_ok(kExampleFile);
  EXPECT_EQ(config.device.nickname, "Desk strip");
  EXPECT_EQ(config.effects.brightness, 80);
  EXPECT_EQ(config.effects.screen_index, 0u);
  EXPECT_EQ(config.effects.outputs.at(0).brightness, 60);
  EXPECT_FALSE(config.effects.outputs.at(0).segments.at(0).brightness.has_value());
  EXPECT_EQ(config.write_pretty(), kExampleFile);
  EXPECT_NE(config.write_pretty().back(), '\n');
}

TEST(PersistedDeviceFile, EveryOptionalMemberRoundTripsByteForByte) {
  auto config = parse_ok(kFullFile);
  EXPECT_EQ(config.effects.screen_region, ScreenRegion::custom(1, 2, 3, 4));
  EXPECT_EQ(config.device.last_seen_controller_id, "");
  EXPECT_EQ(config.write_pretty(), kFullFile);
}

TEST(PersistedDeviceFile, MinimalDocumentReadsDefaultsAndWritesFixedKeys) {
  auto config = parse_ok(R"({"device":{},"effects":{}})");
  EXPECT_EQ(config, PersistedDeviceConfig{});
  EXPECT_EQ(config.effects.brightness, 100);
  EXPECT_EQ(config.write_pretty(), kMinimalWritten);
}

TEST(PersistedDeviceFile, TextsAreEscapedOnlyWhereJsonRequires) {
  PersistedDeviceConfig config;
  config.device.nickname = "Tab\there \"q\" \\ \xC3\xA9 \x01 /";
  EXPECT_THAT(config.write_pretty(), HasSubstr(R"("nickname": "Tab\there \"q\" \\ é \u0001 /")"));
  EXPECT_EQ(parse_ok(config.write_pretty()), config);
}

TEST(PersistedDeviceFile, UnknownKeysAreReadAndDropped) {
  auto config = parse_ok(
      R"({"comment":"x","device":{"layout":{},"future":[1,{"a":2}]},"effects":{"outputs":[{"id":"o","extra":1}]}})");
  EXPECT_THAT(config.write_pretty(), ::testing::Not(HasSubstr("comment")));
  EXPECT_THAT(config.write_pretty(), ::testing::Not(HasSubstr("extra")));
}

TEST(PersistedDeviceFile, NullMeansAbsentWhereAllowed) {
  auto config = parse_ok(
      R"({"device":{"nickname":null,"preferredControllerId":null,"lastSeenDevicePath":null},)"
      R"("effects":{"selected":null,"screenIndex":null,"audioDeviceIndex":null,)"
      R"("outputs":[{"id":"o","brightness":null,"selected":null,"segments":[{"id":"s","brightness":null}]}]}})");
  EXPECT_FALSE(config.device.nickname.has_value());
  EXPECT_FALSE(config.effects.outputs.at(0).brightness.has_value());
}

TEST(PersistedDeviceFile, RepeatedLayoutKeyKeepsTheLaterValue) {
  auto config = parse_ok(R"({"device":{"layout":{"o":{"nickname":"first"},"o":{"nickname":"second"}}},"effects":{}})");
  EXPECT_EQ(config.device.layout.at("o").nickname, "second");
}

TEST(PersistedDeviceFile, BrightnessIsReadAsItStands) {
  auto config = parse_ok(R"({"device":{},"effects":{"brightness":150}})");
  EXPECT_EQ(config.effects.brightness, 150);
}

TEST(PersistedDeviceFile, RefusedDocuments) {
  struct Case {
    std::string text;
    std::string error;  // a piece of the reader's message
  };
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"device\":{},\"effects\":{}}", "expected value at line 1 column 1"},
      {R"({"device":{},"effects":{}} x)", "trailing characters"},
      {R"({"device":{}})", "missing field `effects`"},
      {R"({"device":{},"effects":{"outputs":[{"powerOff":true}]}})", "missing field `id`"},
      {R"({"device":{},"effects":{"outputs":[{"id":"o","segments":[{}]}]}})", "missing field `id`"},
      {R"({"device":{"identityAliases":[{"model":"m"}]},"effects":{}})", "missing field `deviceId`"},
      {R"({"device":{},"effects":{"brightness":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"device":{},"effects":{"brightness":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"device":{},"effects":{"outputs":[{"id":"o","brightness":256}]}})", "invalid value: integer `256`"},
      {R"({"device":{},"effects":{"outputs":[{"id":"o","segments":[{"id":"s","brightness":256}]}]}})",
       "invalid value: integer `256`"},
      {R"({"device":{},"effects":{"brightness":null}})", "invalid type: null, expected u8"},
      {R"({"device":{"nickname":"a","nickname":"b"},"effects":{}})", "duplicate field `nickname`"},
      {R"({"device":{"nickname":null,"nickname":"b"},"effects":{}})", "duplicate field `nickname`"},
      {R"({"device":{},"effects":{"powerOff":null}})", "invalid type: null, expected a boolean"},
      {R"({"device":{},"effects":{"screenRegion":null}})", "invalid type: null"},
      {R"({"device":{"identityAliases":[{"deviceId":"d","manufacturer":null}]},"effects":{}})",
       "invalid type: null, expected a string"},
      {R"({"device":{},"effects":{"screenIndex":-1}})", "invalid value: "},
      {R"({"device":{},"effects":{"screenIndex":1.5}})", "invalid type: floating point `1.5`"},
      {R"({"device":{"layout":null},"effects":{}})", "invalid type: null, expected a map"},
      {R"({"device":{},"effects":{"params":{"wave":null}}})", "invalid type: null, expected a map"},
      {R"([{}])", "invalid length 1, expected struct PersistedDeviceConfig with 2 elements"},
      {R"({"device":{},"effects":[null,{},100]})",
       "invalid length 3, expected struct PersistedEffectsSection with 8 elements"},
      {R"("x")", "expected struct PersistedDeviceConfig"},
      {R"({"device":[],"effects":{"outputs":[3]}})", "expected struct PersistedOutputEffectsConfig"},
      {R"({"device":{},"effects":{"params":{"w":{"deep":)" + deep + "}}}}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    auto config = PersistedDeviceConfig::from_json_text(c.text);
    ASSERT_FALSE(config.ok()) << c.text;
    EXPECT_THAT(config.error(), HasSubstr(c.error)) << c.text;
    EXPECT_THAT(config.error(), HasSubstr(" at line ")) << c.text;
  }
}

TEST(PersistedDeviceFile, ValueFormSortsKeysAndKeepsOmissions) {
  auto config = parse_ok(kExampleFile);
  nlohmann::json value = config.to_value();
  EXPECT_EQ(value["effects"]["screenIndex"], 0);
  EXPECT_FALSE(value["effects"].contains("screenRegion"));
  EXPECT_TRUE(value["effects"]["outputs"][0]["selected"].is_null());
  EXPECT_FALSE(value["device"].contains("preferredControllerId"));
  std::string text = value.dump();
  EXPECT_EQ(text.find("\"audioDeviceIndex\""), std::string::npos);
  EXPECT_LT(text.find("\"brightness\":80"), text.find("\"outputs\""));
  EXPECT_LT(text.find("\"outputs\""), text.find("\"powerOff\":false,\"screenIndex\""));
  // Reading the value back gives the same record.
  auto back = common::json::from_value<PersistedDeviceConfig>(value);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, config);
}

TEST(PersistedDeviceSection, RecordDevicePath) {
  PersistedDeviceSection section;
  section.record_device_path("  \t");
  EXPECT_TRUE(section.device_path_history.empty());
  EXPECT_FALSE(section.last_seen_device_path.has_value());
  section.record_device_path(" COM3 ");
  section.record_device_path("COM3");
  EXPECT_EQ(section.device_path_history, std::vector<std::string>{"COM3"});
  EXPECT_EQ(section.last_seen_device_path, "COM3");
  // Another interface of the same USB device is the same device path.
  section.record_device_path("linux-usb;vid=1a86;pid=fe07;mi=00;usb=1-2");
  section.record_device_path("linux-usb;vid=1a86;pid=fe07;mi=01;usb=1-2");
  EXPECT_EQ(section.device_path_history.size(), 2u);
  EXPECT_EQ(section.last_seen_device_path, "linux-usb;vid=1a86;pid=fe07;mi=01;usb=1-2");
}

TEST(PersistedDeviceSection, MergeIdentityAliasesSkipsExactRepeats) {
  PersistedDeviceSection section;
  section.identity_aliases.push_back(PersistedIdentityAlias{"Acme-Strip-0001", "", "", ""});
  section.merge_identity_aliases({DeviceIdentity{"Acme", "Strip", "0001"}, DeviceIdentity{"Acme", "Strip", "0001"},
                                  DeviceIdentity{"Acme ", "Strip", "0001"}});
  ASSERT_EQ(section.identity_aliases.size(), 3u);
  EXPECT_EQ(section.identity_aliases[1], (PersistedIdentityAlias{"Acme-Strip-0001", "Acme", "Strip", "0001"}));
  EXPECT_EQ(section.identity_aliases[2].manufacturer, "Acme ");
}

TEST(NormalizePersistedConfig, AddsDefaultAliasAndTidiesLists) {
  PersistedDeviceConfig config;
  persisted::normalize_persisted_config(config, "Acme-Strip-unknown");
  ASSERT_EQ(config.device.identity_aliases.size(), 1u);
  EXPECT_EQ(config.device.identity_aliases[0], (PersistedIdentityAlias{"Acme-Strip-unknown", "", "", ""}));

  PersistedDeviceConfig messy;
  messy.device.identity_aliases = {
      {"b", "2", "", ""}, {"  ", "x", "", ""}, {"a", "", "", ""}, {"b", "1", "", ""}, {"b", "2", "", ""}};
  messy.device.device_path_history = {"  COM9",
                                      "COM3 ",
                                      "COM9",
                                      "",
                                      "linux-usb;vid=0001;pid=0002;mi=01;usb=3-1",
                                      "linux-usb;vid=0001;pid=0002;mi=00;usb=3-1"};
  messy.device.last_seen_device_path = "   ";
  persisted::normalize_persisted_config(messy, "ignored");
  std::vector<PersistedIdentityAlias> aliases = {{"a", "", "", ""}, {"b", "2", "", ""}, {"b", "1", "", ""}};
  // Sorted by id only (stable); the repeat of "b"/"2" is not adjacent to its twin and stays.
  aliases.push_back({"b", "2", "", ""});
  EXPECT_EQ(messy.device.identity_aliases, aliases);
  EXPECT_EQ(messy.device.device_path_history,
            (std::vector<std::string>{"COM3", "COM9", "linux-usb;vid=0001;pid=0002;mi=01;usb=3-1"}));
  EXPECT_FALSE(messy.device.last_seen_device_path.has_value());
}

}  // namespace
}  // namespace manager
