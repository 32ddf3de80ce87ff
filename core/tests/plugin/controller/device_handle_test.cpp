// The `device` object as controller scripts use it, over a recording serial port and over fake
// HID interfaces.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>

#include "plugin/controller/controller_fixture.h"
#include "plugin/core/lua/lua_test_util.h"
#include "support/capture_log.h"
#include "support/fake_hid.h"

namespace {

using plugin::controller::runtime::LuaController;
using resource::controller::ControllerOutput;
using test_support::SerialController;

// Runs `code` inside on_tick of a plugin with one output; the status of that update.
struct Snippet {
  explicit Snippet(std::string_view code)
      : plugin(fmt::format("device:add_output('main', 2)\nreturn {{ on_tick = function(dt)\n{}\nend }}\n", code)) {}
  common::Status run() { return plugin.controller->update({}); }
  SerialController plugin;
};

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(DevicePacket, LuaValuesBecomeBytes) {
  struct Case {
    const char* code;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"device:write({1, 2, nil, 4})", bytes({1, 2})},
      {"device:write({300, -5, 2.6, '7'})", bytes({0xFF, 0x00, 0x02, 0x07})},
      {"device:write(2.5)", bytes({3})},
      {"device:write(-2.5)", bytes({0})},
      {"device:write(0/0)", bytes({0})},
      {"device:write(300)", bytes({255})},
      {"device:write('abcdef', 3)", bytes({'a', 'b', 'c'})},
      {"device:write('ab', 5)", bytes({'a', 'b'})},
      {"device:write('abcdef', 2.0)", bytes({'a', 'b', 'c', 'd', 'e', 'f'})},
      {"device:write({1, 2, 3}, 5)", bytes({1, 2, 3})},
      {"device:write({1, 2, 3}, 2)", bytes({1, 2})},
      {"device:write({1, {}, 3})", bytes({1})},
      {"device:write({1, 2^70, 3})", bytes({1})},
      {"device:write(setmetatable({}, {__index = function(_, i) return i * 10 end}), 3)", bytes({10, 20, 30})},
      {"device:write(nil)", {}},
      {"device:write()", {}},
      {"device:write('a\\0b')", bytes({'a', 0, 'b'})},
  };
  for (const auto& c : cases) {
    Snippet snippet(c.code);
    auto status = snippet.run();
    ASSERT_TRUE(status.ok()) << c.code << ": " << status.error();
    EXPECT_EQ(snippet.plugin.written(), c.expected) << c.code;
  }
}

TEST(DevicePacket, UnsupportedTypesRaiseAndSendNothing) {
  Snippet snippet("device:write(true)");
  auto status = snippet.run();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("Unsupported packet type: Boolean(true)"), std::string::npos) << status.error();
  EXPECT_TRUE(snippet.plugin.written().empty());

  Snippet function("device:write(print)");
  ASSERT_FALSE(function.run().ok());
}

TEST(DeviceRead, SizesThatAreNotNonNegativeIntegersReadNothing) {
  for (const char* size : {"0", "64.0", "-1", "'64'", "nil"}) {
    Snippet snippet(fmt::format("device:set_description('[' .. device:read({}, 50) .. ']')", size));
    {
      std::lock_guard lock(snippet.plugin.log->mutex);
      snippet.plugin.log->replies.push_back(bytes({9}));
    }
    ASSERT_TRUE(snippet.run().ok()) << size;
    EXPECT_EQ(snippet.plugin.controller->description(), "[]") << size;
    std::lock_guard lock(snippet.plugin.log->mutex);
    EXPECT_TRUE(snippet.plugin.log->read_timeouts.empty()) << size << ": the transport was touched";
    EXPECT_TRUE(snippet.plugin.log->timeouts_set.empty()) << size;
  }
}

TEST(DeviceRead, TimeOutIsSetOnceAndStaysForLaterReads) {
  Snippet snippet(
      "local a = device:read(64, 50)\n"
      "local b = device:read(4)\n"
      "local c = device:read(4, 0)\n"
      "device:set_description(#a .. ',' .. b:byte(1) .. ',' .. #c)");
  {
    std::lock_guard lock(snippet.plugin.log->mutex);
    snippet.plugin.log->replies.push_back(bytes({1, 2, 3}));
    snippet.plugin.log->replies.push_back(bytes({7, 0, 0, 0, 0, 0}));
  }
  auto status = snippet.run();
  ASSERT_TRUE(status.ok()) << status.error();
  // The second reply is cut to the 4 bytes asked; the third read times out: the empty string.
  EXPECT_EQ(snippet.plugin.controller->description(), "3,7,0");
  std::lock_guard lock(snippet.plugin.log->mutex);
  EXPECT_EQ(snippet.plugin.log->timeouts_set, (std::vector<int64_t>{50}));
  EXPECT_EQ(snippet.plugin.log->read_timeouts, (std::vector<int64_t>{50, 50, 50}));
}

TEST(DeviceSerial, FeatureReportsAndInterfacesAreHidOnly) {
  struct Case {
    const char* code;
    const char* error;  // empty: none
  };
  const Case cases[] = {
      {"device:hid_send_feature_report({1, 2})", "hid_send_feature_report is only supported for HID devices"},
      {"device:hid_get_feature_report(8)", "hid_get_feature_report is only supported for HID devices"},
      {"assert(device:hid_get_feature_report(0) == '')", ""},
      {"assert(next(device:hid_interfaces()) == nil)", ""},
      {"device:clear_input()", ""},
  };
  for (const auto& c : cases) {
    Snippet snippet(c.code);
    auto status = snippet.run();
    if (*c.error == '\0') {
      EXPECT_TRUE(status.ok()) << c.code << ": " << status.error();
    } else {
      ASSERT_FALSE(status.ok()) << c.code;
      EXPECT_NE(status.error().find(c.error), std::string::npos) << status.error();
    }
  }
}

TEST(DeviceSerial, ClearInputDiscardsPendingInput) {
  Snippet snippet("device:clear_input()\ndevice:set_description('[' .. device:read(8) .. ']')");
  {
    std::lock_guard lock(snippet.plugin.log->mutex);
    snippet.plugin.log->replies.push_back(bytes({5, 6}));
  }
  ASSERT_TRUE(snippet.run().ok());
  EXPECT_EQ(snippet.plugin.controller->description(), "[]");
}

ControllerOutput linear(std::string id, uint64_t count) {
  ControllerOutput output;
  output.id = id;
  output.name = std::move(id);
  output.output_type = manager::SegmentType::Linear;
  output.leds_count = count;
  output.capabilities = {false, count, count, std::vector<uint64_t>{count}};
  return output;
}

std::vector<ControllerOutput> outputs_after(std::string_view script) {
  SerialController plugin(fmt::format("{}\nreturn {{}}\n", script));
  if (!plugin.controller) return {};
  return plugin.controller->outputs();
}

TEST(DeviceOutputs, ShortFormDeclaresAFixedLinearOutputAndReplacesInPlace) {
  EXPECT_EQ(outputs_after("device:add_output('main', 60)"), (std::vector{linear("main", 60)}));
  EXPECT_EQ(outputs_after("device:add_output('main', 60)\ndevice:add_output('b', 1)\ndevice:add_output('main', 30)"),
            (std::vector{linear("main", 30), linear("b", 1)}));
  EXPECT_EQ(outputs_after("device:add_output('main', 30)\ndevice:add_output({id = 'main', size = 60})"),
            (std::vector{linear("main", 60)}));
  // A count that is not an integer counts as 0; other first arguments add nothing.
  EXPECT_EQ(outputs_after("device:add_output('main', 60.0)\ndevice:add_output(42)\ndevice:add_output()"),
            (std::vector{linear("main", 0)}));
}

TEST(DeviceOutputs, TableFormWithCapabilities) {
  auto outputs = outputs_after(
      "device:add_output({id = 'x', name = 'Strip', default_effect = 'rainbow',\n"
      "  capabilities = {editable = 1, min_total_leds = 10, max_total_leds = 100}})");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].name, "Strip");
  EXPECT_EQ(outputs[0].leds_count, 55u);
  EXPECT_EQ(outputs[0].capabilities, (manager::OutputCapabilities{true, 10, 100, std::nullopt}));
  EXPECT_EQ(outputs[0].default_effect, "rainbow");
  EXPECT_EQ(outputs[0].output_type, manager::SegmentType::Linear);

  outputs = outputs_after(
      "device:add_output({id = 7, type = 'SINGLE', size = -3, default_effect = 5,\n"
      "  capabilities = {allowed_total_leds = {4, 'x', -2, 8, nil, 9}}})");
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].id, "7");
  EXPECT_EQ(outputs[0].name, "7");
  EXPECT_EQ(outputs[0].output_type, manager::SegmentType::Single);
  EXPECT_EQ(outputs[0].leds_count, 0u);
  EXPECT_EQ(outputs[0].capabilities.allowed_total_leds, (std::vector<uint64_t>{4, 0, 8}));
  EXPECT_FALSE(outputs[0].default_effect);
}

TEST(DeviceOutputs, MatrixCellsOutsideTheStripHoldNoLed) {
  auto outputs = outputs_after(
      "device:add_output({id = 'm', type = 'matrix', size = 4,\n"
      "  matrix = {width = 3, height = 2, map = {0, 1, 4, 'x', 3}}})\n"
      "device:add_output({id = 'n', type = 'linear', size = 4, matrix = {width = 1, height = 1, map = {0}}})\n"
      "device:add_output({id = 'o', type = 'matrix', size = 4, matrix = {width = -1, height = 1, map = {0}}})");
  ASSERT_EQ(outputs.size(), 3u);
  ASSERT_TRUE(outputs[0].matrix);
  EXPECT_EQ(*outputs[0].matrix, (manager::MatrixMap{3, 2, {0, 1, -1, -1, 3, -1}}));
  EXPECT_EQ(outputs[0].output_type, manager::SegmentType::Matrix);
  EXPECT_FALSE(outputs[1].matrix) << "read only for matrix outputs";
  EXPECT_FALSE(outputs[2].matrix);
}

TEST(DeviceOutputs, LedCountsAreCappedAndMatricesBounded) {
  auto outputs = outputs_after(
      "device:add_output({id = 'a', size = 1e300})\n"
      "device:add_output({id = 'b', size = math.maxinteger})\n"
      "device:add_output('c', 1 << 40)\n"
      "device:add_output({id = 'd', capabilities = {editable = true, min_total_leds = 0, max_total_leds = 1/0,\n"
      "  allowed_total_leds = {1e20}}})\n"
      "device:add_output({id = 'e', type = 'matrix', size = 10, matrix = {width = 300, height = 300, map = {}}})\n"
      "device:add_output({id = 'f', type = 'matrix', size = 10,\n"
      "  matrix = {width = math.maxinteger, height = 3, map = {}}})\n"
      "device:add_output({id = 'g', size = 0/0})");
  ASSERT_EQ(outputs.size(), 7u);
  EXPECT_EQ(outputs[0].leds_count, 65536u);
  EXPECT_EQ(outputs[1].leds_count, 65536u);
  EXPECT_EQ(outputs[2].leds_count, 65536u);
  EXPECT_EQ(outputs[2].capabilities.allowed_total_leds, (std::vector<uint64_t>{65536}));
  EXPECT_EQ(outputs[3].capabilities.max_total_leds, 65536u);
  EXPECT_EQ(outputs[3].leds_count, 32768u);
  EXPECT_EQ(outputs[3].capabilities.allowed_total_leds, (std::vector<uint64_t>{65536}));
  EXPECT_FALSE(outputs[4].matrix) << "90,000 cells";
  EXPECT_FALSE(outputs[5].matrix) << "overflowing cell count";
  EXPECT_EQ(outputs[6].leds_count, 0u);
}

TEST(DeviceOutputs, TableWithoutTextIdRaises) {
  Snippet snippet("device:add_output({name = 'x'})");
  auto status = snippet.run();
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("error converting Lua nil"), std::string::npos) << status.error();
  EXPECT_EQ(snippet.plugin.controller->outputs().size(), 1u);
}

TEST(DeviceOutputs, CountsOfUnknownIdsAreZeroAndColoursEmpty) {
  Snippet snippet(
      "assert(device:output_led_count('main') == 2)\n"
      "assert(device:output_led_count('nope') == 0)\n"
      "assert(next(device:get_colors('nope')) == nil)\n"
      "assert(device:get_rgb_bytes('nope') == '')");
  auto status = snippet.run();
  EXPECT_TRUE(status.ok()) << status.error();
}

TEST(DeviceIdentity, DeviceTypesByName) {
  struct Case {
    const char* name;
    std::optional<manager::DeviceType> type;  // none: refused
  };
  const Case cases[] = {
      {"LED-Strip", manager::DeviceType::LedStrip},
      {"ledstrip", manager::DeviceType::LedStrip},
      {"Headset-Stand", manager::DeviceType::HeadsetStand},
      {"memory", manager::DeviceType::Dram},
      {"MOUSE_MAT", manager::DeviceType::MouseMat},
      {"Unknown", std::nullopt},
      {"led strip", std::nullopt},
      {" gpu", std::nullopt},
  };
  for (const auto& c : cases) {
    Snippet snippet(fmt::format("device:set_device_type('{}')", c.name));
    auto status = snippet.run();
    if (c.type) {
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error();
      EXPECT_EQ(snippet.plugin.controller->device_type(), *c.type) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_NE(status.error().find(std::string("Unknown device type: ") + c.name), std::string::npos)
          << status.error();
      EXPECT_EQ(snippet.plugin.controller->device_type(), manager::DeviceType::Light) << c.name;
    }
  }
}

TEST(DeviceIdentity, SettersReachTheControllerAndImageUrlsAreTrimmed) {
  SerialController plugin(
      "device:set_manufacturer('Acme')\ndevice:set_model('Glow 2')\ndevice:set_serial_id(42)\n"
      "device:set_image_url('  https://img.example/a.png \\n')\n"
      "device:add_output('main', 1)\nreturn {}\n");
  ASSERT_TRUE(plugin.controller);
  EXPECT_EQ(plugin.controller->manufacturer(), "Acme");
  EXPECT_EQ(plugin.controller->model(), "Glow 2");
  EXPECT_EQ(plugin.controller->serial_id(), "42");
  EXPECT_EQ(plugin.controller->image_url(), "https://img.example/a.png");

  for (const char* cleared : {"'   '", "nil", ""}) {
    Snippet snippet(fmt::format("device:set_image_url('x')\ndevice:set_image_url({})", cleared));
    ASSERT_TRUE(snippet.run().ok()) << cleared;
    EXPECT_FALSE(snippet.plugin.controller->image_url()) << cleared;
  }
  Snippet missing("device:set_model()");
  EXPECT_FALSE(missing.run().ok()) << "a missing text argument is an argument error";
}

// A script cannot put a finalizer of its own in place of the handle's: the collector would run it
// where no stop reaches, as the state closes.
TEST(DeviceIdentity, TheHandlesFinalizerStaysTheHosts) {
  auto plugin = std::make_shared<std::unique_ptr<SerialController>>(
      std::make_unique<SerialController>("device:add_output('main', 2)\npcall(function() getmetatable(device).__gc = "
                                         "function() while true do end end end)\n"
                                         "return {}\n"));
  ASSERT_TRUE((*plugin)->controller);
  EXPECT_TRUE(test_support::ends_within_hang_guard([plugin] { plugin->reset(); })) << "the state did not close";
}

TEST(DeviceIdentity, LogAndErrorWriteRecordsWithThePluginAndPort) {
  auto& log = test_support::capture_log();
  Snippet snippet("device:log('hello')\ndevice:error('broken')");
  log.take_entries();
  ASSERT_TRUE(snippet.run().ok());
  auto entries = log.take_entries();
  auto find = [&](std::string_view message) -> const test_support::CaptureLog::Entry* {
    for (const auto& e : entries) {
      if (e.message == message) return &e;
    }
    return nullptr;
  };
  const auto* info = find("[plugins] device log");
  const auto* error = find("[plugins] device error");
  ASSERT_TRUE(info && error);
  EXPECT_EQ(info->level, logger::Level::Info);
  EXPECT_EQ(error->level, logger::Level::Error);
  EXPECT_EQ(info->fields.at("msg"), "hello");
  EXPECT_EQ(error->fields.at("plugin"), "test.serial");
  EXPECT_EQ(error->fields.at("port"), "/dev/ttyTEST0");
  EXPECT_EQ(info->target, "core_lib::plugin::controller::runtime");
  // The script's texts count against the plugin's share of the log.
  EXPECT_EQ(info->plugin, "test.serial");
  EXPECT_EQ(error->plugin, "test.serial");
}

}  // namespace
