#include "shortcut/hotkeys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_hotkeys.h"

namespace shortcut {
namespace {

using api::dto::ShortcutAction;

using test_support::hotkey_name;
using FakeFacility = test_support::FakeHotkeys;

struct Fixture {
  Fixture() {
    auto owned = std::make_unique<FakeFacility>();
    fake = owned.get();
    registrar = HotkeyRegistrar{std::move(owned), {}, map};
  }

  std::vector<std::pair<std::string, ShortcutAction>> registered() const {
    std::vector<std::pair<std::string, ShortcutAction>> out;
    for (const auto& [hotkey, action] : registrar.registered) out.emplace_back(hotkey_name(hotkey), action);
    return out;
  }
  std::optional<ShortcutAction> mapped(const std::string& accelerator) const {
    return map->find(parse_accelerator(accelerator)->id());
  }

  std::shared_ptr<HotkeyActionMap> map = std::make_shared<HotkeyActionMap>();
  FakeFacility* fake = nullptr;
  HotkeyRegistrar registrar;
};

Bindings bind(std::vector<std::pair<ShortcutAction, std::string>> pairs) {
  Bindings out;
  for (auto& [action, accelerator] : pairs) out.push_back({action, accelerator});
  return out;
}

constexpr uint8_t kCtrl = kControl;

TEST(ApplyBindingsTest, RegistersInActionOrderAndFillsTheMap) {
  Fixture f;
  ASSERT_TRUE(apply_bindings(f.registrar, bind({{ShortcutAction::DecreaseAllBrightness, "Ctrl+Down"},
                                                {ShortcutAction::TurnAllLightsOn, "Ctrl+A"},
                                                {ShortcutAction::ToggleAllLights, "  "},
                                                {ShortcutAction::TurnAllLightsOn, " Ctrl+B "}})));
  EXPECT_EQ(f.fake->log,
            (std::vector<std::string>{fmt::format("+{}/KeyB", kCtrl), fmt::format("+{}/ArrowDown", kCtrl)}));
  EXPECT_EQ(f.registered(), (std::vector<std::pair<std::string, ShortcutAction>>{
                                {fmt::format("{}/KeyB", kCtrl), ShortcutAction::TurnAllLightsOn},
                                {fmt::format("{}/ArrowDown", kCtrl), ShortcutAction::DecreaseAllBrightness}}));
  EXPECT_EQ(f.mapped("control+b"), ShortcutAction::TurnAllLightsOn);
  EXPECT_EQ(f.mapped("Ctrl+Down"), ShortcutAction::DecreaseAllBrightness);
  EXPECT_FALSE(f.mapped("Ctrl+A")) << "the earlier binding of the action does not count";

  // The next set replaces this one: the old keys go first, in order.
  f.fake->log.clear();
  ASSERT_TRUE(apply_bindings(f.registrar, bind({{ShortcutAction::ToggleAllLights, "Alt+T"}})));
  EXPECT_EQ(f.fake->log, (std::vector<std::string>{fmt::format("-{}/KeyB", kCtrl), fmt::format("-{}/ArrowDown", kCtrl),
                                                   fmt::format("+{}/KeyT", kAlt)}));
  EXPECT_FALSE(f.mapped("Ctrl+B"));
  EXPECT_EQ(f.mapped("Alt+T"), ShortcutAction::ToggleAllLights);
}

TEST(ApplyBindingsTest, RefusedBindingsChangeNothing) {
  struct Case {
    Bindings bindings;
    std::string message;
  };
  const std::vector<Case> cases = {
      {bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+Shift+L"}, {ShortcutAction::ToggleAllLights, "shift+ctrl+l"}}),
       "Shortcut 'shift+ctrl+l' conflicts with 'turn_all_lights_on'"},
      {bind({{ShortcutAction::TurnAllLightsOff, "Ctrl+L+Shift"}}),
       "Invalid shortcut for 'turn_all_lights_off': accelerator 'Ctrl+L+Shift' must name its modifiers first and then "
       "exactly one key"},
      {bind({{ShortcutAction::ToggleAllLights, "Ctrl+"}}),
       "Invalid shortcut for 'toggle_all_lights': empty part in accelerator 'Ctrl+'"},
      {bind({{ShortcutAction::IncreaseAllBrightness, "Ctrl++A"}}),
       "Invalid shortcut for 'increase_all_brightness': empty part in accelerator 'Ctrl++A'"},
      {bind({{ShortcutAction::DecreaseAllBrightness, "Ctrl+LL"}}),
       "Invalid shortcut for 'decrease_all_brightness': unsupported key 'LL'"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(apply_bindings(f.registrar, bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+A"}})));
    f.fake->log.clear();
    auto applied = apply_bindings(f.registrar, c.bindings);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), c.message);
    EXPECT_TRUE(f.fake->log.empty()) << c.message;
    EXPECT_EQ(f.registered().size(), 1u);
    EXPECT_EQ(f.mapped("Ctrl+A"), ShortcutAction::TurnAllLightsOn);
  }
}

TEST(ApplyBindingsTest, AFailedRegistrationRestoresThePreviousKeys) {
  Fixture f;
  ASSERT_TRUE(apply_bindings(f.registrar, bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+A"}})));
  f.fake->refuse = {fmt::format("{}/KeyC", kCtrl)};
  f.fake->log.clear();
  auto applied = apply_bindings(
      f.registrar, bind({{ShortcutAction::TurnAllLightsOff, "Ctrl+B"}, {ShortcutAction::ToggleAllLights, "Ctrl+C"}}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), fmt::format("Failed to register global shortcuts: {}/KeyC is taken", kCtrl));
  EXPECT_EQ(f.fake->log, (std::vector<std::string>{fmt::format("-{}/KeyA", kCtrl), fmt::format("+{}/KeyB", kCtrl),
                                                   fmt::format("+{}/KeyC", kCtrl),  // refused
                                                   fmt::format("-{}/KeyB", kCtrl), fmt::format("-{}/KeyC", kCtrl),
                                                   fmt::format("+{}/KeyA", kCtrl)}));
  EXPECT_EQ(f.fake->held, (std::set<std::string>{fmt::format("{}/KeyA", kCtrl)}));
  EXPECT_EQ(f.mapped("Ctrl+A"), ShortcutAction::TurnAllLightsOn);
  EXPECT_FALSE(f.mapped("Ctrl+B"));
  EXPECT_EQ(f.registered().size(), 1u);
}

TEST(ApplyBindingsTest, AFailedRestoreSaysSoAndLeavesTheMapEmpty) {
  Fixture f;
  ASSERT_TRUE(apply_bindings(f.registrar, bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+A"}})));
  f.fake->refuse = {fmt::format("{}/KeyA", kCtrl), fmt::format("{}/KeyB", kCtrl)};
  auto applied = apply_bindings(f.registrar, bind({{ShortcutAction::TurnAllLightsOff, "Ctrl+B"}}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), fmt::format("Failed to register global shortcuts: {0}/KeyB is taken; restore failed: "
                                         "Failed to restore previous global shortcuts: {0}/KeyA is taken",
                                         kCtrl));
  EXPECT_FALSE(f.mapped("Ctrl+A"));
  EXPECT_FALSE(f.mapped("Ctrl+B"));
  EXPECT_EQ(f.registered(), (std::vector<std::pair<std::string, ShortcutAction>>{
                                {fmt::format("{}/KeyA", kCtrl), ShortcutAction::TurnAllLightsOn}}))
      << "the registrar keeps the previous list";
}

TEST(ApplyBindingsTest, AFailureWithNothingBeforeLeavesNothing) {
  Fixture f;
  f.fake->refuse = {fmt::format("{}/KeyB", kCtrl)};
  auto applied = apply_bindings(
      f.registrar, bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+A"}, {ShortcutAction::TurnAllLightsOff, "Ctrl+B"}}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), fmt::format("Failed to register global shortcuts: {}/KeyB is taken", kCtrl));
  EXPECT_TRUE(f.fake->held.empty());
  EXPECT_TRUE(f.registered().empty());
  EXPECT_FALSE(f.mapped("Ctrl+A"));
}

TEST(ApplyBindingsTest, EmptyBindingsUnregisterEverything) {
  Fixture f;
  ASSERT_TRUE(apply_bindings(
      f.registrar, bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+A"}, {ShortcutAction::TurnAllLightsOff, "Ctrl+B"}})));
  ASSERT_TRUE(apply_bindings(f.registrar, api::dto::default_shortcut_bindings()));
  EXPECT_TRUE(f.fake->held.empty());
  EXPECT_TRUE(f.registered().empty());
  EXPECT_FALSE(f.mapped("Ctrl+A"));
  EXPECT_FALSE(f.mapped("Ctrl+B"));
}

TEST(ApplyBindingsTest, AFailedUnregistrationKeepsTheRegisteredList) {
  Fixture f;
  ASSERT_TRUE(apply_bindings(f.registrar, bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+A"}})));
  f.fake->refuse_release = true;
  auto applied = apply_bindings(f.registrar, bind({{ShortcutAction::TurnAllLightsOn, "Ctrl+Z"}}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "Failed to unregister existing global shortcuts: server gone");
  EXPECT_EQ(f.registered().size(), 1u);
  EXPECT_EQ(f.mapped("Ctrl+A"), ShortcutAction::TurnAllLightsOn);
}

}  // namespace
}  // namespace shortcut
