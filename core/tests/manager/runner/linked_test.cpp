// Linked control: a scope's state copied to the device level of every device, brightness copies,
// and new devices taking over a known device's state.

#include "manager/linked.h"

#include <gtest/gtest.h>

#include "manager/layout/tree.h"
#include "manager/operations/scope.h"
#include "manager/runner/ops.h"
#include "manager_runner_fixture.h"

namespace manager::linked {
namespace {

using runner_test::output;

class LinkedTest : public runner_test::RunnerManagerTest {
 protected:
  LinkedTest() {
    attach("A", {output("1", 10), output("2", 10)});
    attach("B", {output("x", 10)});
    attach("C", {output("y", 10), output("z", 10)});
  }
  // The device scope as addressed: a one-output device is its output.
  ScopeSettings device_level(const std::string& port) {
    ScopeSettings copy;
    with_state(port, [&](DeviceScopeState& s) {
      copy = *layout::find_scope(s, layout::resolve_scope(s, ScopeTarget::device()));
    });
    return copy;
  }
};

TEST_F(LinkedTest, ScopeStateIsCopiedToEveryDeviceLevelAndSaved) {
  ASSERT_TRUE(runner::set_scope_power(*manager, at("B"), true, emitter));
  ASSERT_TRUE(runner::set_scope_effect(*manager, at("A", "1"), "blue", emitter));
  ASSERT_TRUE(operations::update_scope_effect_params(*manager, at("A", "1"), {{"hue", 40}}));
  ASSERT_TRUE(runner::set_scope_screen_index(*manager, at("A", "1"), 3, emitter));
  sync_scope_to_linked_devices(*manager, at("A", "1"), emitter);
  for (const std::string port : {"A", "B", "C"}) {
    const auto level = device_level(port);
    EXPECT_EQ(level.mode.selected, "blue") << port;
    EXPECT_EQ(level.mode.params.at("blue").at("hue"), 40) << port;
    EXPECT_EQ(level.screen_index, 3u) << port;
    EXPECT_FALSE(level.power.off) << port << " is switched on";
    EXPECT_TRUE(saved(port)) << port;
  }
}

TEST_F(LinkedTest, OnlyParametersTheEffectDeclaresAreCopied) {
  ASSERT_TRUE(runner::set_scope_effect(*manager, at("A"), "blue", emitter));
  catalog->add("blue", {{"speed", 1}});  // "hue" no longer declared
  LinkedScopeState state{"blue", nlohmann::json{{"speed", 5}, {"hue", 9}}, false, 0, {}, 0};
  apply_scope_state(*manager, state, {"B"}, emitter);
  const auto params = device_level("B").mode.params.at("blue");
  EXPECT_EQ(params.at("speed"), 5);
  EXPECT_FALSE(params.contains("hue"));
}

TEST_F(LinkedTest, SourceWithoutAnEffectCopiesNothing) {
  sync_scope_to_linked_devices(*manager, at("A", "1"), emitter);
  sync_scope_to_linked_devices(*manager, at("Q"), emitter);
  for (const std::string port : {"A", "B", "C"}) {
    EXPECT_FALSE(device_level(port).mode.selected.has_value()) << port;
    EXPECT_FALSE(saved(port)) << port;
  }
}

TEST_F(LinkedTest, SegmentIdWithoutOutputIdCopiesNothing) {
  // The device record shows an effect, but the scope's sources cannot be read.
  ASSERT_TRUE(runner::set_scope_effect(*manager, at("A"), "blue", emitter));
  const Scope source = at("A", std::nullopt, "1");
  EXPECT_FALSE(capture_scope_state(*manager, source));
  sync_scope_to_linked_devices(*manager, source, emitter);
  for (const std::string port : {"B", "C"}) {
    EXPECT_FALSE(device_level(port).mode.selected.has_value()) << port;
    EXPECT_FALSE(saved(port)) << port;
  }
  EXPECT_FALSE(saved("A"));
}

TEST_F(LinkedTest, EffectUnknownToATargetIsLoggedAndThatTargetNotSaved) {
  LinkedScopeState state{"gone", std::nullopt, false, 0, {}, 0};
  apply_scope_state(*manager, state, {"B"}, emitter);
  EXPECT_EQ(manager_test::capture_log().count("[linked] Failed to sync effect"), 1u);
  EXPECT_FALSE(saved("B"));
}

TEST_F(LinkedTest, BrightnessOfAScopeGoesToEveryDeviceLevel) {
  ASSERT_TRUE(runner::set_scope_effect(*manager, at("A", "2"), "red", emitter));
  ASSERT_TRUE(operations::set_scope_brightness(*manager, at("A", "2"), 35));
  sync_brightness_to_linked_devices(*manager, at("A", "2"));
  for (const std::string port : {"A", "C"}) {
    EXPECT_EQ(device_level(port).brightness, 35) << port;
    EXPECT_TRUE(saved(port)) << port;
  }
  // B is addressed as its one output, which follows the device: refused, logged, not saved.
  EXPECT_EQ(device_level("B").brightness, 100);
  EXPECT_FALSE(saved("B"));
  EXPECT_EQ(manager_test::capture_log().count("[linked] Failed to sync brightness"), 1u);
}

TEST_F(LinkedTest, NewDeviceTakesTheFirstKnownDevicesStateButNotItsBrightness) {
  ASSERT_TRUE(runner::set_scope_effect(*manager, at("B"), "red", emitter));
  ASSERT_TRUE(operations::set_scope_brightness(*manager, at("B"), 20));
  attach("D", {output("d", 5)});
  sync_new_device(*manager, {"D"}, emitter);
  const auto level = device_level("D");
  EXPECT_EQ(level.mode.selected, "red");
  EXPECT_EQ(level.brightness, 100);
  EXPECT_TRUE(saved("D"));
  EXPECT_FALSE(device_level("C").mode.selected.has_value()) << "only the new devices are written";
}

}  // namespace
}  // namespace manager::linked
