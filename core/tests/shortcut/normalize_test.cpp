#include "shortcut/normalize.h"

#include <gtest/gtest.h>

namespace shortcut {
namespace {

using api::dto::ShortcutAction;
using api::dto::ShortcutBindingDto;
using Bindings = std::vector<ShortcutBindingDto>;

std::optional<std::string> accelerator_of(const Bindings& bindings, ShortcutAction action) {
  return bindings.at(static_cast<size_t>(action)).accelerator;
}

TEST(NormalizeBindings, AlwaysFiveInEnumOrder) {
  for (const Bindings& input :
       {Bindings{}, Bindings{{ShortcutAction::DecreaseAllBrightness, "F1"}},
        Bindings{{ShortcutAction::ToggleAllLights, "A"}, {ShortcutAction::TurnAllLightsOn, "B"}}}) {
    auto out = normalize_bindings(input);
    ASSERT_EQ(out.size(), 5u);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].action, api::dto::kShortcutActions[i]);
  }
  EXPECT_EQ(normalize_bindings({}), api::dto::default_shortcut_bindings());
}

TEST(NormalizeBindings, LastBindingOfAnActionWinsAndBlanksMeanNone) {
  struct Case {
    Bindings input;
    std::optional<std::string> toggle;
  };
  const std::vector<Case> cases = {
      {{{ShortcutAction::ToggleAllLights, "A"}, {ShortcutAction::ToggleAllLights, "B"}}, "B"},
      {{{ShortcutAction::ToggleAllLights, "A"}, {ShortcutAction::ToggleAllLights, std::nullopt}}, std::nullopt},
      {{{ShortcutAction::ToggleAllLights, "  Ctrl+Shift+L\t"}}, "Ctrl+Shift+L"},
      {{{ShortcutAction::ToggleAllLights, "   "}}, std::nullopt},
      // Unicode white space (no-break space, ideographic space) is trimmed too; inner spaces stay.
      {{{ShortcutAction::ToggleAllLights,
         "\xC2\xA0"
         "Alt + K\xE3\x80\x80"}},
       "Alt + K"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accelerator_of(normalize_bindings(c.input), ShortcutAction::ToggleAllLights), c.toggle);
}

TEST(NormalizeBindings, DuplicateAcceleratorsAcrossActionsAreKept) {
  auto out = normalize_bindings({{ShortcutAction::TurnAllLightsOn, "F1"}, {ShortcutAction::TurnAllLightsOff, "F1"}});
  EXPECT_EQ(accelerator_of(out, ShortcutAction::TurnAllLightsOn), "F1");
  EXPECT_EQ(accelerator_of(out, ShortcutAction::TurnAllLightsOff), "F1");
}

}  // namespace
}  // namespace shortcut
