// Scope operations and the device records, through a device manager holding fake devices.

#include "manager/operations/scope.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "manager/layout/tree.h"
#include "manager/operations/records.h"
#include "manager_fixture.h"

namespace manager {
namespace {

using manager_test::ManagerTest;
using test_support::fake_state;
using test_support::linear_output;

SegmentDefinition linear(std::string id, uint64_t leds) {
  return SegmentDefinition{std::move(id), "Segment", SegmentType::Linear, leds, std::nullopt, std::nullopt, {}};
}

Scope at(std::string port, std::optional<std::string> output = std::nullopt,
         std::optional<std::string> segment = std::nullopt) {
  return Scope{std::move(port), std::move(output), std::move(segment)};
}

// COM1: one output "main" of 60 LEDs. COM2: output "a" (60, editable) and "b" (10, fixed).
class OperationsTest : public ManagerTest {
 protected:
  OperationsTest() {
    one = fake_state("COM1", {linear_output("main", 60)});
    two = fake_state("COM2", {linear_output("a", 60), linear_output("b", 10, false)});
    two->serial_id = "S2";
    test_support::attach_fake(*manager, one);
    test_support::attach_fake(*manager, two);
  }

  // Runs `fn` on the port's settings tree under its locks.
  void with_state(const std::string& port, const std::function<void(DeviceScopeState&)>& fn) {
    auto devices = manager->lock_devices();
    auto& device = devices->find(port)->second;
    std::lock_guard lock(device.settings->mutex);
    fn(device.settings->state);
  }
  ScopeSettings copy_of(const Scope& scope) {
    ScopeSettings copy;
    with_state(scope.port, [&](DeviceScopeState& state) {
      copy = **layout::find_scope_mut(state, *ScopeTarget::from_ids(scope.output_id, scope.segment_id));
    });
    return copy;
  }
  void select_at_device_level(const std::string& port, const std::string& effect, Instant at = Instant{}) {
    with_state(port, [&](DeviceScopeState& state) {
      ASSERT_TRUE(config::set_selected_effect(state.mode, effect, at, *catalog));
    });
  }

  std::shared_ptr<test_support::FakeControllerState> one;
  std::shared_ptr<test_support::FakeControllerState> two;
};

TEST_F(OperationsTest, ScopeShapeAndParamsTypeAreCheckedBeforeTheDevice) {
  const Scope bad = at("nowhere", std::nullopt, "s");
  const std::string text = "Invalid scope: segment_id requires output_id";
  EXPECT_EQ(operations::set_scope_brightness(*manager, bad, 5).error(), text);
  EXPECT_EQ(operations::flip_scope_layout(*manager, bad, operations::FlipAxis::Vertical).error(), text);
  EXPECT_EQ(operations::update_scope_effect_params(*manager, bad, nlohmann::json::object()).error(), text);
  EXPECT_EQ(operations::reset_scope_effect_params(*manager, bad).error(), text);
  EXPECT_EQ(operations::set_scope_screen_region(*manager, bad, {}).error(), text);
  EXPECT_EQ(operations::get_scope_screen_state(*manager, bad).error(), text);
  EXPECT_EQ(operations::get_scope_audio_device_index(*manager, bad).error(), text);
  EXPECT_EQ(operations::update_scope_effect_params(*manager, at("nowhere"), nlohmann::json::array()).error(),
            "Params must be a JSON object");
  EXPECT_EQ(operations::update_scope_effect_params(*manager, at("nowhere"), "x").error(),
            "Params must be a JSON object");
  EXPECT_EQ(operations::set_scope_brightness(*manager, at("nowhere"), 5).error(), "Device not found");
  EXPECT_EQ(operations::set_device_nickname(*manager, "nowhere", std::string(65, 'x')).error(),
            "Nickname must be at most 64 characters");
}

TEST_F(OperationsTest, FollowingScopeRefusesBrightnessUntilItsParamsDetachIt) {
  const Instant selected = Instant{} + std::chrono::seconds(42);
  select_at_device_level("COM1", "rainbow", selected);
  // A one-output device is addressed as its output, which follows the device level.
  EXPECT_EQ(operations::set_scope_brightness(*manager, at("COM1"), 50).error(),
            "Brightness is following parent mode at this scope");

  ASSERT_TRUE(operations::update_scope_effect_params(*manager, at("COM1"), {{"speed", 3}}));
  auto output = copy_of(at("COM1", "main"));
  EXPECT_EQ(output.mode.selected, "rainbow");
  EXPECT_EQ(output.mode.selected_at, selected);  // same effect time as the parent's
  EXPECT_EQ(output.mode.params.at("rainbow").at("speed"), 3);

  ASSERT_TRUE(operations::set_scope_brightness(*manager, at("COM1"), 150));
  EXPECT_EQ(copy_of(at("COM1", "main")).brightness, 150);  // stored unchanged
  EXPECT_EQ(copy_of(at("COM1")).brightness, 100);          // the device level is not addressed
}

TEST_F(OperationsTest, RefusedParamsLeaveAFollowingScopeFollowing) {
  select_at_device_level("COM2", "rainbow");
  const auto before = copy_of(at("COM2", "a"));
  auto refused = operations::update_scope_effect_params(*manager, at("COM2", "a"), {{"bogus", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Effect 'rainbow' has no parameter 'bogus'");
  const auto after = copy_of(at("COM2", "a"));
  EXPECT_FALSE(after.mode.selected);
  EXPECT_EQ(after.mode.revision, before.mode.revision);
  EXPECT_TRUE(after.mode.params.empty());
}

TEST_F(OperationsTest, ParamsMergeAndResetAtTheScopeThatOwnsTheEffect) {
  EXPECT_EQ(operations::update_scope_effect_params(*manager, at("COM2", "a"), {{"speed", 2}}).error(),
            "No active effect in this scope hierarchy");
  select_at_device_level("COM2", "rainbow");
  ASSERT_TRUE(operations::update_scope_effect_params(*manager, at("COM2"), {{"speed", 2}}));
  ASSERT_TRUE(operations::update_scope_effect_params(*manager, at("COM2"), {{"colors", {"#000000"}}}));
  auto device = copy_of(at("COM2"));
  EXPECT_EQ(device.mode.params.at("rainbow"), (ParamObject{{"speed", 2}, {"colors", {"#000000"}}}));

  EXPECT_EQ(operations::reset_scope_effect_params(*manager, at("COM2", "a")).error(),
            "Current scope is following parent mode");
  ASSERT_TRUE(operations::reset_scope_effect_params(*manager, at("COM2")));
  auto reset = copy_of(at("COM2"));
  EXPECT_FALSE(reset.mode.params.contains("rainbow"));
  EXPECT_EQ(reset.mode.revision, device.mode.revision + 1);
  auto record = operations::get_device(*manager, "COM2");
  EXPECT_EQ(*record->mode.effective_params, (nlohmann::json{{"speed", 1}, {"colors", {"#ff0000"}}}));
}

TEST_F(OperationsTest, MissingOutputsAreReportedBeforeAnythingChanges) {
  EXPECT_EQ(operations::set_output_nickname(*manager, "COM2", "zz", "x").error(), "Output not found");
  EXPECT_EQ(operations::set_scope_brightness(*manager, at("COM2", "zz"), 5).error(), "Output 'zz' not found");
  EXPECT_EQ(operations::set_output_segments(*manager, "COM2", "zz", {}).error(), "Output 'zz' not found");
  EXPECT_EQ(operations::set_output_segments(*manager, "COM2", "b", {linear("x", 10)}).error(),
            "Output 'b' is not editable");
  EXPECT_EQ(operations::get_scope_screen_state(*manager, at("COM2", "a", "zz")).error(), "Scope not found");
  EXPECT_EQ(operations::get_scope_audio_device_index(*manager, at("COM2", "zz")).error(), "Scope not found");
  EXPECT_EQ(operations::flip_scope_layout(*manager, at("COM2", "zz"), operations::FlipAxis::Horizontal).error(),
            "Output 'zz' not found");
}

TEST_F(OperationsTest, SegmentsWithTheSameTotalNeverReachTheController) {
  ASSERT_TRUE(operations::set_output_segments(*manager, "COM2", "a", {linear("s1", 20), linear("s2", 40)}));
  std::lock_guard lock(two->mutex);
  EXPECT_TRUE(two->led_count_calls.empty());
}

TEST_F(OperationsTest, ControllerRefusingTheNewTotalLeavesEverythingAsBefore) {
  ASSERT_TRUE(operations::set_output_segments(*manager, "COM2", "a", {linear("s1", 20), linear("s2", 40)}));
  {
    std::lock_guard lock(two->mutex);
    two->refuse_led_count = "LED count 90 out of range [1, 80]";
  }
  auto before = operations::get_device(*manager, "COM2");
  auto refused = operations::set_output_segments(*manager, "COM2", "a", {linear("s1", 45), linear("s3", 45)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "LED count 90 out of range [1, 80]");
  EXPECT_EQ(api::dto::to_json(*operations::get_device(*manager, "COM2")), api::dto::to_json(*before));
}

TEST_F(OperationsTest, NewTotalGoesToTheControllerAndToAnOpenPreview) {
  manager->edit_previews().begin("COM2", "a", "session", 60, 60);
  ASSERT_TRUE(operations::set_output_segments(*manager, "COM2", "a", {linear("s1", 50), linear("s2", 30)}));
  {
    std::lock_guard lock(two->mutex);
    EXPECT_EQ(two->led_count_calls, (std::vector<std::pair<std::string, uint64_t>>{{"a", 80}}));
  }
  EXPECT_EQ(manager->edit_previews().end("COM2", "a", "session")->restore_leds_count, 80u);
  EXPECT_EQ(operations::get_device(*manager, "COM2")->outputs[0].leds_count, 80u);
}

TEST_F(OperationsTest, RefusedSegmentListRestoresTheLedCount) {
  auto refused = operations::set_output_segments(*manager, "COM2", "a", {linear("s1", 500)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Total LED count 500 is outside allowed range 1..=300");
  EXPECT_EQ(operations::get_device(*manager, "COM2")->outputs[0].leds_count, 60u);
}

TEST_F(OperationsTest, SegmentTotalsPast64BitsAreRefusedNotWrapped) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::string refused = "Total LED count 18446744073709551615 is outside allowed range 1..=300";
  struct Case {
    std::string name;
    std::vector<SegmentDefinition> segments;
  };
  const std::vector<Case> cases = {
      {"wraps to an allowed total", {linear("s1", kMax - 29), linear("s2", 60)}},
      {"wraps to the current total",
       {linear("s1", uint64_t{1} << 63), linear("s2", uint64_t{1} << 63), linear("s3", 60)}},
      {"wraps to zero", {linear("s1", kMax), linear("s2", 1)}},
  };
  for (const auto& c : cases) {
    auto status = operations::set_output_segments(*manager, "COM2", "a", c.segments);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error(), refused) << c.name;
    auto record = operations::get_device(*manager, "COM2");
    EXPECT_EQ(record->outputs[0].leds_count, 60u) << c.name;
    EXPECT_TRUE(record->outputs[0].segments.empty()) << c.name;
  }
  std::lock_guard lock(two->mutex);
  EXPECT_TRUE(two->led_count_calls.empty());
}

TEST_F(OperationsTest, GridTooLargeForTheOutputIsRefused) {
  SegmentDefinition huge{
      "g", "Grid", SegmentType::Matrix, 1, MatrixMap{uint64_t{1} << 32, uint64_t{1} << 31, {0}}, std::nullopt, {}};
  auto refused = operations::set_output_segments(*manager, "COM2", "a", {huge});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Matrix segment grid 4294967296x2147483648 exceeds 65536 cells");
  EXPECT_TRUE(operations::get_device(*manager, "COM2")->outputs[0].segments.empty());

  // A monitor frame: 40 LEDs around the edge of a 22 x 11 grid, on an output of at most 300 LEDs.
  MatrixMap frame{22, 11, std::vector<int64_t>(22 * 11, -1)};
  for (int64_t i = 0; i < 40; ++i) frame.map[static_cast<size_t>(i)] = i;
  SegmentDefinition sides{"sides", "Monitor Frame", SegmentType::Matrix, 40, frame, std::nullopt, {}};
  ASSERT_TRUE(operations::set_output_segments(*manager, "COM2", "a", {sides}));
}

TEST_F(OperationsTest, FlipsActOnTheCanonicalTarget) {
  // A one-output device flips its output.
  ASSERT_TRUE(operations::flip_scope_layout(*manager, at("COM1"), operations::FlipAxis::Horizontal));
  EXPECT_TRUE(operations::get_device(*manager, "COM1")->outputs[0].transform.flip_horizontal);
  // A segmented output flips its segments, also when asked through its lone segment.
  ASSERT_TRUE(operations::set_output_segments(*manager, "COM2", "a", {linear("only", 60)}));
  ASSERT_TRUE(operations::flip_scope_layout(*manager, at("COM2", "a", "only"), operations::FlipAxis::Horizontal));
  auto record = operations::get_device(*manager, "COM2");
  EXPECT_FALSE(record->outputs[0].transform.flip_horizontal);
  EXPECT_TRUE(record->outputs[0].segments[0].transform.flip_horizontal);
}

TEST_F(OperationsTest, ScreenAndAudioStatesReportOwnAndEffectiveSources) {
  auto screen = operations::get_scope_screen_state(*manager, at("COM2", "a"));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->selected_index, std::nullopt);
  EXPECT_EQ(screen->effective_index, 0u);
  EXPECT_EQ(screen->effective_from, std::nullopt);
  EXPECT_EQ(screen->selected_region, ScreenRegion{});

  // A region can be stored where the scope follows; it counts once the scope has its own mode.
  ASSERT_TRUE(operations::set_scope_screen_region(*manager, at("COM2", "a"), ScreenRegion{ScreenRegion::Kind::Top}));
  screen = operations::get_scope_screen_state(*manager, at("COM2", "a"));
  EXPECT_EQ(screen->selected_region, ScreenRegion{ScreenRegion::Kind::Top});
  EXPECT_EQ(screen->effective_region, ScreenRegion{});
  test_support::select_effect(*manager, at("COM2", "a"), "solid");
  EXPECT_EQ(operations::get_scope_screen_state(*manager, at("COM2", "a"))->effective_region,
            ScreenRegion{ScreenRegion::Kind::Top});

  auto audio = operations::get_scope_audio_device_index(*manager, at("COM2"));
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->effective_index, 4294967295u);
  EXPECT_EQ(audio->effective_from, std::nullopt);
}

TEST_F(OperationsTest, EffectUsageCountsOwnKnownSelections) {
  const Instant start = Instant{} + std::chrono::seconds(100);
  select_at_device_level("COM2", "rainbow", start);
  catalog->add("gone", {});
  with_state("COM2", [&](DeviceScopeState& state) {
    ASSERT_TRUE(config::set_selected_effect(state.find_output("b")->mode, "gone", start, *catalog));
  });
  catalog->remove("gone");
  auto records = operations::collect_effect_usage(*manager, start + std::chrono::seconds(61));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], (operations::EffectUsageRecord{"Acme-Strip-S2", "rainbow", "device", 61}));
}

TEST_F(OperationsTest, OneOutputDeviceReportsItsOutputsStates) {
  test_support::select_effect(*manager, at("COM1"), "solid");
  auto record = operations::get_device(*manager, "COM1");
  ASSERT_TRUE(record);
  const auto& output = record->outputs.at(0);
  EXPECT_EQ(record->mode.effective_effect_id, "solid");
  EXPECT_EQ(record->mode.effective_from, at("COM1", "main"));
  EXPECT_EQ(api::dto::to_json(record->mode), api::dto::to_json(output.mode));
  EXPECT_EQ(api::dto::to_json(record->power), api::dto::to_json(output.power));
  EXPECT_EQ(api::dto::to_json(record->brightness), api::dto::to_json(output.brightness));
}

TEST_F(OperationsTest, PowerOfASegmentedOutputComesFromItsSegments) {
  ASSERT_TRUE(
      operations::set_output_segments(*manager, "COM2", "a", {linear("s1", 20), linear("s2", 20), linear("s3", 20)}));
  auto switch_off = [&](const std::string& segment) {
    with_state("COM2", [&](DeviceScopeState& state) {
      ASSERT_TRUE(layout::set_scope_power_value(state, ScopeTarget::segment("a", segment), true));
    });
  };
  switch_off("s1");
  switch_off("s2");
  EXPECT_FALSE(operations::get_device(*manager, "COM2")->outputs[0].power.effective_is_off);
  switch_off("s3");
  auto record = operations::get_device(*manager, "COM2");
  EXPECT_TRUE(record->outputs[0].power.effective_is_off);
  EXPECT_FALSE(record->outputs[0].power.selected_is_off);
  EXPECT_EQ(record->outputs[0].power.effective_from, at("COM2", "a"));
  EXPECT_FALSE(record->power.effective_is_off);  // output b is still on
}

TEST_F(OperationsTest, PausedScopesAreReportedOnlyWithPauseMode) {
  select_at_device_level("COM2", "rainbow");
  with_state("COM2", [](DeviceScopeState& state) { state.mode.paused = true; });
  EXPECT_TRUE(operations::get_device(*manager, "COM2")->mode.selected_is_paused);
  manager->set_pause_mode_enabled(false);
  auto record = operations::get_device(*manager, "COM2");
  EXPECT_FALSE(record->mode.selected_is_paused);
  EXPECT_FALSE(record->mode.effective_is_paused);
}

TEST_F(OperationsTest, UnknownSelectionIsReportedAsNoneAndTheOutputFollowsForBrightness) {
  select_at_device_level("COM2", "rainbow");
  catalog->add("gone", {});
  test_support::select_effect(*manager, at("COM2", "a"), "gone");
  catalog->remove("gone");
  const auto output = operations::get_device(*manager, "COM2")->outputs[0];
  EXPECT_EQ(output.mode.selected_effect_id, std::nullopt);
  EXPECT_EQ(output.mode.effective_effect_id, std::nullopt);
  EXPECT_TRUE(output.brightness.is_following);
}

TEST_F(OperationsTest, NameFallsBackFromNicknameToModelToDescriptionToId) {
  ASSERT_TRUE(operations::set_device_nickname(*manager, "COM1", "  Desk  "));
  EXPECT_EQ(operations::get_device(*manager, "COM1")->name, "Desk");
  EXPECT_EQ(operations::get_device(*manager, "COM1")->nickname, "Desk");
  ASSERT_TRUE(operations::set_device_nickname(*manager, "COM1", "   "));
  EXPECT_EQ(operations::get_device(*manager, "COM1")->name, "Strip");
  {
    std::lock_guard lock(one->mutex);
    one->model = "";
  }
  EXPECT_EQ(operations::get_device(*manager, "COM1")->name, "Acme strip");
  {
    std::lock_guard lock(one->mutex);
    one->description = "";
  }
  EXPECT_EQ(operations::get_device(*manager, "COM1")->name, "Acme-Strip-S1");
  EXPECT_EQ(operations::get_device(*manager, "nowhere").error(), "Device not found");
}

TEST_F(OperationsTest, AvailableControllersAreSortedByNameAndMarkTheActiveOne) {
  auto extension = fake_state("ext-port", {linear_output("main", 60)});
  extension->device_path = "COM1";  // the same device as seen by an extension
  extension->controller_id = "extension.lights.strip";
  extension->controller_name = "A extension driver";
  test_support::attach_fake(*manager, extension, CandidateKind::Extension);
  auto record = operations::get_device(*manager, "COM1");
  ASSERT_EQ(record->available_controllers.size(), 2u);
  EXPECT_EQ(record->available_controllers[0].name.raw, "A extension driver");
  EXPECT_FALSE(record->available_controllers[0].is_native);
  EXPECT_FALSE(record->available_controllers[0].is_active);
  EXPECT_EQ(record->available_controllers[1].id, "controller.acme");
  EXPECT_TRUE(record->available_controllers[1].is_active);
  EXPECT_EQ(record->active_controller_id, "controller.acme");
  EXPECT_EQ(record->controller_selection_mode, "auto");
}

TEST_F(OperationsTest, PluginDisplayNamesReplaceControllerNames) {
  DeviceManagerOptions options(dir.path() / "other");
  options.controller_display_name = [](std::string_view id) -> std::optional<api::dto::LocalizedText> {
    if (id != "controller.acme") return std::nullopt;
    return api::dto::LocalizedText{"plugin.name", {{"de", "Acme Streifen"}}};
  };
  auto named = std::make_shared<DeviceManager>(std::move(options));
  test_support::attach_fake(*named, fake_state("COM1", {linear_output("main", 60)}));
  auto other = fake_state("COM2", {linear_output("main", 60)});
  other->controller_id = "controller.other";
  test_support::attach_fake(*named, other);
  EXPECT_EQ(operations::get_device(*named, "COM1")->available_controllers[0].name.by_locale.at("de"), "Acme Streifen");
  EXPECT_EQ(operations::get_device(*named, "COM2")->available_controllers[0].name.raw, "Acme Controller");
}

}  // namespace
}  // namespace manager
