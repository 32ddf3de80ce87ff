#include "shortcut/runtime.h"

#include <gtest/gtest.h>

namespace shortcut {
namespace {

using api::dto::ShortcutAction;
using api::dto::ShortcutBindingDto;

TEST(ShortcutRuntimeTest, StartsWithFiveUnboundActions) {
  auto runtime = ShortcutRuntime::create();
  EXPECT_EQ(runtime->current_bindings(), api::dto::default_shortcut_bindings());
}

TEST(ShortcutRuntimeTest, StoredBindingsAreAlwaysNormalised) {
  auto runtime = ShortcutRuntime::create();
  runtime->set_bindings({{ShortcutAction::ToggleAllLights, std::string(" Ctrl+A ")},
                         {ShortcutAction::TurnAllLightsOn, std::string("   ")},
                         {ShortcutAction::ToggleAllLights, std::string("Ctrl+B")}});
  auto stored = runtime->current_bindings();
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[0], (ShortcutBindingDto{ShortcutAction::TurnAllLightsOn, std::nullopt}));
  EXPECT_EQ(stored[2], (ShortcutBindingDto{ShortcutAction::ToggleAllLights, std::string("Ctrl+B")}));

  auto updated = runtime->apply_update({{ShortcutAction::DecreaseAllBrightness, std::string("Alt+Down ")}});
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->at(4), (ShortcutBindingDto{ShortcutAction::DecreaseAllBrightness, std::string("Alt+Down")}));
  EXPECT_EQ(runtime->current_bindings(), *updated);
  EXPECT_FALSE(updated->at(2).accelerator) << "an update replaces the whole list";
}

}  // namespace
}  // namespace shortcut
