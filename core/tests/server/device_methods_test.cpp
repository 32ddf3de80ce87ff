// The device, output and layout methods over a real WebSocket: replies, error texts, which calls
// write the device file and which announce "devices-changed".

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/identity.h"
#include "server/device_rpc_fixture.h"

namespace {

using nlohmann::json;
using server_test::DeviceRpcTest;
using test_support::fake_state;
using test_support::linear_output;

using server_test::kChanged;
using server_test::kNone;

class DeviceMethodsTest : public DeviceRpcTest {
 protected:
  void SetUp() override {
    DeviceRpcTest::SetUp();
    port = attach(fake_state("COM1", {linear_output("o1", 10), linear_output("o2", 6)}));
  }

  std::string port;
};

TEST_F(DeviceMethodsTest, ReadsGiveTheRecordsAndTheStoredFile) {
  // A second device that never went through a restore has no file yet.
  auto other = fake_state("COM2", {linear_output("o1", 4)});
  other->serial_id = "S2";
  std::string bare = test_support::attach_fake(*ctx->devices, other);
  start();

  auto list = result("get_devices");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(result("get_device", {{"port", port}}), list[0]);
  EXPECT_EQ(list[0]["port"], "COM1");

  auto config = result("get_device_config", {{"port", port}});
  EXPECT_EQ(config["port"], port);
  EXPECT_EQ(config["deviceId"], list[0]["id"]);
  ASSERT_FALSE(read_device_file(port).is_null());
  EXPECT_EQ(config["config"], read_device_file(port));

  EXPECT_EQ(result("get_device_config", {{"port", bare}}),
            (json{{"config", nullptr}, {"deviceId", list[1]["id"]}, {"port", bare}}));

  // Without filters every lock; with only an output id, that output on every port.
  std::vector<uint64_t> leds = {1, 3};
  ctx->devices->led_locks().lock_leds("ext.a", port, "o1", leds, manager::Color{1, 2, 3});
  ctx->devices->led_locks().lock_leds("ext.b", bare, "o1", leds, manager::Color{4, 5, 6});
  ctx->devices->led_locks().lock_leds("ext.b", bare, "o9", leds, manager::Color{4, 5, 6});
  EXPECT_EQ(result("get_led_locks").size(), 3u);
  auto o1 = result("get_led_locks", {{"outputId", "o1"}});
  ASSERT_EQ(o1.size(), 2u);
  EXPECT_EQ(o1[0], (json{{"port", "COM1"},
                         {"output_id", "o1"},
                         {"locked_led_count", 2},
                         {"locked_leds",
                          {{{"led_index", 1}, {"owner", "ext.a"}, {"color", {{"r", 1}, {"g", 2}, {"b", 3}}}},
                           {{"led_index", 3}, {"owner", "ext.a"}, {"color", {{"r", 1}, {"g", 2}, {"b", 3}}}}}}}));
  EXPECT_EQ(result("get_led_locks", {{"port", bare}, {"outputId", "o9"}}).size(), 1u);
  // A port given as a number is no filter at all.
  EXPECT_EQ(result("get_led_locks", {{"port", 7}}).size(), 3u);

  auto screen = result("get_scope_screen_state", {{"port", port}, {"outputId", "o1"}});
  for (const char* key :
       {"selected_index", "effective_index", "effective_from", "selected_region", "effective_region"}) {
    EXPECT_TRUE(screen.contains(key)) << key << " in " << screen;
  }
  auto audio = result("get_scope_audio_device_index", {{"port", port}});
  EXPECT_EQ(audio.size(), 3u) << audio;
  EXPECT_TRUE(audio.contains("effective_index")) << audio;

  // Reading never writes and never announces.
  std::filesystem::remove(device_file(port));
  for (const char* method : {"get_devices", "get_device", "get_device_config", "get_led_locks",
                             "get_scope_screen_state", "get_scope_audio_device_index"}) {
    result(method, {{"port", port}});
    EXPECT_EQ(emitted, kNone) << method;
  }
  EXPECT_FALSE(std::filesystem::exists(device_file(port)));
}

struct ChangeCase {
  const char* method;
  json params;        // "port" is added
  const char* check;  // a JSON pointer into the device record that shows the change; none: no check
  json expected;
};

TEST_F(DeviceMethodsTest, ChangesSaveTheFileAndAlwaysAnnounceThemselves) {
  start();
  const ChangeCase cases[] = {
      {"set_device_nickname", {{"nickname", "  Desk  "}}, "/nickname", "Desk"},
      {"set_output_nickname", {{"outputId", "o2"}, {"nickname", "Shelf"}}, "/outputs/1/nickname", "Shelf"},
      {"flip_scope_layout", {{"axis", "horizontal"}, {"outputId", "o1"}}, nullptr, nullptr},
      {"set_output_segments",
       {{"outputId", "o1"},
        {"segments",
         {{{"id", "s1"}, {"name", "Left"}, {"segment_type", "Linear"}, {"leds_count", 4}},
          {{"id", "s2"}, {"name", "Right"}, {"segment_type", "Linear"}, {"leds_count", 6}}}}},
       "/outputs/0/segments/1/id",
       "s2"},
      {"set_device_controller", {{"controllerId", "controller.acme"}}, "/controller_selection_mode", "manual"},
      {"set_device_controller", {{"controllerId", nullptr}}, "/controller_selection_mode", "auto"},
      {"set_device_nickname", {{"nickname", nullptr}}, "/nickname", nullptr},
  };
  // Linked control does not matter to these methods.
  for (bool linked : {false, true}) {
    ctx->devices->set_linked_control_enabled(linked);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.method << " " << c.params << " linked=" << linked);
      std::filesystem::remove(device_file(port));
      json params = c.params;
      params["port"] = port;
      auto reply = call(c.method, params);
      EXPECT_TRUE(reply.contains("result") && reply["result"].is_null()) << reply;
      EXPECT_EQ(emitted, kChanged);
      auto record = result("get_device", {{"port", port}});
      if (c.check != nullptr) {
        EXPECT_EQ(record.value(json::json_pointer(c.check), json()), c.expected) << record;
      }
      // The file was written again and holds what the client is shown.
      auto file = read_device_file(port);
      ASSERT_FALSE(file.is_null());
      EXPECT_EQ(result("get_device_config", {{"port", port}})["config"], file);
    }
  }
}

TEST_F(DeviceMethodsTest, FlipTogglesEveryOutputOrOneOutputOrOneSegment) {
  start();
  ASSERT_TRUE(
      result("set_output_segments", {{"port", port},
                                     {"outputId", "o2"},
                                     {"segments",
                                      {{{"id", "a"}, {"name", "A"}, {"segment_type", "Linear"}, {"leds_count", 2}},
                                       {{"id", "b"}, {"name", "B"}, {"segment_type", "Linear"}, {"leds_count", 4}}}}})
          .is_null());
  struct Step {
    json params;
    json o1, a, b;  // flip_horizontal afterwards of output o1 and the segments a and b of o2
  };
  const json on = true, off = nullptr;  // a transform without flips is left out of the record
  const Step steps[] = {
      {{{"axis", "horizontal"}}, on, on, on},
      {{{"axis", "horizontal"}, {"outputId", "o2"}}, on, off, off},
      {{{"axis", "horizontal"}, {"outputId", "o2"}, {"segmentId", "b"}}, on, off, on},
      {{{"axis", "horizontal"}, {"outputId", "o1"}}, off, off, on},
      // A strip has no rows to flip.
      {{{"axis", "vertical"}}, off, off, on},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.params.dump());
    json params = step.params;
    params["port"] = port;
    EXPECT_TRUE(result("flip_scope_layout", params).is_null());
    EXPECT_EQ(emitted, kChanged);
    auto record = result("get_device", {{"port", port}});
    EXPECT_EQ(record.value("/outputs/0/transform/flip_horizontal"_json_pointer, json()), step.o1);
    EXPECT_EQ(record.value("/outputs/1/segments/0/transform/flip_horizontal"_json_pointer, json()), step.a);
    EXPECT_EQ(record.value("/outputs/1/segments/1/transform/flip_horizontal"_json_pointer, json()), step.b);
    EXPECT_EQ(result("get_device_config", {{"port", port}})["config"], read_device_file(port));
  }
  EXPECT_EQ(error("flip_scope_layout", {{"port", port}, {"outputId", "o2"}, {"segmentId", "zz"}, {"axis", "vertical"}}),
            "Segment 'zz' not found");
}

TEST_F(DeviceMethodsTest, OtherClientsReceiveTheNewDeviceList) {
  start();
  test_support::WsClient watcher;
  ASSERT_TRUE(watcher.connect(ws_port).ok());
  ASSERT_TRUE(watcher.read_text().has_value());  // its own first "devices-changed"
  EXPECT_TRUE(result("set_device_nickname", {{"port", port}, {"nickname", "Desk"}}).is_null());
  auto frame = watcher.read_text();
  ASSERT_TRUE(frame.has_value());
  auto event = json::parse(*frame);
  EXPECT_EQ(event["params"]["event"], "devices-changed");
  EXPECT_EQ(event["params"]["data"], result("get_devices"));
  EXPECT_EQ(event["params"]["data"][0]["nickname"], "Desk");
  watcher.close();
}

TEST_F(DeviceMethodsTest, NullOrAbsentControllerIdReturnsToAutomaticChoice) {
  // Two interfaces of one USB device: two controllers for one logical device.
  auto interface_of = [](uint8_t number, std::string controller_id) {
    auto state = fake_state(
        manager::HardwareId::linux_device_path(0x1a86, 0xfe07, number, "1-2.3", "/dev/hidraw" + std::to_string(number)),
        {linear_output("o1", 30)});
    state->controller_id = controller_id;
    state->controller_name = std::move(controller_id);
    return state;
  };
  std::string hid = attach(interface_of(0, "controller.a"));
  attach(interface_of(1, "controller.b"));
  start();

  for (const json& automatic : {json{{"controllerId", nullptr}}, json::object()}) {
    SCOPED_TRACE(automatic.dump());
    json chosen{{"port", hid}, {"controllerId", "controller.b"}};
    EXPECT_TRUE(result("set_device_controller", chosen).is_null());
    auto record = result("get_device", {{"port", hid}});
    EXPECT_EQ(record["active_controller_id"], "controller.b");
    EXPECT_EQ(record["controller_selection_mode"], "manual");
    EXPECT_EQ(read_device_file(hid)["device"]["preferredControllerId"], "controller.b");

    json params = automatic;
    params["port"] = hid;
    EXPECT_TRUE(result("set_device_controller", params).is_null());
    EXPECT_EQ(emitted, kChanged);
    record = result("get_device", {{"port", hid}});
    EXPECT_EQ(record["active_controller_id"], "controller.a");
    EXPECT_EQ(record["controller_selection_mode"], "auto");
    EXPECT_EQ(read_device_file(hid)["device"].value("preferredControllerId", json()), json()) << read_device_file(hid);
  }
}

TEST_F(DeviceMethodsTest, BadParamsAndRefusedChangesFailWithTheirTextAndChangeNothing) {
  start();
  const std::string long_name(65, 'n');
  const std::pair<json, std::string> cases[] = {
      {{"get_device", {{"port", "COM9"}}}, "Device not found"},
      {{"get_device", {{"port", 1}}}, "Missing param: port"},
      {{"get_device_config", {{"port", "COM9"}}}, "Device not found"},
      {{"get_scope_screen_state", {{"port", "COM1"}, {"segmentId", "s1"}}},
       "Invalid scope: segment_id requires output_id"},
      {{"get_scope_audio_device_index", {{"port", "COM1"}, {"outputId", "nope"}}}, "Scope not found"},
      {{"set_output_segments",
        {{"port", "COM1"},
         {"outputId", "o1"},
         {"segments", {{{"id", "s1"}, {"name", "A"}, {"segment_type", "Linear"}, {"leds_count", 400}}}}}},
       "Total LED count 400 is outside allowed range 1..=300"},
      {{"set_device_nickname", json::object()}, "Missing param: port"},
      {{"set_device_nickname", {{"port", "COM1"}, {"nickname", 5}}},
       "Invalid params: nickname must be a string or null"},
      {{"set_device_nickname", {{"port", "COM1"}, {"nickname", long_name}}}, "Nickname must be at most 64 characters"},
      {{"set_device_nickname", {{"port", "COM9"}, {"nickname", "x"}}}, "Device not found"},
      {{"set_device_controller", {{"port", "COM1"}, {"controllerId", 5}}},
       "Invalid params: controllerId must be a string or null"},
      {{"set_output_nickname", {{"port", "COM1"}, {"outputId", "o1"}, {"nickname", 5}}}, "Invalid param: nickname"},
      {{"set_output_nickname", {{"port", "COM1"}, {"nickname", "x"}}}, "Missing param: outputId"},
      {{"set_output_nickname", {{"port", "COM1"}, {"outputId", "zz"}, {"nickname", "x"}}}, "Output not found"},
      {{"flip_scope_layout", {{"port", "COM1"}, {"axis", "Horizontal"}}}, "Invalid axis: Horizontal"},
      {{"flip_scope_layout", {{"port", "COM1"}, {"axis", " vertical"}}}, "Invalid axis:  vertical"},
      {{"flip_scope_layout", {{"port", "COM1"}}}, "Missing param: axis"},
      {{"flip_scope_layout", {{"port", "COM1"}, {"segmentId", "s"}, {"axis", "vertical"}}},
       "Invalid scope: segment_id requires output_id"},
      {{"set_output_segments", {{"port", "COM1"}, {"outputId", "zz"}}}, "Output 'zz' not found"},
      {{"Get_devices", json::object()}, "Method not found: Get_devices"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.dump());
    std::filesystem::remove(device_file(port));
    EXPECT_EQ(error(request[0].get<std::string>(), request[1]), expected);
    EXPECT_EQ(emitted, kNone);
    EXPECT_FALSE(std::filesystem::exists(device_file(port)));
  }

  // The reader's own message follows the fixed prefix.
  auto bad_segments = error("set_output_segments", {{"port", "COM1"}, {"outputId", "o1"}, {"segments", "x"}});
  EXPECT_EQ(bad_segments.rfind("Invalid segments: ", 0), 0u) << bad_segments;
  EXPECT_GT(bad_segments.size(), std::string("Invalid segments: ").size());
  EXPECT_EQ(emitted, kNone);
}

TEST_F(DeviceMethodsTest, AbsentSegmentsReachTheManagerAsAnEmptyList) {
  start();
  // An editable output refuses a layout of no LEDs at all, with or without the key.
  const std::string refused = "Total LED count 0 is outside allowed range 1..=300";
  EXPECT_EQ(error("set_output_segments", {{"port", port}, {"outputId", "o1"}}), refused);
  EXPECT_EQ(error("set_output_segments", {{"port", port}, {"outputId", "o1"}, {"segments", json::array()}}), refused);
  EXPECT_EQ(emitted, kNone);
}

}  // namespace
