#include "telemetry/events.h"

#include <gtest/gtest.h>

#include "model/port.h"
#include "support/temp_dir.h"

namespace {

namespace events = telemetry::events;
using nlohmann::json;

// "abc" -> SHA-256 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.
TEST(TelemetryEventsTest, ShortHashIsTheFirstEightBytesOfTheDigest) {
  EXPECT_EQ(events::short_hash("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(events::device_disconnected_properties("abc"), (json{{"device_id_hash", "ba7816bf8f01cfea"}}));
}

json device(std::string id, std::string model, std::optional<std::string> effect, std::string type,
            std::vector<json> outputs) {
  return {{"id", id},
          {"port", "COM" + id},
          {"manufacturer", "Acme"},
          {"model", model},
          {"device_type", type},
          {"active_controller_id", "acme.serial"},
          {"outputs", outputs},
          {"brightness", {{"value", 200}, {"effective_value", 200}}},
          {"mode", {{"effective_effect_id", effect ? json(*effect) : json(nullptr)}, {"effective_is_paused", false}}},
          {"power", {{"effective_is_off", false}}}};
}

json output(std::string type, uint64_t leds) { return {{"output_type", type}, {"leds_count", leds}}; }

TEST(TelemetryEventsTest, DeviceConnectedWithoutAnEffectSaysNone) {
  auto record = device("abc", "Strip", std::nullopt, "LedStrip", {output("Linear", 30), output("Matrix", 64)});
  EXPECT_EQ(events::device_connected_properties(record), (json{{"device_id_hash", "ba7816bf8f01cfea"},
                                                               {"manufacturer", "Acme"},
                                                               {"model", "Strip"},
                                                               {"device_type", "LedStrip"},
                                                               {"controller_id", "acme.serial"},
                                                               {"output_count", 2},
                                                               {"total_led_count", 94},
                                                               {"current_effect", "none"},
                                                               {"brightness", 200},
                                                               {"is_powered_off", false},
                                                               {"output_types", {"Linear", "Matrix"}}}));
}

TEST(TelemetryEventsTest, SessionSummaryCountsEqualModelsAndEffects) {
  std::vector<json> devices = {device("abc", "Strip", "rainbow", "LedStrip", {output("Linear", 30)}),
                               device("abc", "Strip", "rainbow", "LedStrip", {output("Linear", 10)}),
                               device("abc", "Fan", std::nullopt, "Cooler", {})};
  auto summary = events::session_summary_properties(devices, true, {3, 2, 1});
  EXPECT_EQ(summary["total_devices"], 3);
  EXPECT_EQ(summary["unique_effects_active"], 1);
  EXPECT_EQ(summary["active_effects"], json({"rainbow"}));
  EXPECT_EQ(summary["installed_effect_count"], 3);
  EXPECT_EQ(summary["installed_controller_count"], 2);
  EXPECT_EQ(summary["installed_extension_count"], 1);
  EXPECT_EQ(summary["linked_control"], true);
  EXPECT_EQ(summary["devices"][2]["current_effect"], "none");
  EXPECT_EQ(summary["devices"][0]["is_paused"], false);
  auto set = summary["$set"];
  EXPECT_EQ(set["device_count"], 3);
  EXPECT_EQ(set["total_led_count"], 40);
  EXPECT_EQ(set["device_models"], json({"Acme Strip", "Acme Strip", "Acme Fan"}));
  EXPECT_EQ(set["active_effects"], json({"rainbow", "rainbow"}));
  EXPECT_EQ(set["unique_effect_count"], 1);
  EXPECT_EQ(set["device_types"].size(), 2u);
}

TEST(TelemetryEventsTest, NoDevicesGiveZerosAndEmptyLists) {
  auto summary = events::session_summary_properties({}, false, {});
  EXPECT_EQ(summary, (json{{"total_devices", 0},
                           {"unique_effects_active", 0},
                           {"active_effects", json::array()},
                           {"devices", json::array()},
                           {"installed_effect_count", 0},
                           {"installed_controller_count", 0},
                           {"installed_extension_count", 0},
                           {"linked_control", false},
                           {"$set",
                            {{"device_count", 0},
                             {"total_led_count", 0},
                             {"device_types", json::array()},
                             {"device_models", json::array()},
                             {"active_effects", json::array()},
                             {"unique_effect_count", 0},
                             {"linked_control", false}}}}));
}

TEST(TelemetryEventsTest, LifecycleAndInventoryEvents) {
  EXPECT_EQ(events::app_started_properties({"3.0.0-676", "linux", "x86_64"}, "cafe"),
            (json{{"os", "linux"}, {"arch", "x86_64"}, {"app_version", "3.0.0-676"}, {"config_dir_hash", "cafe"}}));
  EXPECT_EQ(events::app_shutdown_properties(42), (json{{"session_duration_secs", 42}}));
  EXPECT_EQ(events::effect_usage_duration_properties("ba7816bf8f01cfea", "wave", 90, "output:o1", "shutdown"),
            (json{{"device_id_hash", "ba7816bf8f01cfea"},
                  {"effect_id", "wave"},
                  {"duration_secs", 90},
                  {"scope", "output:o1"},
                  {"end_reason", "shutdown"}}));
  EXPECT_EQ(events::plugin_inventory_properties({{"fx", "effect", "1.0", "Acme"}, {"ctl", "controller", "2", "B"}}),
            (json{{"plugins",
                   {{{"id", "fx"}, {"type", "effect"}, {"version", "1.0"}, {"publisher", "Acme"}},
                    {{"id", "ctl"}, {"type", "controller"}, {"version", "2"}, {"publisher", "B"}}}},
                  {"effect_count", 1},
                  {"controller_count", 1},
                  {"extension_count", 0}}));
}

TEST(TelemetryEventsTest, UnknownDevicesOfBothTransports) {
  using manager::inventory::DiscoveredPort;
  DiscoveredPort hid(DiscoveredPort::Kind::Hid, "abc");
  hid.vid = 0x1A2B;
  hid.pid = 0x00C;
  hid.product = "Pad\xff";
  EXPECT_EQ(events::unknown_device_properties(hid, "no_matching_controller"),
            (json{{"transport", "hid"},
                  {"reason", "no_matching_controller"},
                  {"candidate_id_hash", "ba7816bf8f01cfea"},
                  {"vid", "0x1a2b"},
                  {"pid", "0x000c"},
                  {"interface_number", nullptr},
                  {"manufacturer_string", nullptr},
                  {"product_string", "Pad\xEF\xBF\xBD"}}));
  EXPECT_EQ(events::unknown_device_key(hid), "hid:ba7816bf8f01cfea:1a2b:000c:-1");

  DiscoveredPort serial(DiscoveredPort::Kind::Serial, "abc");
  EXPECT_EQ(events::unknown_device_properties(serial, "controller_create_failed"),
            (json{{"transport", "serial"},
                  {"reason", "controller_create_failed"},
                  {"candidate_id_hash", "ba7816bf8f01cfea"},
                  {"vid", nullptr},
                  {"pid", nullptr},
                  {"interface_number", nullptr},
                  {"manufacturer_string", nullptr},
                  {"product_string", nullptr}}));
  EXPECT_EQ(events::unknown_device_key(serial), "serial:ba7816bf8f01cfea:0000:0000:-1");
  serial.usb_vid = 0x0403;
  serial.usb_pid = 0x6001;
  serial.usb_interface = 2;
  EXPECT_EQ(events::unknown_device_key(serial), "serial:ba7816bf8f01cfea:0403:6001:2");
}

struct FrontendCase {
  const char* name;
  std::optional<std::string> app_json;
  const char* expected;
};

class FrontendNameTest : public ::testing::TestWithParam<FrontendCase> {};

TEST_P(FrontendNameTest, NamesTheConfiguredExecutable) {
  test_support::TempDir dir;
  if (GetParam().app_json) test_support::write_file(dir / "app.json", *GetParam().app_json);
  EXPECT_EQ(events::configured_frontend_executable_name(dir.path()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    AppJson, FrontendNameTest,
    ::testing::Values(FrontendCase{"Missing", std::nullopt, "unknown"},
                      FrontendCase{"Blanks", R"({"frontendPath": "  /opt/tevra/tevra-gui  ", "x": 1})", "tevra-gui"},
                      FrontendCase{"WindowsPath", R"({"frontendPath": "C:\\Apps\\shell.exe"})", "shell.exe"},
                      FrontendCase{"TrailingBackslash", R"({"frontendPath": "C:\\Apps\\"})", "unknown"},
                      FrontendCase{"Null", R"({"frontendPath": null})", "unknown"},
                      FrontendCase{"WrongType", R"({"frontendPath": 3})", "unknown"},
                      FrontendCase{"Garbage", R"({"frontendPath": "/a"} x)", "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
