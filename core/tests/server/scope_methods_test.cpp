// The scope methods over a real WebSocket: effect, parameters, pause, sources and brightness are
// saved always and copied and announced only under linked control; power always announces and is
// never copied; and the LED edit preview's parameter checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/device_rpc_fixture.h"
#include "support/eventually.h"

namespace {

using nlohmann::json;
using server_test::DeviceRpcTest;
using test_support::fake_state;
using test_support::linear_output;

using server_test::kChanged;
using server_test::kNone;

class ScopeMethodsTest : public DeviceRpcTest {
 protected:
  void SetUp() override {
    DeviceRpcTest::SetUp();
    port = attach(fake_state("COM1", {linear_output("o1", 10), linear_output("o2", 6)}));
    auto other_state = fake_state("COM2", {linear_output("o1", 8)});
    other_state->serial_id = "S2";
    other = attach(other_state);
    start();
  }

  void forget_files() {
    std::filesystem::remove(device_file(port));
    std::filesystem::remove(device_file(other));
  }

  std::string port;
  std::string other;
};

// Where a change shows: the device record or the stored file.
enum class In { Record, File };

struct LinkedCase {
  const char* method;
  json params;  // "port" is added
  In in;
  const char* pointer;
  json expected;
  // Under linked control, where the other device shows the copy at its device level (in its
  // record or file, as above). Cases without it run with linked control off only: the copy also
  // lands on the source's own device level, which changes what its later steps start from.
  const char* copied = nullptr;
  json copied_value = nullptr;
};

TEST_F(ScopeMethodsTest, EffectParamsPauseSourcesAndBrightnessAreCopiedAndAnnouncedOnlyUnderLinkedControl) {
  const char* effect = "/mode/selected_effect_id";
  const char* speed = "/mode/effective_params/speed";
  const char* paused = "/mode/selected_is_paused";
  const char* brightness = "/brightness/value";
  // The other device has a single output, whose entry in the file holds its device level.
  const LinkedCase cases[] = {
      {"set_effect", {{"effectId", "rainbow"}}, In::Record, effect, "rainbow", effect, "rainbow"},
      {"update_effect_params", {{"params", {{"speed", 3}}}}, In::Record, speed, 3, speed, 3},
      // Without params an empty object is merged: nothing changes, but save and copy still happen.
      {"update_effect_params", json::object(), In::Record, speed, 3, speed, 3},
      {"update_scope_effect_params",
       {{"outputId", "o1"}, {"params", {{"speed", 5}}}},
       In::Record,
       "/outputs/0/mode/effective_params/speed",
       5,
       speed,
       5},
      {"reset_scope_effect_params", json::object(), In::Record, speed, 1, speed, 1},
      {"set_scope_effect",
       {{"outputId", "o2"}, {"effectId", "solid"}},
       In::Record,
       "/outputs/1/mode/effective_effect_id",
       "solid",
       effect,
       "solid"},
      // Without an effect id the output follows its device again.
      {"set_scope_effect", {{"outputId", "o2"}}, In::Record, "/outputs/1/mode/effective_effect_id", "rainbow"},
      {"set_scope_mode_paused", {{"paused", true}}, In::Record, paused, true, paused, true},
      // Only JSON true pauses.
      {"set_scope_mode_paused", {{"paused", "true"}}, In::Record, paused, false, paused, false},
      {"set_brightness", {{"brightness", 40}}, In::Record, brightness, 40, brightness, 40},
      // Above 255 saturates instead of wrapping (300 would otherwise become 44, 256 would be 0).
      {"set_scope_brightness", {{"brightness", 300}}, In::Record, brightness, 255, brightness, 255},
      {"set_scope_brightness", {{"brightness", 256}}, In::Record, brightness, 255, brightness, 255},
      {"set_scope_brightness", {{"brightness", 0}}, In::Record, brightness, 0, brightness, 0},
      {"set_scope_screen_index",
       {{"screenIndex", 1}},
       In::File,
       "/effects/screenIndex",
       1,
       "/effects/outputs/0/screenIndex",
       1},
      // A negative index is no index: the scope's own choice is cleared.
      {"set_scope_screen_index", {{"screenIndex", -1}}, In::File, "/effects/screenIndex", nullptr},
      {"set_scope_screen_region",
       {{"outputId", "o1"}, {"region", {{"kind", "top"}}}},
       In::File,
       "/effects/outputs/0/screenRegion/kind",
       "top",
       "/effects/outputs/0/screenRegion/kind",
       "top"},
      {"set_scope_audio_device_index",
       {{"audioDeviceIndex", 2}},
       In::File,
       "/effects/audioDeviceIndex",
       2,
       "/effects/outputs/0/audioDeviceIndex",
       2},
  };
  for (bool linked : {false, true}) {
    ctx->devices->set_linked_control_enabled(linked);
    for (const auto& c : cases) {
      if (linked && c.copied == nullptr) continue;
      SCOPED_TRACE(testing::Message() << c.method << " " << c.params << " linked=" << linked);
      forget_files();
      json params = c.params;
      params["port"] = port;
      EXPECT_TRUE(result(c.method, params).is_null());
      EXPECT_EQ(emitted, linked ? kChanged : kNone);

      // The device's own file was written and holds what the client is shown.
      auto file = read_device_file(port);
      ASSERT_FALSE(file.is_null());
      EXPECT_EQ(result("get_device_config", {{"port", port}})["config"], file);
      auto shown = c.in == In::File ? file : result("get_device", {{"port", port}});
      EXPECT_EQ(shown.value(json::json_pointer(c.pointer), json()), c.expected) << shown;

      // The other device is written (and changed) only under linked control.
      EXPECT_EQ(std::filesystem::exists(device_file(other)), linked);
      if (linked) {
        auto copy = c.in == In::File ? read_device_file(other) : result("get_device", {{"port", other}});
        EXPECT_EQ(copy.value(json::json_pointer(c.copied), json()), c.copied_value) << copy;
      }
    }
  }
}

TEST_F(ScopeMethodsTest, SwitchingLinkedControlOnCopiesTheSourceScopeOnlyWhenNamed) {
  const char* effect = "/mode/selected_effect_id";
  EXPECT_TRUE(result("set_effect", {{"port", port}, {"effectId", "rainbow"}}).is_null());
  // Without sourcePort linked control only switches on.
  EXPECT_TRUE(result("set_linked_control", {{"enabled", true}}).is_null());
  EXPECT_EQ(emitted, kChanged);
  EXPECT_TRUE(result("get_device", {{"port", other}}).at(json::json_pointer(effect)).is_null());
  // Switching off with a source copies nothing either.
  EXPECT_TRUE(result("set_linked_control", {{"enabled", false}, {"sourcePort", port}}).is_null());
  EXPECT_TRUE(result("get_device", {{"port", other}}).at(json::json_pointer(effect)).is_null());
  // A segment id without an output id is no scope whose sources can be read: nothing is copied,
  // the switch still answers and announces.
  forget_files();
  EXPECT_TRUE(result("set_linked_control", {{"enabled", true}, {"sourcePort", port}, {"segmentId", "s1"}}).is_null());
  EXPECT_EQ(emitted, kChanged);
  EXPECT_TRUE(ctx->devices->linked_control_enabled());
  EXPECT_TRUE(result("get_device", {{"port", other}}).at(json::json_pointer(effect)).is_null());
  EXPECT_FALSE(std::filesystem::exists(device_file(other)));
  EXPECT_TRUE(result("set_linked_control", {{"enabled", true}, {"sourcePort", port}}).is_null());
  EXPECT_EQ(emitted, kChanged);
  EXPECT_EQ(result("get_device", {{"port", other}}).at(json::json_pointer(effect)), "rainbow");
}

TEST_F(ScopeMethodsTest, PowerAlwaysAnnouncesAndIsNeverCopied) {
  struct Step {
    json params;
    bool off;
  };
  const Step steps[] = {
      {{{"off", true}}, true},
      // Only JSON true switches off.
      {{{"off", "true"}}, false},
      // An output id that is not a string is no output id: the whole device is switched.
      {{{"outputId", 1}, {"off", true}}, true},
      {json::object(), false},
  };
  for (bool linked : {false, true}) {
    ctx->devices->set_linked_control_enabled(linked);
    for (const auto& step : steps) {
      SCOPED_TRACE(testing::Message() << step.params << " linked=" << linked);
      forget_files();
      json params = step.params;
      params["port"] = port;
      EXPECT_TRUE(result("set_scope_power", params).is_null());
      EXPECT_EQ(emitted, kChanged);
      // Device power is kept by the outputs.
      auto record = result("get_device", {{"port", port}});
      auto file = read_device_file(port);
      for (int i : {0, 1}) {
        EXPECT_EQ(record["outputs"][i]["power"]["selected_is_off"], step.off) << i;
        EXPECT_EQ(file["effects"]["outputs"][i]["powerOff"], step.off) << i;
      }
      EXPECT_EQ(result("get_device", {{"port", other}})["outputs"][0]["power"]["selected_is_off"], false);
      EXPECT_FALSE(std::filesystem::exists(device_file(other)));
    }
  }
  EXPECT_TRUE(result("set_scope_power", {{"port", port}, {"off", false}}).is_null());
  EXPECT_TRUE(result("set_scope_power", {{"port", port}, {"outputId", "o2"}, {"off", true}}).is_null());
  auto record = result("get_device", {{"port", port}});
  EXPECT_EQ(record["outputs"][1]["power"]["selected_is_off"], true);
  EXPECT_EQ(record["outputs"][0]["power"]["selected_is_off"], false);
}

TEST_F(ScopeMethodsTest, AllDevicesPowerSavesEachAndAnnouncesOnce) {
  for (bool off : {true, true, false}) {  // the second call changes nothing and still saves and announces
    forget_files();
    EXPECT_TRUE(result("set_all_devices_power", {{"off", off}}).is_null());
    EXPECT_EQ(emitted, kChanged);
    for (const auto& p : {port, other}) {
      EXPECT_EQ(result("get_device", {{"port", p}})["outputs"][0]["power"]["selected_is_off"], off) << p;
      EXPECT_EQ(read_device_file(p)["effects"]["outputs"][0]["powerOff"], off) << p;
    }
  }
}

TEST_F(DeviceRpcTest, AllDevicesPowerWithoutDevicesIsQuiet) {
  start();
  EXPECT_TRUE(result("set_all_devices_power", {{"off", true}}).is_null());
  EXPECT_EQ(emitted, kNone);
  EXPECT_FALSE(std::filesystem::exists(ctx->config_dir / "devices") &&
               !std::filesystem::is_empty(ctx->config_dir / "devices"));
}

TEST_F(ScopeMethodsTest, BadParamsAndRefusedChangesFailWithTheirTextAndChangeNothing) {
  ASSERT_TRUE(result("set_effect", {{"port", port}, {"effectId", "rainbow"}}).is_null());
  const std::pair<json, std::string> cases[] = {
      {{"set_scope_power", {{"port", port}, {"segmentId", "s1"}, {"off", true}}},
       "Invalid scope: segment_id requires output_id"},
      {{"set_scope_effect", {{"port", port}, {"segmentId", "s1"}, {"effectId", "solid"}}},
       "Invalid scope: segment_id requires output_id"},
      {{"set_scope_brightness", {{"port", port}, {"segmentId", "s1"}, {"brightness", 5}}},
       "Invalid scope: segment_id requires output_id"},
      {{"set_scope_power", {{"port", 5}, {"off", true}}}, "Missing param: port"},
      {{"set_scope_power", {{"port", "COM9"}, {"off", true}}}, "Device not found"},
      {{"set_scope_screen_index", {{"port", "COM9"}, {"screenIndex", 1}}}, "Device not found"},
      {{"set_scope_power", {{"port", port}, {"outputId", "zz"}, {"off", true}}}, "Output 'zz' not found"},
      {{"set_brightness", {{"port", port}, {"brightness", "50"}}}, "Missing brightness"},
      {{"set_brightness", {{"port", port}, {"brightness", -1}}}, "Missing brightness"},
      {{"set_scope_brightness", {{"port", port}, {"brightness", 50.5}}}, "Missing brightness"},
      {{"set_scope_brightness", {{"port", port}}}, "Missing brightness"},
      {{"set_scope_brightness", {{"port", port}, {"outputId", "o1"}, {"brightness", 5}}},
       "Brightness is following parent mode at this scope"},
      {{"set_effect", {{"port", port}}}, "Missing param: effectId"},
      {{"set_effect", {{"port", port}, {"effectId", "nope"}}}, "Effect 'nope' not found"},
      {{"update_effect_params", {{"port", port}, {"params", nullptr}}}, "Params must be a JSON object"},
      {{"update_effect_params", {{"port", other}, {"params", {{"speed", 2}}}}},
       "No active effect in this scope hierarchy"},
      {{"update_scope_effect_params", {{"port", port}, {"params", {{"nope", 2}}}}},
       "Effect 'rainbow' has no parameter 'nope'"},
      {{"set_scope_screen_region", {{"port", port}}}, "Missing param: region"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.dump());
    forget_files();
    EXPECT_EQ(error(request[0].get<std::string>(), request[1]), expected);
    EXPECT_EQ(emitted, kNone);
    EXPECT_FALSE(std::filesystem::exists(device_file(port)));
  }
  auto bad_region = error("set_scope_screen_region", {{"port", port}, {"region", {{"kind", "diagonal"}}}});
  EXPECT_EQ(bad_region.rfind("Invalid region: ", 0), 0u) << bad_region;
  EXPECT_GT(bad_region.size(), std::string("Invalid region: ").size());
}

// A parameter change names the effect it was made for; a view that missed another client's
// switch (with linked control off no event tells it) must not change the effect chosen since.
struct StaleViewCase {
  const char* method;
  const char* output;  // the scope's output, or none for the device
  json effect_id;      // sent as "effectId" unless null; json() sends none
  bool linked;
  bool refused;
};

TEST_F(ScopeMethodsTest, AParameterChangeForAnEffectTheScopeNoLongerRunsIsRefusedAndChangesNothing) {
  catalog->add("breathing", {{"speed", 1}});
  // o1 follows the device; o2 has an effect of its own.
  const StaleViewCase cases[] = {
      {"update_effect_params", nullptr, "breathing", false, false},
      {"update_effect_params", nullptr, "rainbow", false, true},
      {"update_effect_params", nullptr, json(), false, false},
      {"update_effect_params", nullptr, "rainbow", true, true},
      {"update_scope_effect_params", nullptr, "rainbow", false, true},
      {"update_scope_effect_params", "o2", "breathing", false, false},
      {"update_scope_effect_params", "o2", "rainbow", false, true},
      {"update_scope_effect_params", "o2", json(), false, false},
      // The effect in force at a following output is its device's.
      {"update_scope_effect_params", "o1", "breathing", false, false},
      {"update_scope_effect_params", "o1", "rainbow", false, true},
      {"update_scope_effect_params", "o1", "rainbow", true, true},
      {"update_scope_effect_params", "o1", json(), true, false},
      // An effect id that is no text counts as none.
      {"update_scope_effect_params", "o2", 5, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.method << " output=" << (c.output ? c.output : "-")
                                    << " effectId=" << c.effect_id << " linked=" << c.linked);
    // Another client has chosen Breathing where this one still shows Rainbow.
    ctx->devices->set_linked_control_enabled(false);
    ASSERT_TRUE(result("set_effect", {{"port", port}, {"effectId", "rainbow"}}).is_null());
    ASSERT_TRUE(result("set_effect", {{"port", port}, {"effectId", "breathing"}}).is_null());
    ASSERT_TRUE(result("reset_scope_effect_params", {{"port", port}}).is_null());
    ASSERT_TRUE(result("set_scope_effect", {{"port", port}, {"outputId", "o1"}}).is_null());
    ASSERT_TRUE(result("set_scope_effect", {{"port", port}, {"outputId", "o2"}, {"effectId", "breathing"}}).is_null());
    ASSERT_TRUE(result("reset_scope_effect_params", {{"port", port}, {"outputId", "o2"}}).is_null());
    ctx->devices->set_linked_control_enabled(c.linked);
    forget_files();
    const auto before = result("get_device", {{"port", port}});
    const auto other_before = result("get_device", {{"port", other}});

    json params = {{"port", port}, {"params", {{"speed", 29}}}};
    if (c.output != nullptr) params["outputId"] = c.output;
    if (!c.effect_id.is_null()) params["effectId"] = c.effect_id;
    const std::string scope_record = c.output == nullptr             ? ""
                                     : c.output == std::string("o1") ? "/outputs/0"
                                                                     : "/outputs/1";
    const std::string scope_file = c.output == nullptr ? "/effects" : "/effects" + scope_record;

    if (c.refused) {
      EXPECT_EQ(error(c.method, params), "Effect 'rainbow' is not this scope's current effect (now 'breathing')");
      EXPECT_EQ(emitted, kNone);
      // Nothing changed, nothing saved, nothing copied: a following output still follows.
      EXPECT_EQ(result("get_device", {{"port", port}}), before);
      EXPECT_EQ(result("get_device", {{"port", other}}), other_before);
      EXPECT_FALSE(std::filesystem::exists(device_file(port)));
      EXPECT_FALSE(std::filesystem::exists(device_file(other)));
    } else {
      EXPECT_TRUE(result(c.method, params).is_null());
      EXPECT_EQ(emitted, c.linked ? kChanged : kNone);
      auto record = result("get_device", {{"port", port}});
      EXPECT_EQ(record.at(json::json_pointer(scope_record + "/mode/effective_effect_id")), "breathing");
      EXPECT_EQ(record.at(json::json_pointer(scope_record + "/mode/effective_params/speed")), 29);
      auto file = read_device_file(port);
      EXPECT_EQ(file.value(json::json_pointer(scope_file + "/params/breathing/speed"), json()), 29) << file;
    }
  }
}

using test_support::eventually;

TEST_F(DeviceRpcTest, EditPreviewChecksItsParamsAndPassesTheSessionOn) {
  auto state = fake_state("COM1", {linear_output("o1", 10), linear_output("fixed", 4, false)});
  std::string port = attach(state);
  start();
  const json target{{"port", port}, {"outputId", "o1"}, {"sessionId", "s-1"}};
  auto with = [&](json extra) {
    json params = target;
    params.update(extra);
    return params;
  };

  EXPECT_TRUE(result("begin_led_edit_preview", target).is_null());
  EXPECT_TRUE(result("update_led_edit_preview",
                     with({{"offset", 2}, {"colors", {{255, 0, 0}, {{"r", 0}, {"g", 9}, {"b", 0}, {"a", 1}}}}}))
                  .is_null());
  // The runner shows the preview: the two colours at positions 2 and 3 of the output.
  bool shown = eventually([&] {
    std::lock_guard lock(state->mutex);
    for (auto it = state->frames.rbegin(); it != state->frames.rend(); ++it) {
      for (const auto& [output, rgb] : *it) {
        if (output == "o1" && rgb.size() >= 12) {
          return std::vector<uint8_t>(rgb.begin() + 6, rgb.begin() + 12) == std::vector<uint8_t>{255, 0, 0, 0, 9, 0};
        }
      }
    }
    return false;
  });
  EXPECT_TRUE(shown) << [&] {
    std::lock_guard lock(state->mutex);
    std::string text = std::to_string(state->frames.size()) + " frames; last: ";
    if (!state->frames.empty()) {
      for (const auto& [output, rgb] : state->frames.back()) text += output + "=" + json(rgb).dump() + " ";
    }
    return text;
  }();
  EXPECT_TRUE(result("update_led_edit_preview", with({{"colors", json::array()}})).is_null());
  EXPECT_TRUE(result("keepalive_led_edit_preview", target).is_null());

  const std::pair<json, std::string> cases[] = {
      {{"begin_led_edit_preview", {{"port", port}, {"outputId", "o1"}}}, "Missing param: sessionId"},
      {{"begin_led_edit_preview", {{"port", port}, {"sessionId", "s"}}}, "Missing param: outputId"},
      {{"begin_led_edit_preview", {{"port", "COM9"}, {"outputId", "o1"}, {"sessionId", "s"}}}, "Device not found"},
      {{"begin_led_edit_preview", {{"port", port}, {"outputId", "fixed"}, {"sessionId", "s"}}},
       "Output 'fixed' is not editable"},
      // The offset is checked first, even without colours.
      {{"update_led_edit_preview", with({{"offset", 65537}})}, "offset 65537 exceeds maximum 65536"},
      {{"update_led_edit_preview", with({{"offset", 1}})}, "Missing param: colors"},
      // 65536 passes the handler; the session's range refuses it.
      {{"update_led_edit_preview", with({{"offset", 65536}, {"colors", {{1, 2, 3}}}})},
       "LED edit preview offset exceeds preview range"},
      {{"update_led_edit_preview", with({{"colors", json(std::vector<json>(301, {1, 2, 3}))}})},
       "LED edit preview colors exceed preview range"},
      {{"update_led_edit_preview", with({{"sessionId", "other"}, {"colors", json::array()}})},
       "LED edit preview session id mismatch"},
      {{"keepalive_led_edit_preview", with({{"sessionId", "other"}})}, "LED edit preview session id mismatch"},
      {{"keepalive_led_edit_preview", with({{"outputId", "o2"}})}, "LED edit preview session not found"},
      {{"end_led_edit_preview", with({{"sessionId", "other"}})}, "LED edit preview session id mismatch"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request.dump());
    // Beginning the open session again only touches it, so an idle limit passed by a slow case
    // cannot take the session away from the next one.
    ASSERT_TRUE(result("begin_led_edit_preview", target).is_null());
    EXPECT_EQ(error(request[0].get<std::string>(), request[1]), expected);
  }
  ASSERT_TRUE(result("begin_led_edit_preview", target).is_null());
  // Past the colour limit: the params are written as text, as JSON values they would cost far
  // more than the call.
  std::string too_many = target.dump();
  too_many.pop_back();
  too_many += R"(,"colors":[[1,2,3])";
  for (int i = 1; i < 65537; ++i) too_many += ",[1,2,3]";
  too_many += "]}";
  EXPECT_EQ(error_with_text("update_led_edit_preview", too_many), "colors length 65537 exceeds maximum 65536");

  for (const json& colors :
       {json{{"r", 1}}, json{{{"r", 1}, {"g", 2}}}, json{{256, 0, 0}}, json{{1, 2}}, json("red")}) {
    SCOPED_TRACE(colors.dump());
    auto message = error("update_led_edit_preview", with({{"colors", colors}}));
    EXPECT_EQ(message.rfind("Invalid colors: ", 0), 0u) << message;
  }

  EXPECT_TRUE(result("end_led_edit_preview", target).is_null());
  EXPECT_EQ(error("end_led_edit_preview", target), "LED edit preview session not found");
  EXPECT_EQ(error("keepalive_led_edit_preview", target), "LED edit preview session not found");
}

}  // namespace
