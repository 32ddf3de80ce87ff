#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "extension/api/api.h"
#include "extension/api/extension_device.h"
#include "extension/api_fixture.h"
#include "extension/display_name.h"
#include "manager/operations/records.h"
#include "manager/store/device_store.h"
#include "plugin/core/bootstrap.h"
#include "plugin/core/lua/convert.h"
#include "support/fake_controller.h"
#include "support/fake_devices.h"
#include "support/manual_clock.h"

namespace extension_test {
namespace {

namespace api = plugin::extension::api;
namespace lua = plugin::core::lua;
using nlohmann::json;

TEST_F(ExtensionApi, PermissionsUnlockOnlyOnExactText) {
  struct Case {
    const char* permissions;
    bool system;
    bool net;
  };
  const Case cases[] = {
      {"[]", false, false},
      {R"(["system:info"])", true, false},
      {R"(["network:tcp"])", false, true},
      {R"(["network"])", false, true},
      {R"(["Network", "process ", "System:info", "network:"])", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.permissions);
    auto s =
        script("p", c.permissions, {nullptr, std::make_shared<test_support::FakeHostInventory>(json{{"os", "x"}})});
    ASSERT_TRUE(s->installed);
    EXPECT_EQ(s->eval("ext.system ~= nil"), c.system);
    EXPECT_EQ(s->eval("ext.net ~= nil"), c.net);
    if (c.system) {
      EXPECT_EQ(s->eval("ext.system"), (json{{"os", "x"}}));
    }
  }
  auto s = script("p");
  for (const char* name : {"data_dir",
                           "plugin",
                           "sleep",
                           "trace",
                           "debug",
                           "info",
                           "log",
                           "warn",
                           "error",
                           "page_emit",
                           "json_encode",
                           "json_decode",
                           "notify",
                           "notify_persistent",
                           "dismiss_persistent",
                           "register_device",
                           "set_device_nickname",
                           "remove_extension_device",
                           "get_devices",
                           "get_device_info",
                           "set_output_leds_count",
                           "update_output",
                           "lock_leds",
                           "unlock_leds",
                           "set_leds",
                           "get_led_locks",
                           "list_system_state_topics",
                           "get_system_state",
                           "get_scope_screen_state",
                           "get_scope_audio_device_state",
                           "set_scope_screen_index",
                           "set_scope_screen_region",
                           "set_scope_audio_device_index",
                           "set_scope_effect",
                           "update_scope_effect_params",
                           "reset_scope_effect_params",
                           "set_scope_mode_paused",
                           "set_scope_power",
                           "set_scope_brightness",
                           "set_effect"}) {
    EXPECT_EQ(s->eval(fmt::format("ext.{} ~= nil", name)), true) << name;
  }
}

class ThrowingInventory : public api::HostInventorySource {
 public:
  json to_json() override { throw std::runtime_error("inventory failed"); }
};

TEST_F(ExtensionApi, AFailingStepLeavesNoExtTable) {
  auto s = script("p", R"(["system:info"])", {nullptr, std::make_shared<ThrowingInventory>()});
  EXPECT_FALSE(s->installed);
  EXPECT_EQ(s->eval("ext == nil"), true);
}

TEST_F(ExtensionApi, PluginRecordAndDataFolder) {
  auto s = script("p", R"(["b", "a"])");
  EXPECT_EQ(s->eval("ext.plugin"), (json{{"id", "p"},
                                         {"name", {{"raw", "Name of p"}}},
                                         {"version", "1.0.0"},
                                         {"publisher", "p"},
                                         {"permissions", {"b", "a"}},
                                         {"type", "extension"}}));
  auto dir = s->eval("ext.data_dir").get<std::string>();
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
}

TEST_F(ExtensionApi, JsonEncodeAndDecode) {
  auto s = script("p");
  struct Case {
    const char* code;
    const char* result;  // json_encode's text, or the text json_decode's value encodes to
  };
  const Case cases[] = {
      {"ext.json_encode({})", "{}"},
      {"ext.json_encode({1, 2, 3})", "[1,2,3]"},
      {"ext.json_encode({[1] = 1, [3] = 3})", "[1,null,3]"},
      {"ext.json_encode({1, 2, x = true})", R"({"1":1,"2":2,"x":true})"},
      {"ext.json_encode({[0] = 1})", "{}"},
      {"ext.json_encode({[1.5] = 1})", "{}"},
      {"ext.json_encode(nil)", "null"},
      {"ext.json_encode()", "null"},
      {"ext.json_encode({f = print})", R"({"f":null})"},
      {"ext.json_encode(2.0)", "2.0"},
      {"ext.json_encode(2)", "2"},
      {"ext.json_encode({b = 1, a = 2, c = 3})", R"({"a":2,"b":1,"c":3})"},
      {"ext.json_encode(ext.json_decode('[1,null,3]'))", "[1,null,3]"},
      {"ext.json_encode(ext.json_decode('[]'))", "{}"},
      {"ext.json_decode('null') == nil", "true"},
      {"math.type(ext.json_decode('9223372036854775808'))", R"("float")"},
      {"ext.json_decode(12)", "12"},
  };
  for (const auto& c : cases) {
    auto value = s->run("return " + std::string(c.code));
    ASSERT_TRUE(value.ok()) << c.code << ": " << value.error();
    std::string text = value->is_string() && std::string(c.code).starts_with("ext.json_encode")
                           ? value->get<std::string>()
                           : compact(*value);
    EXPECT_EQ(text, c.result) << c.code;
  }
  struct Failure {
    const char* code;
    const char* error;
  };
  const Failure failures[] = {
      {"ext.json_encode(0/0)", "non-finite float"},
      {"ext.json_encode(math.huge)", "non-finite float"},
      {"ext.json_encode({[true] = 1, x = 1})", "a string or number key was expected"},
      {"ext.json_decode('1 2')", "line 1"},
      {"ext.json_decode('')", "line 1"},
      {"ext.json_decode({})", "bad argument #1"},
  };
  for (const auto& f : failures) {
    EXPECT_NE(s->error_of(std::string("return ") + f.code).find(f.error), std::string::npos) << f.code;
  }
}

TEST_F(ExtensionApi, SleepArguments) {
  auto s = script("p");
  for (const char* ok : {"ext.sleep(0)", "ext.sleep('1')", "ext.sleep(0.9)", "ext.sleep(-0.5)"}) {
    EXPECT_TRUE(s->run(ok).ok()) << ok;
  }
  struct Failure {
    const char* code;
    const char* detail;
  };
  const Failure failures[] = {
      {"ext.sleep(-1)", "bad argument #1: error converting Lua number to u64 (out of range)"},
      {"ext.sleep({})", "(expected number or string coercible to number)"},
      {"ext.sleep()", "(expected number or string coercible to number)"},
      {"ext.sleep('x')", "(expected number or string coercible to number)"},
      {"ext.sleep(-2^62)", "(out of range)"},
      {"ext.sleep(0/0)", "(out of range)"},
      {"ext.sleep(math.huge)", "(out of range)"},
      {"ext.sleep(-math.huge)", "(out of range)"},
      {"ext.sleep(2^64)", "(out of range)"},
  };
  for (const auto& f : failures) EXPECT_NE(s->error_of(f.code).find(f.detail), std::string::npos) << f.code;

  signal->raise();
  EXPECT_NE(s->error_of("ext.sleep(100000)").find("Extension is stopping"), std::string::npos);
}

// Durations beyond what the clock counts sleep until the stop, never wrapping to a short one.
TEST_F(ExtensionApi, SleepsBeyondTheClockLastUntilTheStop) {
  for (const char* code : {"ext.sleep(2^62)", "ext.sleep(2^60)", "ext.sleep(1e13)", "ext.sleep(math.maxinteger)",
                           "ext.sleep('4611686018427387904')", "ext.sleep(2^63)"}) {
    signal = std::make_shared<plugin::extension::runtime::RunSignal>();
    auto s = script("p");
    std::string error;
    std::thread sleeper([&] { error = s->message_of(code); });
    // A moment for the sleep to begin; a stop raised before it ends the sleep the same way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal->raise();
    sleeper.join();
    EXPECT_EQ(error, "Extension is stopping") << code;
  }
}

// Changes to the device list in a burst: a few announced at once, then at the rate, and the one
// held back goes out at the flush, so the last list always reaches clients.
TEST_F(ExtensionApi, DeviceChangesOfABurstAreAnnouncedAFewTimes) {
  auto clock = std::make_shared<test_support::ManualClock>();
  api::DeviceAnnouncer announcer(devices, emitter, clock);
  auto announced = [&] { return emitter->named("devices-changed").size(); };
  announcer.flush();
  EXPECT_EQ(announced(), 0u) << "nothing changed";
  for (int i = 0; i < 100; ++i) announcer.changed();
  EXPECT_EQ(announced(), api::kDeviceAnnounceBurst);
  announcer.flush();
  announcer.flush();
  EXPECT_EQ(announced(), api::kDeviceAnnounceBurst + 1);
  clock->advance(std::chrono::seconds(1));
  for (int i = 0; i < 100; ++i) announcer.changed();
  EXPECT_EQ(announced(), api::kDeviceAnnounceBurst + 1 + api::kDeviceAnnouncesPerSecond);
}

// An extension's own events past its budget are dropped, with one log line; the budget fills
// again with time.
TEST_F(ExtensionApi, AnExtensionsOwnEventsHaveABudget) {
  auto clock = std::make_shared<test_support::ManualClock>();
  api::EventBudget budget("p", emitter, clock);
  const json large = {{"s", std::string(100'000, 'x')}};
  const size_t per_large = common::json::dump_compact(large).size() + std::string_view("notification").size();
  struct Phase {
    std::chrono::milliseconds wait;
    const json* payload;
    size_t tries;  // well past what the budget lets through
    size_t sent;
  };
  const json small = {{"s", "x"}};
  const size_t per_second = api::kEventBytesPerSecond / per_large;  // whole large events a second
  const Phase phases[] = {
      {std::chrono::milliseconds(0), &large, 10 * per_second, per_second},
      {std::chrono::milliseconds(0), &large, 10 * per_second, 0},
      {std::chrono::seconds(10), &small, 2 * api::kEventsPerSecond, api::kEventsPerSecond},
  };
  for (const auto& phase : phases) {
    clock->advance(phase.wait);
    emitter->clear();
    for (size_t i = 0; i < phase.tries; ++i) budget.emit("notification", *phase.payload);
    EXPECT_EQ(emitter->events().size(), phase.sent) << phase.wait.count();
  }
  EXPECT_EQ(
      test_support::capture_log().count_containing("[extensions] [p] Events past the extension's budget are dropped"),
      1u);
}

TEST_F(ExtensionApi, NotificationsAreSentByteForByte) {
  auto s = script("p");
  struct Case {
    const char* code;
    const char* event;
    const char* data;
  };
  const Case cases[] = {
      {"ext.notify('T', 'D')", "notification", R"({"description":"D","level":"info","title":"T","type":"oneshot"})"},
      {"ext.notify('T', 'D', nil)", "notification",
       R"({"description":"D","level":"info","title":"T","type":"oneshot"})"},
      {"ext.notify('T', 'D', 'warning')", "notification",
       R"({"description":"D","level":"warning","title":"T","type":"oneshot"})"},
      {"ext.notify(5, 'D')", "notification", R"({"description":"D","level":"info","title":"5","type":"oneshot"})"},
      {"ext.notify_persistent('i', 'T', 'D', 'error')", "notification",
       R"({"description":"D","id":"i","level":"info","title":"T","type":"persistent"})"},
      {"ext.dismiss_persistent('never')", "notification-dismiss", R"({"id":"never"})"},
  };
  for (const auto& c : cases) {
    emitter->clear();
    ASSERT_TRUE(s->run(c.code).ok()) << c.code;
    auto events = emitter->events();
    ASSERT_EQ(events.size(), 1u) << c.code;
    EXPECT_EQ(events[0].first, c.event);
    EXPECT_EQ(compact(events[0].second), c.data) << c.code;
  }
  emitter->clear();
  EXPECT_NE(s->error_of("ext.notify('T')").find("bad argument #2: error converting Lua nil to String"),
            std::string::npos);
  EXPECT_NE(s->error_of("ext.notify({}, 'D')").find("bad argument #1: error converting Lua table"), std::string::npos);
  EXPECT_TRUE(emitter->events().empty());
}

class ScopeFunctions : public ExtensionApi {
 protected:
  void SetUp() override {
    port = test_support::attach_and_restore(*devices,
                                            test_support::fake_state("COM1", {test_support::linear_output("o1", 10)}));
    auto other_state = test_support::fake_state("COM2", {test_support::linear_output("o1", 8)});
    other_state->serial_id = "S2";
    other = test_support::attach_and_restore(*devices, other_state);
    // Brightness is refused where no effect is in force.
    test_support::select_effect(*devices, {port, std::nullopt, std::nullopt}, "solid");
    test_support::select_effect(*devices, {other, std::nullopt, std::nullopt}, "solid");
    s = script("p");
  }
  std::string port;
  std::string other;
  std::unique_ptr<Script> s;
};

TEST_F(ScopeFunctions, Brightness) {
  struct Case {
    const char* value;
    int stored;  // -1: refused
    const char* error;
  };
  const Case cases[] = {
      {"150", 100, ""},
      {"255", 100, ""},
      {"50.9", 50, ""},
      {"'70'", 70, ""},
      {"256", -1, "(out of range)"},
      {"-1", -1, "(out of range)"},
      {"nil", -1, "bad argument #2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    emitter->clear();
    auto code = fmt::format("ext.set_scope_brightness({{port = 'COM1'}}, {})", c.value);
    if (c.stored < 0) {
      EXPECT_NE(s->error_of(code).find(c.error), std::string::npos);
      EXPECT_TRUE(emitter->named("devices-changed").empty());
      continue;
    }
    auto done = s->run(code);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(device(port)["brightness"]["value"], c.stored);
    EXPECT_EQ(emitter->named("devices-changed").size(), 1u);
  }
}

TEST_F(ScopeFunctions, FlagsScopesAndScreenIndex) {
  ASSERT_TRUE(s->run("ext.set_scope_power({port = 'COM1'}, 0)").ok());
  EXPECT_EQ(device(port)["power"]["selected_is_off"], true) << "0 is true in Lua";
  ASSERT_TRUE(s->run("ext.set_scope_power({port = 'COM1'})").ok());
  EXPECT_EQ(device(port)["power"]["selected_is_off"], false);

  EXPECT_NE(s->error_of("ext.set_scope_power({port = 'COM1', segment_id = 's'}, true)")
                .find("segment_id requires output_id in extension scope"),
            std::string::npos);
  EXPECT_NE(s->error_of("ext.set_scope_power({port = 'COM1', output_id = '  ', segment_id = 's'}, true)")
                .find("segment_id requires output_id in extension scope"),
            std::string::npos);
  EXPECT_NE(s->error_of("ext.set_scope_power({port = true})").find("error converting Lua boolean to String"),
            std::string::npos);

  EXPECT_NE(s->error_of("ext.set_scope_screen_index({port = 'COM1'}, -1)").find("screen_index must be >= 0"),
            std::string::npos);
  ASSERT_TRUE(s->run("ext.set_scope_screen_index({port = 'COM1', output_id = {}}, 2.9)").ok());
  EXPECT_EQ(s->eval("ext.get_scope_screen_state({port = 'COM1'}).selected_index"), 2);
  ASSERT_TRUE(s->run("ext.set_scope_screen_index({port = 'COM1'})").ok());
  EXPECT_EQ(s->eval("ext.get_scope_screen_state({port = 'COM1'}).selected_index"), nullptr);
}

TEST_F(ScopeFunctions, LinkedControlCopiesEffectsButNotBrightness) {
  devices->set_linked_control_enabled(true);
  auto done = s->run("ext.set_scope_brightness({port = 'COM1'}, 40)");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(device(other)["brightness"]["value"], 100);
  ASSERT_TRUE(s->run("ext.set_effect('COM1', nil, 'rainbow')").ok());
  EXPECT_EQ(device(other)["mode"]["selected_effect_id"], "rainbow");
  devices->set_linked_control_enabled(false);
  ASSERT_TRUE(s->run("ext.set_effect('COM2', nil, 'rainbow')").ok());
  ASSERT_TRUE(s->run("ext.set_effect('COM1', nil, 'solid')").ok());
  EXPECT_EQ(device(port)["mode"]["selected_effect_id"], "solid");
  EXPECT_EQ(device(other)["mode"]["selected_effect_id"], "rainbow");
  EXPECT_NE(s->error_of("ext.set_effect('COM1', 'solid')").find("bad argument #3"), std::string::npos);
}

TEST_F(ScopeFunctions, RefusedParamsLeaveThePreviousEffect) {
  ASSERT_TRUE(s->run("ext.set_scope_effect({port = 'COM1'}, 'solid')").ok());
  emitter->clear();
  for (const char* code : {"ext.set_scope_effect({port = 'COM1'}, 'rainbow', 'params')",
                           "ext.set_effect('COM1', nil, 'rainbow', {1, 2})"}) {
    EXPECT_NE(s->error_of(code).find("Params must be a JSON object"), std::string::npos) << code;
    EXPECT_EQ(device(port)["mode"]["selected_effect_id"], "solid") << code;
  }
  EXPECT_TRUE(emitter->named("devices-changed").empty());
}

TEST_F(ExtensionApi, MatrixReader) {
  auto s = script("p");
  struct Case {
    const char* table;
    std::optional<std::vector<int64_t>> cells;
  };
  const Case cases[] = {
      {"{width = 0, height = 1, map = {}}", std::nullopt},
      {"{width = 1, height = 1}", std::nullopt},
      {"{width = 1, height = 1, map = 'x'}", std::nullopt},
      {"{width = 2, height = 2, map = {0, 1, -5, 'x'}}", std::vector<int64_t>{0, 1, -1, -1}},
      {"{width = 1, height = 1, map = {3.7}}", std::vector<int64_t>{3}},
      {"{width = 3, height = 1, map = {7}}", std::vector<int64_t>{7, -1, -1}},
      {"{width = 1024, height = 1024, map = {}}", std::vector<int64_t>(1024 * 1024, -1)},
      {"{width = 1025, height = 1024, map = {}}", std::nullopt},
      {"{width = 4294967296, height = 4294967296, map = {}}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<manager::MatrixMap> read;
    auto done = lua::protected_call(s->L(), 0, [&](lua_State* L) -> int {
      luaL_dostring(L, (std::string("return ") + c.table).c_str());
      read = api::matrix_map_from_lua(L, -1);
      return 0;
    });
    ASSERT_TRUE(done) << c.table;
    ASSERT_EQ(read.has_value(), c.cells.has_value()) << c.table;
    if (read) {
      EXPECT_EQ(read->map, *c.cells) << c.table;
    }
  }
}

TEST_F(ExtensionApi, RegisterDeviceDefaultsAndTypeNames) {
  auto s = script("x");
  EXPECT_EQ(s->eval("ext.register_device({controller_port = 'x'})"), "x");
  auto record = device("x");
  EXPECT_EQ(record["device_type"], "Light");
  EXPECT_EQ(record["manufacturer"], "");
  EXPECT_EQ(record["active_controller_id"], "extension.x");
  EXPECT_EQ(record["outputs"], json::array());
  EXPECT_EQ(telemetry->named("device_connected").size(), 1u);

  emitter->clear();
  EXPECT_EQ(s->eval("ext.register_device({controller_port = 'x', model = 'other'})"), "x");
  EXPECT_EQ(device("x")["model"], "");
  EXPECT_EQ(emitter->named("devices-changed").size(), 1u);

  emitter->clear();
  EXPECT_NE(s->error_of("ext.register_device({})").find("controller_port"), std::string::npos);
  EXPECT_NE(s->error_of("ext.register_device('x')").find("bad argument #1"), std::string::npos);
  EXPECT_TRUE(emitter->events().empty());

  struct Type {
    const char* name;
    manager::DeviceType type;
  };
  const Type types[] = {
      {"LED_Strip", manager::DeviceType::LedStrip}, {"ledstrip", manager::DeviceType::LedStrip},
      {"memory", manager::DeviceType::Dram},        {" gpu", manager::DeviceType::Light},
      {"Mouse_Mat", manager::DeviceType::MouseMat}, {"headset_stand", manager::DeviceType::HeadsetStand},
      {"UNKNOWN", manager::DeviceType::Unknown},    {"light", manager::DeviceType::Light},
      {"toaster", manager::DeviceType::Light}};
  for (const auto& t : types) EXPECT_EQ(api::parse_device_type(t.name), t.type) << t.name;
}

TEST_F(ExtensionApi, RegisteredOutputsAndTheirLedCounts) {
  auto s = script("x");
  ASSERT_TRUE(s->run(R"(ext.register_device({controller_port = 'x', outputs = {
      {id = 'a', leds_count = 0, min_total_leds = 10, max_total_leds = 20, output_type = 'MATRIX'},
      {id = 'b', leds_count = 0, min_total_leds = 7},
      {id = 'c', leds_count = 100000, output_type = 'preset', max_total_leds = -5, allowed_total_leds = {30, -1, 60}},
      'skipped',
      {leds_count = 3, matrix = {width = 3, height = 1, map = {0, 1, 2}}, image_url = '   '},
    }}))")
                  .ok());
  auto outputs = device("x")["outputs"];
  ASSERT_EQ(outputs.size(), 4u);
  EXPECT_EQ(outputs[0]["leds_count"], 15);
  EXPECT_EQ(outputs[0]["output_type"], "Matrix");
  EXPECT_EQ(outputs[1]["leds_count"], 7) << "no maximum: the minimum, not half the unbounded range";
  EXPECT_EQ(outputs[2]["leds_count"], 65536);
  EXPECT_EQ(outputs[2]["output_type"], "Linear");
  EXPECT_EQ(outputs[2]["capabilities"]["max_total_leds"], 0);
  EXPECT_EQ(outputs[2]["capabilities"]["allowed_total_leds"], json::array({30, 60}));
  EXPECT_EQ(outputs[3]["id"], "default");

  ASSERT_TRUE(s->run("ext.set_output_leds_count('x', 'b', 70000)").ok());
  EXPECT_EQ(device("x")["outputs"][1]["leds_count"], 65536);
  ASSERT_TRUE(s->run("ext.update_output('x', 'default', {leds_count = 30})").ok());
  EXPECT_EQ(device("x")["outputs"][3]["matrix"]["map"], json::array({0, 1, 2})) << "matrix kept";
  ASSERT_TRUE(
      s->run("ext.update_output('x', 'default', {leds_count = 2, matrix = {width = 1, height = 2, map = {1, 0}}})")
          .ok());
  EXPECT_EQ(device("x")["outputs"][3]["matrix"]["map"], json::array({1, 0})) << "matrix replaced";
  EXPECT_NE(s->error_of("ext.update_output('x', 'nope', {leds_count = 1})").find("Output 'nope' not found"),
            std::string::npos);
  EXPECT_NE(s->error_of("ext.set_output_leds_count('nobody', 'a', 1)").find("Device not found"), std::string::npos);
}

// Two identical devices an extension registers without serial numbers, told apart by the
// controller port each was registered under.
class IdenticalRegisteredDevices : public ExtensionApi {
 protected:
  static std::string register_fan(const std::string& port) {
    return fmt::format(
        "ext.register_device({{controller_port = '{}', manufacturer = 'Acme', model = 'Fan', "
        "outputs = {{{{id = 'o', leds_count = 4}}}}}})",
        port);
  }
  // The device folder stays; the manager is new, as after a restart of Core.
  void restart() {
    manager::DeviceManagerOptions options(tmp.path() / "config");
    options.catalog = catalog;
    options.telemetry = telemetry;
    devices = std::make_shared<manager::DeviceManager>(std::move(options));
  }
  // The id, name and effect a client sees.
  json seen(const std::string& port) {
    auto record = device(port);
    return json::array({record["id"], record.value("nickname", json()), record["mode"]["selected_effect_id"]});
  }
};

const std::string kFanKey = "Acme-Fan-unknown";

TEST_F(IdenticalRegisteredDevices, EachKeepsItsOwnNameAndEffect) {
  auto s = script("x");
  ASSERT_TRUE(s->run(register_fan("twin:1")).ok());
  ASSERT_TRUE(s->run(register_fan("twin:2")).ok());
  ASSERT_TRUE(s->run("ext.set_device_nickname('twin:1', 'Front') ext.set_effect('twin:1', nil, 'solid')").ok());
  ASSERT_TRUE(s->run("ext.set_device_nickname('twin:2', 'Rear') ext.set_effect('twin:2', nil, 'rainbow')").ok());
  const json front = json::array({kFanKey, "Front", "solid"});
  const json rear = json::array({kFanKey + "_at_twin_2", "Rear", "rainbow"});
  EXPECT_EQ(seen("twin:1"), front);
  EXPECT_EQ(seen("twin:2"), rear);
  // Clients are told the same ids.
  auto changed = emitter->named("devices-changed");
  ASSERT_FALSE(changed.empty());
  std::set<std::string> ids;
  for (const auto& record : changed.back().second) ids.insert(record["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{kFanKey, kFanKey + "_at_twin_2"}));

  // Core starts again and the extension registers them the other way round.
  s.reset();
  restart();
  s = script("x");
  ASSERT_TRUE(s->run(register_fan("twin:2")).ok());
  ASSERT_TRUE(s->run(register_fan("twin:1")).ok());
  EXPECT_EQ(seen("twin:1"), front);
  EXPECT_EQ(seen("twin:2"), rear);

  // Each one removed and registered again while the other stays.
  for (const std::string port : {"twin:1", "twin:2"}) {
    ASSERT_TRUE(s->run("ext.remove_extension_device('" + port + "')").ok());
    ASSERT_TRUE(s->run(register_fan(port)).ok());
    EXPECT_EQ(seen("twin:1"), front) << port;
    EXPECT_EQ(seen("twin:2"), rear) << port;
  }
}

TEST_F(IdenticalRegisteredDevices, AFileTheyUsedToShareIsKeptByOneOfThem) {
  // Written when both had the one id: both saved into it, twin:2 last.
  manager::PersistedDeviceConfig shared;
  shared.device.nickname = "Rear";
  shared.device.identity_aliases = {{kFanKey, "Acme", "Fan", ""}};
  shared.device.device_path_history = {"twin:2"};
  shared.device.last_seen_device_path = "twin:2";
  manager::PersistedOutputEffectsConfig output;
  output.id = "o";
  output.selected = "rainbow";
  shared.effects.outputs = {output};
  ASSERT_TRUE(manager::store::write_device_config_file(tmp.path() / "config", kFanKey, shared));
  restart();

  // Registered alone, twin:1 cannot know that twin:2 follows: it takes the file, as a device that
  // moved would; twin:2 starts afresh under its own id.
  auto s = script("x");
  ASSERT_TRUE(s->run(register_fan("twin:1")).ok());
  ASSERT_TRUE(s->run(register_fan("twin:2")).ok());
  EXPECT_EQ(seen("twin:1"), json::array({kFanKey, "Rear", "rainbow"}));
  EXPECT_EQ(seen("twin:2"), json::array({kFanKey + "_at_twin_2", nullptr, nullptr}));

  // From then on each keeps its own, whichever comes first.
  ASSERT_TRUE(s->run("ext.set_device_nickname('twin:2', 'Front') ext.set_effect('twin:2', nil, 'solid')").ok());
  s.reset();
  restart();
  s = script("x");
  ASSERT_TRUE(s->run(register_fan("twin:2")).ok());
  ASSERT_TRUE(s->run(register_fan("twin:1")).ok());
  EXPECT_EQ(seen("twin:1"), json::array({kFanKey, "Rear", "rainbow"}));
  EXPECT_EQ(seen("twin:2"), json::array({kFanKey + "_at_twin_2", "Front", "solid"}));
}

TEST_F(ExtensionApi, TheExtensionDeviceDropsFramesWithoutAWaitingThread) {
  api::ExtensionDeviceInfo info;
  info.controller_port = "p";
  api::ExtensionOutput output;
  output.id = "o";
  output.leds_count = 2;
  info.outputs.push_back(output);
  api::ExtensionDevice device(info, frames.first);
  EXPECT_TRUE(device.update({{"o", {1, 2, 3, 4, 5, 6}}}));
  auto nothing = frames.second.receive_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(std::holds_alternative<::common::Timeout>(nothing)) << "a frame was kept for a later receive";
  EXPECT_EQ(device.controller_name(), device.controller_id());
  EXPECT_EQ(device.plugin_id(), "");
}

TEST_F(ExtensionApi, TwoExtensionsShareLedsOnlyByOwner) {
  auto a = script("a");
  auto b = script("b");
  emitter->clear();
  EXPECT_EQ(a->eval("{ext.lock_leds('P', 'o', {3, 4})}"), json::array({2, 0}));
  EXPECT_EQ(emitter->named("led-locks-changed").size(), 1u);
  EXPECT_EQ(a->eval("{ext.lock_leds('P', 'o', {3, 4})}"), json::array({2, 0}));
  EXPECT_EQ(emitter->named("led-locks-changed").size(), 2u);
  EXPECT_EQ(b->eval("{ext.lock_leds('P', 'o', {4})}"), json::array({0, 1}));
  EXPECT_EQ(emitter->named("led-locks-changed").size(), 2u);
  EXPECT_EQ(b->eval("{ext.lock_leds('P', 'o', {-1, 'x', 7})}"), json::array({1, 0}));

  ASSERT_TRUE(a->run("ext.set_leds('P', 'o', {{3, 300, -4, 'x'}, 'skip', {4, 0, 255, 0}})").ok());
  ASSERT_TRUE(b->run("ext.set_leds('P', 'o', {{4, 9, 9, 9}})").ok());
  ASSERT_TRUE(b->run("ext.unlock_leds('P', 'o', {3, 4})").ok());
  auto locks = a->eval("ext.get_led_locks('P', nil)");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["locked_led_count"], 3);
  EXPECT_EQ(locks[0]["locked_leds"][0],
            (json{{"led_index", 3}, {"owner", "a"}, {"color", {{"r", 255}, {"g", 0}, {"b", 0}}}}));
  EXPECT_EQ(locks[0]["locked_leds"][1]["color"], (json{{"r", 0}, {"g", 255}, {"b", 0}}));
  EXPECT_EQ(locks[0]["locked_leds"][2]["owner"], "b");

  // Flat form: triple k colours LED k; the trailing 9 is ignored.
  ASSERT_TRUE(a->run("ext.set_leds('P', 'o', {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 255, 9})").ok());
  EXPECT_EQ(a->eval("ext.get_led_locks()[1].locked_leds[1].color"), (json{{"r", 1}, {"g", 2}, {"b", 3}}));
  EXPECT_EQ(a->eval("ext.get_led_locks()[1].locked_leds[2].color"), (json{{"r", 0}, {"g", 0}, {"b", 255}}));
}

TEST_F(ExtensionApi, SystemStateFunctions) {
  auto state = std::make_shared<test_support::FakeSystemState>();
  state->set("process", {{"supported", true}, {"apps", json::array({"a"})}});
  auto s = script("s", R"(["system:process"])", {state, nullptr});
  EXPECT_EQ(s->eval("ext.list_system_state_topics()"),
            json::array({{{"id", "process"}, {"permission", "system:process"}, {"supported", true}}}));
  EXPECT_EQ(s->eval("ext.get_system_state('process')"), (json{{"supported", true}, {"apps", {"a"}}}));
  struct Failure {
    const char* code;
    const char* error;
  };
  const Failure failures[] = {
      {"ext.get_system_state('media')", "unknown system state topic 'media'"},
      {"ext.get_system_state('window_focus')",
       "missing permission 'system:window-focus' for system state topic 'window_focus'"},
      {"ext.get_system_state()", "bad argument #1"},
  };
  for (const auto& f : failures) EXPECT_NE(s->error_of(f.code).find(f.error), std::string::npos) << f.code;

  auto focus = script("f", R"(["system:window-focus"])", {state, nullptr});
  EXPECT_EQ(focus->eval("ext.list_system_state_topics()"),
            json::array({{{"id", "window_focus"}, {"permission", "system:window-focus"}, {"supported", true}}}));
  EXPECT_NE(focus->error_of("ext.get_system_state('window_focus')")
                .find("failed to serialize system state topic 'window_focus'"),
            std::string::npos);
  EXPECT_EQ(script("none")->eval("ext.list_system_state_topics()"), json::object());
}

TEST_F(ExtensionApi, ControllerDisplayNamesOfExtensionDevices) {
  add_extension("x", "return {}");
  load_registry();
  struct Case {
    const char* controller_id;
    bool named;
  };
  const Case cases[] = {{"extension.x", true},
                        {"extension.x.lamp", true},
                        {"extension.xy", false},
                        {"extension.", false},
                        {"controller.x", false}};
  for (const auto& c : cases) {
    auto name = plugin::core::registry::controller_display_name(c.controller_id);
    ASSERT_EQ(name.has_value(), c.named) << c.controller_id;
    if (name) {
      EXPECT_EQ(name->raw, "Name of x");
    }
  }
}

}  // namespace
}  // namespace extension_test
