#include "model/device_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"

namespace api::dto {
namespace {

using manager::Scope;

ModeState wave_from_device() {
  ModeState mode;
  mode.effective_effect_id = "wave";
  // Set in reverse order: the value's keys come out sorted.
  mode.effective_params = nlohmann::json{{"zeta", 1}, {"alpha", "x"}};
  mode.effective_from = Scope{"COM3", std::nullopt, std::nullopt};
  return mode;
}

DeviceDto sample_device() {
  DeviceDto device;
  device.port = "COM3";
  device.manufacturer = "Acme";
  device.model = "Strip";
  device.name = "Acme Strip";
  device.description = "An LED strip";
  device.id = "Acme-Strip-0001";
  device.serial_id = "0001";
  device.device_type = manager::DeviceType::LedStrip;
  device.active_controller_id = "acme";
  device.available_controllers = {AvailableControllerDto{"acme", LocalizedText{"Acme driver", {}}, true, true},
                                  AvailableControllerDto{"ext", LocalizedText{"Ext", {{"de", "Erw"}}}, false, false}};
  device.brightness = ScopedValue{80, 80, Scope{"COM3", std::nullopt, std::nullopt}, false};
  device.mode = wave_from_device();

  OutputDto output;
  output.id = "main";
  output.name = "Main";
  output.output_type = manager::SegmentType::Linear;
  output.leds_count = 60;
  output.capabilities = manager::OutputCapabilities{true, 1, 300, std::nullopt};
  output.brightness = ScopedValue{100, 80, Scope{"COM3", std::nullopt, std::nullopt}, true};
  output.mode = wave_from_device();
  output.power = PowerState{false, false, Scope{"COM3", "main", std::nullopt}};

  SegmentDto segment;
  segment.id = "left";
  segment.name = "Left";
  segment.segment_type = manager::SegmentType::Linear;
  segment.leds_count = 60;
  segment.transform.flip_vertical = true;
  segment.power = PowerState{true, true, Scope{"COM3", "main", "left"}};
  output.segments.push_back(segment);
  device.outputs.push_back(output);
  return device;
}

TEST(DeviceRecordJson, FullDeviceWithOutputAndSegment) {
  const std::string expected =
      R"({"active_controller_id":"acme",)"
      R"("available_controllers":[{"id":"acme","is_active":true,"is_native":true,"name":{"raw":"Acme driver"}},)"
      R"({"id":"ext","is_active":false,"is_native":false,"name":{"byLocale":{"de":"Erw"},"raw":"Ext"}}],)"
      R"("brightness":{"effective_from":{"port":"COM3"},"effective_value":80,"is_following":false,"value":80},)"
      R"("controller_selection_mode":"auto","description":"An LED strip","device_type":"LedStrip",)"
      R"("id":"Acme-Strip-0001","manufacturer":"Acme",)"
      R"("mode":{"effective_effect_id":"wave","effective_from":{"port":"COM3"},"effective_is_paused":false,)"
      R"("effective_params":{"alpha":"x","zeta":1},"selected_effect_id":null,"selected_is_paused":false},)"
      R"("model":"Strip","name":"Acme Strip",)"
      R"("outputs":[{"brightness":{"effective_from":{"port":"COM3"},"effective_value":80,"is_following":true,"value":100},)"
      R"("capabilities":{"allowed_total_leds":null,"editable":true,"max_total_leds":300,"min_total_leds":1},)"
      R"("id":"main","leds_count":60,)"
      R"("mode":{"effective_effect_id":"wave","effective_from":{"port":"COM3"},"effective_is_paused":false,)"
      R"("effective_params":{"alpha":"x","zeta":1},"selected_effect_id":null,"selected_is_paused":false},)"
      R"("name":"Main","output_type":"Linear",)"
      R"("power":{"effective_from":{"output_id":"main","port":"COM3"},"effective_is_off":false,"selected_is_off":false},)"
      R"("segments":[{"brightness":{"effective_from":null,"effective_value":100,"is_following":false,"value":100},)"
      R"("id":"left","leds_count":60,)"
      R"("mode":{"effective_effect_id":null,"effective_from":null,"effective_is_paused":false,)"
      R"("effective_params":null,"selected_effect_id":null,"selected_is_paused":false},)"
      R"("name":"Left",)"
      R"("power":{"effective_from":{"output_id":"main","port":"COM3","segment_id":"left"},)"
      R"("effective_is_off":true,"selected_is_off":true},)"
      R"("segment_type":"Linear","transform":{"flip_vertical":true}}]}],)"
      R"("port":"COM3",)"
      R"("power":{"effective_from":null,"effective_is_off":false,"selected_is_off":false},)"
      R"("serial_id":"0001"})";
  EXPECT_EQ(common::json::dump_compact(sample_device().serialize()), expected);
}

TEST(DeviceRecordJson, OmittedMembersVersusNullMembers) {
  DeviceDto device = sample_device();
  nlohmann::json plain = device.serialize();
  for (const char* omitted : {"nickname", "image_url"}) EXPECT_FALSE(plain.contains(omitted)) << omitted;
  const auto& output = plain["outputs"][0];
  for (const char* omitted : {"nickname", "matrix", "transform", "default_effect"}) {
    EXPECT_FALSE(output.contains(omitted)) << omitted;
  }
  EXPECT_FALSE(output["segments"][0].contains("matrix"));
  EXPECT_FALSE(output["segments"][0].contains("image_url"));
  EXPECT_TRUE(output["capabilities"]["allowed_total_leds"].is_null());

  device.nickname = "";
  device.image_url = "https://img/x.png";
  device.outputs[0].nickname = "Back";
  device.outputs[0].default_effect = "rainbow";
  device.outputs[0].matrix = manager::MatrixMap{2, 1, {0, -1}};
  device.outputs[0].segments.clear();
  nlohmann::json full = device.serialize();
  EXPECT_EQ(full["nickname"], "");
  EXPECT_EQ(full["image_url"], "https://img/x.png");
  EXPECT_EQ(full["outputs"][0]["nickname"], "Back");
  EXPECT_EQ(full["outputs"][0]["default_effect"], "rainbow");
  EXPECT_EQ(full["outputs"][0]["matrix"], (nlohmann::json{{"width", 2}, {"height", 1}, {"map", {0, -1}}}));
  EXPECT_EQ(full["outputs"][0]["segments"], nlohmann::json::array());
}

TEST(DeviceRecordJson, DeviceListAndStates) {
  auto empty = serialize_device_list({});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(common::json::dump_compact(*empty), "[]");
  auto two = serialize_device_list({sample_device(), sample_device()});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->size(), 2u);

  ScreenState screen;
  screen.effective_region = manager::ScreenRegion::custom(1, 2, 3, 4);
  EXPECT_EQ(common::json::dump_compact(to_json(screen)),
            R"({"effective_from":null,"effective_index":0,)"
            R"("effective_region":{"height":4,"kind":"custom","width":3,"x":1,"y":2},)"
            R"("selected_index":null,"selected_region":{"kind":"full"}})");
  OutputLockState locks{"COM3", "main", 1, {LedLockDto{4, "ext.a", manager::Color{255, 0, 1}}}};
  EXPECT_EQ(common::json::dump_compact(to_json(locks)),
            R"({"locked_led_count":1,"locked_leds":[{"color":{"b":1,"g":0,"r":255},"led_index":4,"owner":"ext.a"}],)"
            R"("output_id":"main","port":"COM3"})");
}

}  // namespace
}  // namespace api::dto
