#include "model/settings.h"

#include <gtest/gtest.h>

namespace api::dto {
namespace {

using common::json::dump_compact;
using common::json::from_value;

TEST(ShortcutConfigForClients, KeysSortedAndNoNullAccelerator) {
  ShortcutConfigDto config{
      {{ShortcutAction::ToggleAllLights, "Ctrl+L"}, {ShortcutAction::TurnAllLightsOn, std::nullopt}}};
  EXPECT_EQ(dump_compact(to_json(config)),
            R"({"bindings":[{"accelerator":"Ctrl+L","action":"toggle_all_lights"},{"action":"turn_all_lights_on"}]})");
}

TEST(ShortcutConfigFromParams, AcceptsEnumObjectFormAndArrayForm) {
  auto config = from_value<ShortcutConfigDto>(nlohmann::json::parse(
      R"({"bindings":[{"action":{"toggle_all_lights":null},"accelerator":null},["decrease_all_brightness","F2"]]})"));
  ASSERT_TRUE(config.ok()) << config.error();
  ASSERT_EQ(config->bindings.size(), 2u);
  EXPECT_EQ(config->bindings[0].action, ShortcutAction::ToggleAllLights);
  EXPECT_FALSE(config->bindings[0].accelerator.has_value());
  EXPECT_EQ(config->bindings[1].accelerator, "F2");
  EXPECT_TRUE(from_value<ShortcutConfigDto>(nlohmann::json::object())->bindings.empty());
}

TEST(ShortcutConfigFromParams, RefusalsHaveNoPosition) {
  struct Case {
    const char* params;
    const char* error;
  };
  for (auto c : {Case{R"({"bindings":[{"action":3}]})", "invalid type: integer `3`, expected enum ShortcutAction"},
                 Case{R"({"bindings":[{}]})", "missing field `action`"},
                 Case{R"({"bindings":[[]]})", "invalid length 0, expected struct ShortcutBindingDto with 2 elements"},
                 Case{R"({"bindings":{}})", "invalid type: map, expected a sequence"}}) {
    auto config = from_value<ShortcutConfigDto>(nlohmann::json::parse(c.params));
    ASSERT_FALSE(config.ok()) << c.params;
    EXPECT_EQ(config.error(), c.error);
  }
}

TEST(CoreConfigRecord, ShortcutsAbsentMeansDefaultsButEmptyObjectMeansNone) {
  auto absent = common::json::from_text<CoreConfigDto>(
      R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":1,"method":"x"}})");
  ASSERT_TRUE(absent.ok());
  EXPECT_EQ(absent->shortcuts.bindings, default_shortcut_bindings());
  auto empty = common::json::from_text<CoreConfigDto>(
      R"({"schemaVersion":2,"screenCapture":{"maxPixels":1,"fps":1,"method":"x"},"shortcuts":{}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->shortcuts.bindings.empty());
}

}  // namespace
}  // namespace api::dto
