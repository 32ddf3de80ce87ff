// The scope changes that steer the runner: effect selection with its usage record, pause,
// sources, power of all devices, and the manager's side of an edit preview.

#include "manager/runner/ops.h"

#include <gtest/gtest.h>

#include "manager/layout/tree.h"
#include "manager_runner_fixture.h"
#include "telemetry/events.h"

namespace manager::runner {
namespace {

using namespace std::chrono_literals;
using runner_test::output;

class OpsTest : public runner_test::RunnerManagerTest {
 protected:
  OpsTest() {
    one = attach("COM1", {output("main", 60)});
    two = attach("COM2", {output("a", 10), output("b", 10)});
  }
  std::vector<nlohmann::json> usage_records() {
    std::lock_guard lock(telemetry->mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [name, properties] : telemetry->events) {
      if (name == "effect_usage_duration") out.push_back(properties);
    }
    return out;
  }
  std::shared_ptr<runner_test::ControllerLog> one;
  std::shared_ptr<runner_test::ControllerLog> two;
};

TEST_F(OpsTest, SwitchingTheEffectRecordsHowLongTheOldOneRan) {
  const auto started = std::chrono::steady_clock::now() - 90700ms;
  with_state("COM1",
             [&](DeviceScopeState& s) { ASSERT_TRUE(config::set_selected_effect(s.mode, "red", started, *catalog)); });
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "blue", emitter));
  auto records = usage_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0],
            (nlohmann::json{{"device_id_hash", telemetry::events::sha256_hex("Acme-Strip-COM1").substr(0, 16)},
                            {"effect_id", "red"},
                            {"duration_secs", 90},
                            {"scope", "output"},
                            {"end_reason", "switch"}}));
}

TEST_F(OpsTest, ReselectingTheInheritedEffectKeepsItsTimeBaseAndRecordsNothing) {
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "red", emitter));
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2", "a"), "red", emitter));
  with_state("COM2", [&](DeviceScopeState& s) {
    EXPECT_EQ(s.find_output("a")->mode.selected, "red");
    EXPECT_EQ(s.find_output("a")->mode.selected_at, s.mode.selected_at);
  });
  EXPECT_TRUE(usage_records().empty());
  // Clearing the output's own selection: it follows the device's same effect, same time base.
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2", "a"), std::nullopt, emitter));
  EXPECT_TRUE(usage_records().empty());
  // Clearing the device's: nothing runs any more, the device's effect is recorded.
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), std::nullopt, emitter));
  ASSERT_EQ(usage_records().size(), 1u);
  EXPECT_EQ(usage_records()[0]["scope"], "device");
}

TEST_F(OpsTest, SelectingSwitchesTheTargetOnAndClearsWhatIsBelow) {
  ASSERT_TRUE(set_scope_power(*manager, at("COM2", "a"), true, emitter));
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2", "a"), "blue", emitter));
  ASSERT_TRUE(set_scope_mode_paused(*manager, at("COM2", "a"), true, emitter));
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "red", emitter));
  with_state("COM2", [&](DeviceScopeState& s) {
    const auto* a = s.find_output("a");
    EXPECT_FALSE(a->power.off);
    EXPECT_FALSE(a->mode.selected.has_value());
    EXPECT_FALSE(a->mode.paused);
    EXPECT_TRUE(a->mode.params.contains("blue")) << "parameters survive";
  });
}

TEST_F(OpsTest, RefusedChangesLeaveEverythingAsItWas) {
  struct Case {
    common::Status result;
    std::string error;
  };
  const std::vector<Case> cases = {
      {set_scope_effect(*manager, at("COM2"), "nope", emitter), "Effect 'nope' not found"},
      {set_scope_effect(*manager, at("COM9"), "red", emitter), "Device not found"},
      {set_scope_power(*manager, at("COM2", std::nullopt, "s"), true, emitter),
       "Invalid scope: segment_id requires output_id"},
      {set_scope_screen_index(*manager, at("COM2", "zz"), 1, emitter), "Output 'zz' not found"},
      {set_scope_mode_paused(*manager, at("COM2"), true, emitter), "No active effect in this scope hierarchy"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error(), c.error);
  }
  EXPECT_EQ(runner_of("COM2"), nullptr);
}

TEST_F(OpsTest, PauseIsStoredWhereTheEffectIsChosenAndNeverWithPauseModeOff) {
  ASSERT_TRUE(set_scope_effect(*manager, at("COM2"), "red", emitter));
  ASSERT_TRUE(set_scope_mode_paused(*manager, at("COM2", "b"), true, emitter));
  with_state("COM2", [&](DeviceScopeState& s) { EXPECT_TRUE(s.mode.paused); });
  manager->set_pause_mode_enabled(false);
  ASSERT_TRUE(set_scope_mode_paused(*manager, at("COM2", "b"), true, emitter));
  with_state("COM2", [&](DeviceScopeState& s) { EXPECT_FALSE(s.mode.paused); });
  catalog->remove("red");
  auto refused = set_scope_mode_paused(*manager, at("COM2"), true, emitter);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No active effect in this scope hierarchy");
}

TEST_F(OpsTest, SourceIndexesAreStoredAsGivenAndClearedWithoutOne) {
  ASSERT_TRUE(set_scope_screen_index(*manager, at("COM2", "a"), 2, emitter));
  ASSERT_TRUE(set_scope_audio_device_index(*manager, at("COM2", "a"), 7, emitter));
  with_state("COM2", [&](DeviceScopeState& s) {
    EXPECT_EQ(s.find_output("a")->screen_index, 2u);
    EXPECT_EQ(s.find_output("a")->audio_device_index, 7u);
  });
  ASSERT_TRUE(set_scope_screen_index(*manager, at("COM2", "a"), std::nullopt, emitter));
  with_state("COM2", [&](DeviceScopeState& s) { EXPECT_FALSE(s.find_output("a")->screen_index.has_value()); });
}

TEST_F(OpsTest, AllDevicesPowerSavesEachAndEmitsOnce) {
  ASSERT_TRUE(set_scope_power(*manager, at("COM2"), true, emitter));
  emitter->take();
  auto ports = manager::set_all_devices_power(*manager, true, emitter);
  EXPECT_EQ(ports, (std::vector<std::string>{"COM1", "COM2"}));
  EXPECT_TRUE(saved("COM1"));
  EXPECT_TRUE(saved("COM2"));
  int changed = 0;
  for (const auto& [name, payload] : emitter->take()) changed += name == "devices-changed" ? 1 : 0;
  EXPECT_EQ(changed, 1);
  EXPECT_NE(runner_of("COM1"), nullptr) << "a switched-off device is rendered dark";
}

TEST_F(OpsTest, AllDevicesPowerWithoutDevicesDoesNothing) {
  manager.reset();
  manager = make_manager(1s);
  EXPECT_TRUE(manager::set_all_devices_power(*manager, false, emitter).empty());
  EXPECT_TRUE(emitter->take().empty());
}

TEST_F(OpsTest, PreviewRangeFollowsTheOutputsLimits) {
  struct Case {
    std::optional<std::vector<uint64_t>> allowed;
    uint64_t max;
    uint64_t range;
  };
  const std::vector<Case> cases = {
      {std::vector<uint64_t>{60, 120, 144}, 300, 144},
      {std::nullopt, UINT64_MAX, 60},
      {std::nullopt, 100000, 65536},
      {std::vector<uint64_t>{}, 90, 90},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string port = "P" + std::to_string(n++);
    auto out = output("o", 60);
    out.capabilities.allowed_total_leds = c.allowed;
    out.capabilities.max_total_leds = c.max;
    auto log = attach(port, {out});
    ASSERT_TRUE(begin_led_edit_preview(*manager, port, "o", "s"));
    {
      std::lock_guard lock(log->mutex);
      EXPECT_EQ(log->led_counts.back().second, c.range) << port;
    }
    // A runner left painting a range of 65536 LEDs sixty times a second would slow all that follows.
    ASSERT_TRUE(end_led_edit_preview(*manager, port, "o", "s"));
  }
  auto fixed = attach("FIXED", {output("o", 10, false)});
  auto refused = begin_led_edit_preview(*manager, "FIXED", "o", "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Output 'o' is not editable");
}

TEST_F(OpsTest, PreviewSessionsAreRefreshedReplacedAndRestored) {
  auto counts = [&] {
    std::lock_guard lock(one->mutex);
    return one->led_counts;
  };
  ASSERT_TRUE(begin_led_edit_preview(*manager, "COM1", "main", "s1"));
  ASSERT_NE(runner_of("COM1"), nullptr) << "the first empty frame starts the runner";
  ASSERT_TRUE(begin_led_edit_preview(*manager, "COM1", "main", "s1"));
  EXPECT_EQ(counts().size(), 1u) << "the same session only refreshes";
  ASSERT_TRUE(begin_led_edit_preview(*manager, "COM1", "main", "s2"));
  EXPECT_EQ(counts(), (std::vector<std::pair<std::string, uint64_t>>{{"main", 300}, {"main", 60}, {"main", 300}}));
  ASSERT_TRUE(update_led_edit_preview(*manager, "COM1", "main", "s2", 0, {Color{1, 2, 3}}));
  EXPECT_EQ(update_led_edit_preview(*manager, "COM1", "main", "s1", 0, {}).error(),
            "LED edit preview session id mismatch");
  ASSERT_TRUE(end_led_edit_preview(*manager, "COM1", "main", "s2"));
  EXPECT_EQ(runner_of("COM1"), nullptr);
  EXPECT_EQ(counts().back(), (std::pair<std::string, uint64_t>{"main", 60}));
  std::lock_guard lock(one->mutex);
  EXPECT_EQ(one->frames.back(), (resource::controller::Frame{{"main", std::vector<uint8_t>(180, 0)}}))
      << "nothing else renders the device: the restored LEDs are written dark";
}

TEST_F(OpsTest, EndingAPreviewUnderARunningEffectOnlyRestoresTheCount) {
  ASSERT_TRUE(set_scope_effect(*manager, at("COM1"), "red", emitter));
  ASSERT_TRUE(begin_led_edit_preview(*manager, "COM1", "main", "s1"));
  ASSERT_TRUE(end_led_edit_preview(*manager, "COM1", "main", "s1"));
  EXPECT_NE(runner_of("COM1"), nullptr);
  std::lock_guard lock(one->mutex);
  EXPECT_EQ(one->led_counts.back(), (std::pair<std::string, uint64_t>{"main", 60}));
}

}  // namespace
}  // namespace manager::runner
