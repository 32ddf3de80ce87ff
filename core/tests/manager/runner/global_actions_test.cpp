// Global actions: all lights on, off and toggled, and brightness stepped over every device.

#include "manager/global_actions.h"

#include <gtest/gtest.h>

#include "manager/runner/ops.h"
#include "manager_runner_fixture.h"

namespace manager::global_actions {
namespace {

using api::dto::ShortcutAction;
using runner_test::output;

class GlobalActionsTest : public runner_test::RunnerManagerTest {
 protected:
  int devices_changed() {
    int n = 0;
    for (const auto& [name, payload] : emitter->take()) n += name == "devices-changed" ? 1 : 0;
    return n;
  }
  bool off(const std::string& port) {
    bool result = false;
    with_state(port, [&](DeviceScopeState& s) { result = device_wholly_off(s); });
    return result;
  }
};

TEST_F(GlobalActionsTest, ToggleWithoutDevicesDoesNothing) {
  ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::ToggleAllLights, emitter));
  EXPECT_EQ(devices_changed(), 0);
}

TEST_F(GlobalActionsTest, ToggleSwitchesEverythingOffUnlessEverythingIsOff) {
  attach("A", {output("1", 4), output("2", 4)});
  attach("B", {output("x", 4)});
  ASSERT_TRUE(runner::set_scope_power(*manager, at("A", "1"), true, emitter));
  emitter->take();
  ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::ToggleAllLights, emitter));
  EXPECT_TRUE(off("A"));
  EXPECT_TRUE(off("B"));
  EXPECT_EQ(devices_changed(), 1);
  ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::ToggleAllLights, emitter));
  EXPECT_FALSE(off("A"));
  EXPECT_FALSE(off("B"));
  EXPECT_TRUE(saved("A"));
  EXPECT_TRUE(saved("B"));
}

TEST_F(GlobalActionsTest, DeviceWithoutOutputsDoesNotKeepTheToggleFromSwitchingOn) {
  attach("A", {output("1", 4)});
  attach("E", {});
  for (bool expected_off : {true, false, true}) {
    ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::ToggleAllLights, emitter));
    EXPECT_EQ(off("A"), expected_off);
  }
}

TEST_F(GlobalActionsTest, WhollyOffReadsTheLeaves) {
  DeviceScopeState bare;
  EXPECT_TRUE(device_wholly_off(bare)) << "no outputs: nothing is lit, whatever the device's own flag";
  bare.power.off = true;
  EXPECT_TRUE(device_wholly_off(bare));
  DeviceScopeState tree;
  tree.power.off = true;
  tree.outputs.resize(1);
  tree.outputs[0].leds_count = 6;
  EXPECT_FALSE(device_wholly_off(tree)) << "an output is on";
  tree.outputs[0].capabilities.editable = true;
  tree.outputs[0].segments.resize(3);
  for (auto& segment : tree.outputs[0].segments) {
    segment.leds_count = 2;
    segment.power.off = true;
  }
  EXPECT_TRUE(device_wholly_off(tree)) << "a segmented output is off when its segments are";
}

TEST_F(GlobalActionsTest, TurningAllOnSavesAndEmitsOnceAlsoWhenNothingChanged) {
  attach("A", {output("1", 4)});
  attach("B", {output("x", 4)});
  ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::TurnAllLightsOn, emitter));
  EXPECT_EQ(devices_changed(), 1);
  EXPECT_TRUE(saved("A"));
  EXPECT_TRUE(saved("B"));
}

TEST_F(GlobalActionsTest, BrightnessStepsAreClampedAndOnlyOwnModesMove) {
  struct Case {
    uint8_t before;
    int8_t step;
    uint8_t after;
  };
  const std::vector<Case> cases = {{98, 5, 100}, {3, -5, 0}, {200, 5, 100}, {200, -5, 100}, {50, -5, 45}};
  for (const auto& c : cases) {
    DeviceScopeState tree;
    tree.brightness = c.before;
    EXPECT_TRUE(step_device_brightness(tree, c.step, *catalog));
    EXPECT_EQ(tree.brightness, c.after) << int(c.before) << " " << int(c.step);
  }
  DeviceScopeState tree;
  tree.outputs.resize(2);
  tree.outputs[0].brightness = 60;
  tree.outputs[0].mode.selected = "gone";  // its plugin was disabled: not stepped
  tree.outputs[1].brightness = 60;
  tree.outputs[1].segments.resize(1);
  tree.outputs[1].segments[0].brightness = 60;
  tree.outputs[1].segments[0].mode.selected = "red";  // stepped although its output follows
  ASSERT_TRUE(step_device_brightness(tree, 5, *catalog));
  EXPECT_EQ(tree.brightness, 100);
  EXPECT_EQ(tree.outputs[0].brightness, 60);
  EXPECT_EQ(tree.outputs[1].brightness, 60);
  EXPECT_EQ(tree.outputs[1].segments[0].brightness, 65);
}

TEST_F(GlobalActionsTest, BrightnessStepAtTheLimitSavesAndEmitsNothing) {
  attach("A", {output("1", 4)});
  ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::IncreaseAllBrightness, emitter));
  EXPECT_EQ(devices_changed(), 0);
  EXPECT_FALSE(saved("A"));
  ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::DecreaseAllBrightness, emitter));
  EXPECT_EQ(devices_changed(), 1);
  EXPECT_TRUE(saved("A"));
  with_state("A", [&](DeviceScopeState& s) { EXPECT_EQ(s.brightness, 95); });
}

TEST_F(GlobalActionsTest, ActionWithABorrowedEmitterStartsRunnersWithTheWatchedOne) {
  attach("A", {output("1", 4)});
  manager_test::RecordingEmitter local;
  ASSERT_TRUE(execute_global_action(*manager, ShortcutAction::TurnAllLightsOff, local));
  EXPECT_EQ(local.take().size(), 1u) << "devices-changed through the caller's emitter";
  ASSERT_NE(runner_of("A"), nullptr);
  EXPECT_TRUE(runner_test::eventually([&] {
    for (const auto& [name, payload] : emitter->take()) {
      if (name == "device-led-update") return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace manager::global_actions
