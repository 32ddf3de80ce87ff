// The settings tree: canonical addressing, inheritance, power at the leaves, the reserved source
// parameters, segment replacement, nicknames and reconciliation with the controller.

#include "manager/layout/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/fake_controller.h"
#include "support/fake_effects.h"

namespace manager {
namespace {

using resource::controller::ControllerOutput;
using test_support::FakeEffectCatalog;
using test_support::linear_output;

constexpr std::string_view kPort = "COM7";

SegmentDefinition linear(std::string id, uint64_t leds) {
  return SegmentDefinition{std::move(id), "Segment", SegmentType::Linear, leds, std::nullopt, std::nullopt, {}};
}

Scope at(std::optional<std::string> output = std::nullopt, std::optional<std::string> segment = std::nullopt) {
  return Scope{std::string(kPort), std::move(output), std::move(segment)};
}

// Device with output "a" (60 LEDs in segments s1, s2 of 30) and output "b" (10 LEDs).
class TreeTest : public ::testing::Test {
 public:
  TreeTest() {
    state = DeviceScopeState::create({linear_output("a", 60), linear_output("b", 10)}, catalog);
    EXPECT_TRUE(layout::validate_segments(*state.find_output("a"), {linear("s1", 30), linear("s2", 30)}, catalog));
  }

  ScopeSettings& scope(const ScopeTarget& target) { return **layout::find_scope_mut(state, target); }
  void select(const ScopeTarget& target, const std::string& effect) {
    ASSERT_TRUE(config::set_selected_effect(scope(target).mode, effect, Instant{} + std::chrono::seconds(1), catalog));
  }

  FakeEffectCatalog catalog;
  DeviceScopeState state;
  const ScopeTarget device = ScopeTarget::device();
  const ScopeTarget a = ScopeTarget::output("a");
  const ScopeTarget b = ScopeTarget::output("b");
  const ScopeTarget s1 = ScopeTarget::segment("a", "s1");
  const ScopeTarget s2 = ScopeTarget::segment("a", "s2");
};

TEST_F(TreeTest, ScopeIdsGiveTargetsAndASegmentNeedsItsOutput) {
  EXPECT_EQ(*ScopeTarget::from_ids(std::nullopt, std::nullopt), ScopeTarget::device());
  EXPECT_EQ(*ScopeTarget::from_ids("a", std::nullopt), ScopeTarget::output("a"));
  EXPECT_EQ(*ScopeTarget::from_ids("a", "s"), ScopeTarget::segment("a", "s"));
  auto refused = ScopeTarget::from_ids(std::nullopt, "s");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Invalid scope: segment_id requires output_id");
}

TEST_F(TreeTest, OneOutputDeviceAndLoneSegmentAreAddressedAsTheirOutput) {
  auto single = DeviceScopeState::create({linear_output("only", 20)}, catalog);
  EXPECT_EQ(layout::resolve_scope(single, device), ScopeTarget::output("only"));
  EXPECT_EQ(layout::resolve_scope(state, device), device);

  ASSERT_TRUE(layout::validate_segments(*single.find_output("only"), {linear("x", 20)}, catalog));
  EXPECT_EQ(layout::resolve_scope(single, ScopeTarget::segment("only", "x")), ScopeTarget::output("only"));
  // Another id, or a missing output, stays as asked (the accessors report it).
  EXPECT_EQ(layout::resolve_scope(single, ScopeTarget::segment("only", "y")), ScopeTarget::segment("only", "y"));
  EXPECT_EQ(layout::resolve_scope(state, s1), s1);
}

TEST_F(TreeTest, WriteAccessorsNameWhatIsMissing) {
  EXPECT_EQ(layout::find_scope_mut(state, ScopeTarget::output("zz")).error(), "Output 'zz' not found");
  EXPECT_EQ(layout::find_scope_mut(state, ScopeTarget::segment("a", "zz")).error(), "Segment 'zz' not found");
  EXPECT_EQ(layout::find_scope(state, ScopeTarget::segment("a", "zz")), nullptr);
  EXPECT_EQ(layout::scope_screen_index(state, ScopeTarget::output("zz")), std::nullopt);
  // A scope that exists but has no index is told apart from a missing one.
  auto own = layout::scope_screen_index(state, a);
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->has_value());
}

struct ModeCase {
  std::string name;
  std::function<void(TreeTest&)> setup;
  ScopeTarget target;
  std::optional<std::string> effect;  // nothing: no effective mode
  Scope from;
};

class EffectiveModeTest : public TreeTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EffectiveModeTest, NearestSelectionDecides) {
  const auto& c = GetParam();
  c.setup(*this);
  auto mode = layout::resolve_effective_mode(state, kPort, c.target, catalog);
  if (!c.effect) {
    EXPECT_FALSE(mode.has_value());
    return;
  }
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->effect_id, *c.effect);
  EXPECT_EQ(mode->effective_from, c.from);
}

INSTANTIATE_TEST_SUITE_P(
    Inheritance, EffectiveModeTest,
    ::testing::Values(ModeCase{"NothingSelected", [](TreeTest&) {}, ScopeTarget::segment("a", "s1"), std::nullopt, {}},
                      ModeCase{"SegmentFollowsDevice", [](TreeTest& t) { t.select(t.device, "rainbow"); },
                               ScopeTarget::segment("a", "s1"), "rainbow", at()},
                      ModeCase{"SegmentFollowsOutput",
                               [](TreeTest& t) {
                                 t.select(t.device, "rainbow");
                                 t.select(t.a, "solid");
                               },
                               ScopeTarget::segment("a", "s2"), "solid", at("a")},
                      ModeCase{"OtherOutputFollowsDevice",
                               [](TreeTest& t) {
                                 t.select(t.device, "rainbow");
                                 t.select(t.a, "solid");
                               },
                               ScopeTarget::output("b"), "rainbow", at()},
                      ModeCase{"SegmentOwnSelection",
                               [](TreeTest& t) {
                                 t.select(t.device, "rainbow");
                                 t.select(t.s1, "solid");
                               },
                               ScopeTarget::segment("a", "s1"), "solid", at("a", "s1")},
                      ModeCase{"SiblingSegmentUnaffected",
                               [](TreeTest& t) {
                                 t.select(t.device, "rainbow");
                                 t.select(t.s1, "solid");
                               },
                               ScopeTarget::segment("a", "s2"), "rainbow", at()},
                      ModeCase{"RemovedEffectAtOutputHidesDevice",
                               [](TreeTest& t) {
                                 t.catalog.add("gone", {});
                                 t.select(t.device, "rainbow");
                                 t.select(t.a, "gone");
                                 t.catalog.remove("gone");
                               },
                               ScopeTarget::output("a"),
                               std::nullopt,
                               {}},
                      ModeCase{"SegmentUnderRemovedEffectHasNone",
                               [](TreeTest& t) {
                                 t.catalog.add("gone", {});
                                 t.select(t.device, "rainbow");
                                 t.select(t.a, "gone");
                                 t.catalog.remove("gone");
                               },
                               ScopeTarget::segment("a", "s1"),
                               std::nullopt,
                               {}},
                      ModeCase{"MissingSegment",
                               [](TreeTest& t) { t.select(t.device, "rainbow"); },
                               ScopeTarget::segment("a", "zz"),
                               std::nullopt,
                               {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TreeTest, EffectiveModeCarriesParamsRevisionAndInstantOfTheDecidingScope) {
  select(a, "rainbow");
  ASSERT_TRUE(config::effect_params_entry(scope(a).mode, "rainbow", {{"speed", 7}}, catalog));
  auto mode = layout::resolve_effective_mode(state, kPort, s1, catalog);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->params, (nlohmann::json{{"speed", 7}, {"colors", {"#ff0000"}}}));
  EXPECT_EQ(mode->revision, scope(a).mode.revision);
  EXPECT_EQ(mode->selected_at, *scope(a).mode.selected_at);
}

struct SourceCase {
  std::string name;
  std::function<void(TreeTest&)> setup;
  ScopeTarget target;
  uint8_t brightness;
  Scope brightness_from;
  uint64_t screen_index;
  std::optional<Scope> screen_from;
  ScreenRegion region;
  uint64_t audio_index;
  std::optional<Scope> audio_from;
};

class EffectiveSourceTest : public TreeTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(EffectiveSourceTest, OwnModeScopesAnswerOthersAskTheirParent) {
  const auto& c = GetParam();
  c.setup(*this);
  auto brightness = layout::resolve_effective_brightness(state, kPort, c.target, catalog);
  ASSERT_TRUE(brightness);
  EXPECT_EQ(brightness->value, c.brightness);
  EXPECT_EQ(brightness->from, c.brightness_from);
  auto index = layout::resolve_effective_screen_index(state, kPort, c.target, catalog);
  EXPECT_EQ(index.value, c.screen_index);
  EXPECT_EQ(index.from, c.screen_from);
  EXPECT_EQ(layout::resolve_effective_screen_region(state, kPort, c.target, catalog).value, c.region);
  auto audio = layout::resolve_effective_audio_device_index(state, kPort, c.target, catalog);
  EXPECT_EQ(audio.value, c.audio_index);
  EXPECT_EQ(audio.from, c.audio_from);
}

INSTANTIATE_TEST_SUITE_P(Inheritance, EffectiveSourceTest,
                         ::testing::Values(SourceCase{"Defaults", [](TreeTest&) {}, ScopeTarget::segment("a", "s1"),
                                                      100, at(), 0, std::nullopt, ScreenRegion{}, 4294967295,
                                                      std::nullopt},
                                           SourceCase{"FromDevice",
                                                      [](TreeTest& t) {
                                                        t.state.brightness = 70;
                                                        t.state.screen_index = 2;
                                                        t.state.audio_device_index = 5;
                                                        t.state.screen_region = ScreenRegion{ScreenRegion::Kind::Top};
                                                      },
                                                      ScopeTarget::segment("a", "s1"), 70, at(), 2, at(),
                                                      ScreenRegion{ScreenRegion::Kind::Top}, 5, at()},
                                           SourceCase{"OutputWithOwnMode",
                                                      [](TreeTest& t) {
                                                        t.state.screen_index = 2;
                                                        t.select(t.a, "solid");
                                                        t.scope(t.a).brightness = 40;
                                                        t.scope(t.a).screen_index = 1;
                                                        t.scope(t.a).screen_region = ScreenRegion::custom(1, 2, 3, 4);
                                                      },
                                                      ScopeTarget::segment("a", "s1"), 40, at("a"), 1, at("a"),
                                                      ScreenRegion::custom(1, 2, 3, 4), 4294967295, std::nullopt},
                                           SourceCase{"FollowingOutputValuesDoNotCount",
                                                      [](TreeTest& t) {
                                                        t.state.screen_index = 2;
                                                        t.scope(t.a).brightness = 40;
                                                        t.scope(t.a).screen_index = 1;
                                                        t.scope(t.a).audio_device_index = 3;
                                                      },
                                                      ScopeTarget::segment("a", "s1"), 100, at(), 2, at(),
                                                      ScreenRegion{}, 4294967295, std::nullopt},
                                           SourceCase{"FullRegionOfOutputCountsAsUnset",
                                                      [](TreeTest& t) {
                                                        t.state.screen_region = ScreenRegion{ScreenRegion::Kind::Left};
                                                        t.select(t.a, "solid");
                                                      },
                                                      ScopeTarget::output("a"), 100, at("a"), 0, std::nullopt,
                                                      ScreenRegion{ScreenRegion::Kind::Left}, 4294967295, std::nullopt},
                                           SourceCase{"RemovedEffectCountsAsNoSelection",
                                                      [](TreeTest& t) {
                                                        t.catalog.add("gone", {});
                                                        t.select(t.a, "gone");
                                                        t.catalog.remove("gone");
                                                        t.scope(t.a).brightness = 10;
                                                        t.scope(t.a).audio_device_index = 3;
                                                      },
                                                      ScopeTarget::output("a"), 100, at(), 0, std::nullopt,
                                                      ScreenRegion{}, 4294967295, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TreeTest, PowerIsPushedToTheLeaves) {
  const Instant now = Instant{} + std::chrono::seconds(50);
  ASSERT_TRUE(layout::set_scope_power_value(state, device, true, now));
  EXPECT_FALSE(state.power.off);
  EXPECT_FALSE(scope(a).power.off);  // segmented: its segments hold the flag
  for (const auto& target : {s1, s2, b}) {
    EXPECT_TRUE(scope(target).power.off);
    EXPECT_EQ(scope(target).power.off_since, now);
    EXPECT_EQ(scope(target).power.revision, 1u);
  }
  ASSERT_TRUE(layout::set_scope_power_value(state, a, false, now));
  EXPECT_FALSE(scope(s1).power.off);
  EXPECT_EQ(scope(s1).power.off_since, std::nullopt);
  EXPECT_TRUE(scope(b).power.off);
  ASSERT_TRUE(layout::set_scope_power_value(state, s2, true, now));
  EXPECT_TRUE(scope(s2).power.off);
  EXPECT_FALSE(scope(s1).power.off);
  // Switching to the value it has changes nothing.
  ASSERT_TRUE(layout::set_scope_power_value(state, s2, true, now));
  EXPECT_EQ(scope(s2).power.revision, 3u);
}

TEST_F(TreeTest, PowerFlagsLeftAboveTheLeavesAreClearedOnTheWay) {
  state.power.set_off(true);
  scope(a).power.set_off(true);
  ASSERT_TRUE(layout::set_scope_power_value(state, device, false));
  EXPECT_FALSE(state.power.off);
  EXPECT_FALSE(scope(a).power.off);
  EXPECT_EQ(layout::set_scope_power_value(state, ScopeTarget::output("zz"), true).error(), "Output 'zz' not found");
}

TEST_F(TreeTest, FlipsFollowTheLayoutKind) {
  ASSERT_TRUE(layout::flip_scope_transform(state, b, true));
  EXPECT_EQ(scope(b).brightness, 100);
  EXPECT_EQ(state.find_output("b")->transform, LayoutTransform{});
  ASSERT_TRUE(layout::flip_scope_transform(state, b, false));
  EXPECT_EQ(state.find_output("b")->transform, (LayoutTransform{true, false}));
  // A segmented output flips its segments instead of itself.
  ASSERT_TRUE(layout::flip_scope_transform(state, a, false));
  EXPECT_EQ(state.find_output("a")->transform, LayoutTransform{});
  EXPECT_EQ(state.find_output("a")->segments[0].transform, (LayoutTransform{true, false}));
  EXPECT_EQ(state.find_output("a")->segments[1].transform, (LayoutTransform{true, false}));
  EXPECT_EQ(layout::flip_scope_transform(state, ScopeTarget::segment("a", "zz"), false).error(),
            "Segment 'zz' not found");
}

TEST_F(TreeTest, SelectingAtTheDeviceClearsTheSelectionsBelowAndKeepsTheirParams) {
  select(a, "solid");
  select(s1, "rainbow");
  uint64_t a_revision = scope(a).mode.revision;
  uint64_t s2_revision = scope(s2).mode.revision;
  layout::clear_descendant_modes(state, device);
  EXPECT_FALSE(scope(a).mode.selected);
  EXPECT_FALSE(scope(s1).mode.selected);
  EXPECT_EQ(scope(a).mode.revision, a_revision + 1);
  EXPECT_EQ(scope(s2).mode.revision, s2_revision);  // had no selection
  EXPECT_TRUE(scope(a).mode.params.contains("solid"));
}

TEST_F(TreeTest, RunnerConfigurationCarriesTheReservedSources) {
  scope(s1).mode.params["rainbow"] = {{"__screen_index", 9}};
  select(s1, "rainbow");
  auto config = layout::resolve_segment_effect_config(state, kPort, s1, catalog);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->params["__screen_index"], 0);
  EXPECT_EQ(config->params["__audio_device_index"], 4294967295u);
  EXPECT_EQ(config->params["__screen_region"], (nlohmann::json{{"kind", "full"}}));

  // A new source value gives a new revision.
  const uint64_t before = config->revision;
  state.screen_index = 1;
  EXPECT_NE(layout::resolve_segment_effect_config(state, kPort, s1, catalog)->revision, before);
  state.screen_index.reset();
  EXPECT_EQ(layout::resolve_segment_effect_config(state, kPort, s1, catalog)->revision, before);
  state.screen_region = ScreenRegion::custom(0, 0, 1, 1);
  EXPECT_NE(layout::resolve_segment_effect_config(state, kPort, s1, catalog)->revision, before);
}

TEST_F(TreeTest, SwitchedOffTargetRunsTurnOffEvenWithoutAnEffect) {
  EXPECT_FALSE(layout::resolve_segment_effect_config(state, kPort, s2, catalog));
  const Instant now = Instant{} + std::chrono::seconds(9);
  ASSERT_TRUE(layout::set_scope_power_value(state, s2, true, now));
  auto config = layout::resolve_segment_effect_config(state, kPort, s2, catalog);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->effect_id, "turn_off");
  EXPECT_EQ(config->effective_from, at("a", "s2"));
  EXPECT_EQ(config->selected_at, now);
  EXPECT_TRUE(config->params.contains("__screen_index"));
  EXPECT_TRUE(config->params.contains("__screen_region"));
  EXPECT_TRUE(config->params.contains("__audio_device_index"));
}

struct SegmentCase {
  std::string name;
  std::vector<SegmentDefinition> segments;
  std::string error;
};

class SegmentValidationTest : public TreeTest, public ::testing::WithParamInterface<SegmentCase> {};

SegmentDefinition typed(SegmentType type, uint64_t leds, std::optional<MatrixMap> matrix = std::nullopt) {
  return SegmentDefinition{"x", "X", type, leds, std::move(matrix), std::nullopt, {}};
}

TEST_P(SegmentValidationTest, RefusedListLeavesTheOutputUntouched) {
  auto output = state.find_output("a");
  output->leds_count = 64;
  const OutputScopeState before = *output;
  auto valid = layout::validate_segments(*output, GetParam().segments, catalog);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error(), GetParam().error);
  EXPECT_EQ(output->segments.size(), before.segments.size());
  EXPECT_EQ(output->segments[0].id, "s1");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SegmentValidationTest,
    ::testing::Values(
        SegmentCase{"SingleOfTwo", {typed(SegmentType::Single, 2)}, "Single segment must have leds_count = 1"},
        SegmentCase{"PresetWithoutMatrix", {typed(SegmentType::Preset, 4)}, "Preset segment requires matrix map"},
        SegmentCase{"MatrixMismatch",
                    {typed(SegmentType::Matrix, 4, MatrixMap{2, 2, {0, 1, 2, -1}})},
                    "Matrix leds_count mismatch: leds_count=4, map_has_leds=3"},
        SegmentCase{"TotalShort",
                    {linear("p", 30), linear("q", 30)},
                    "Segment total LED count 60 must equal output leds_count 64"},
        SegmentCase{"Empty", {}, "Segment total LED count 0 must equal output leds_count 64"},
        SegmentCase{"FirstFailingDefinitionOnly",
                    {typed(SegmentType::Linear, 1, MatrixMap{1, 1, {0}}), typed(SegmentType::Single, 2)},
                    "Linear segment cannot include matrix map"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TreeTest, LimitsOfTheOutputRefuseTheTotal) {
  auto& output = *state.find_output("b");
  output.capabilities = OutputCapabilities{true, 5, 20, std::vector<uint64_t>{8, 12}};
  EXPECT_EQ(layout::validate_segments(output, {linear("p", 10)}, catalog).error(),
            "Total LED count 10 is not allowed (allowed: [8, 12])");
  output.capabilities.max_total_leds = 9;
  EXPECT_EQ(layout::validate_segments(output, {linear("p", 10)}, catalog).error(),
            "Total LED count 10 is outside allowed range 5..=9");
}

TEST_F(TreeTest, ReplacedSegmentsCarryOverById) {
  select(s2, "solid");
  scope(s2).brightness = 30;
  scope(s2).power.set_off(true);
  ASSERT_TRUE(layout::validate_segments(*state.find_output("a"), {linear("s2", 20), linear("c", 40)}, catalog));
  const auto& segments = state.find_output("a")->segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].id, "s2");
  EXPECT_EQ(segments[0].leds_count, 20u);
  EXPECT_EQ(segments[0].mode.selected, "solid");
  EXPECT_EQ(segments[0].brightness, 30);
  EXPECT_TRUE(segments[0].power.off);
  EXPECT_EQ(segments[1].id, "c");
  EXPECT_FALSE(segments[1].mode.selected);
  EXPECT_EQ(segments[1].brightness, 100);
}

TEST_F(TreeTest, AnIdGivenTwiceTakesTheOldSegmentsSettingsOnlyOnce) {
  select(s2, "solid");
  scope(s2).brightness = 30;
  scope(s2).power.set_off(true);
  ASSERT_TRUE(layout::validate_segments(*state.find_output("a"), {linear("s2", 20), linear("s2", 40)}, catalog));
  const auto& segments = state.find_output("a")->segments;
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].mode.selected, "solid");
  EXPECT_EQ(segments[0].brightness, 30);
  EXPECT_TRUE(segments[0].power.off);
  EXPECT_EQ(segments[1].id, "s2");
  EXPECT_EQ(segments[1].leds_count, 40u);
  EXPECT_FALSE(segments[1].mode.selected) << "the second one starts from the defaults";
  EXPECT_EQ(segments[1].brightness, 100);
  EXPECT_FALSE(segments[1].power.off);
}

TEST_F(TreeTest, LoneSegmentHandsItsOwnEffectToTheOutput) {
  select(s1, "solid");
  scope(s1).brightness = 30;
  ASSERT_TRUE(config::effect_params_entry(scope(s1).mode, "solid", {{"color", "#00ff00"}}, catalog));
  ASSERT_TRUE(layout::validate_segments(*state.find_output("a"), {linear("s1", 60)}, catalog));
  const auto& output = *state.find_output("a");
  EXPECT_EQ(output.mode.selected, "solid");
  EXPECT_EQ(output.brightness, 30);
  EXPECT_EQ(output.mode.params.at("solid").at("color"), "#00ff00");
  const auto& only = output.segments.front();
  EXPECT_FALSE(only.mode.selected);
  EXPECT_EQ(only.brightness, 100);
}

TEST(NicknameTest, TrimsCountsCharactersAndRefusesLongOnes) {
  EXPECT_EQ(*layout::normalize_nickname(std::nullopt), std::nullopt);
  EXPECT_EQ(*layout::normalize_nickname("   "), std::nullopt);
  EXPECT_EQ(*layout::normalize_nickname("  Desk  "), "Desk");
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x92\xA1";  // 4 bytes each
  EXPECT_EQ(*layout::normalize_nickname(emoji), emoji);
  EXPECT_EQ(layout::normalize_nickname(std::string(65, 'n')).error(), "Nickname must be at most 64 characters");
}

TEST(ReconcileTest, KeepsOutputsByIdDropsStaleSegmentsAndGivesNewOutputsTheirDefaultEffect) {
  FakeEffectCatalog catalog;
  auto state = DeviceScopeState::create({linear_output("a", 60, true, "rainbow")}, catalog);
  auto& a = *state.find_output("a");
  EXPECT_EQ(a.mode.selected, "rainbow");
  ASSERT_TRUE(layout::validate_segments(a, {linear("s1", 30), linear("s2", 30)}, catalog));
  ASSERT_TRUE(config::set_selected_effect(a.mode, "solid", Instant{}, catalog));
  a.brightness = 20;
  a.nickname = "Desk";

  config::apply_plugin_default_effect(state,
                                      {linear_output("a", 90, true, "rainbow"), linear_output("n", 5, true, "solid"),
                                       linear_output("u", 5, true, "nope")},
                                      catalog);
  ASSERT_EQ(state.outputs.size(), 3u);
  const auto& kept = state.outputs[0];
  EXPECT_EQ(kept.leds_count, 90u);
  EXPECT_TRUE(kept.segments.empty());
  EXPECT_EQ(kept.mode.selected, "solid");  // the default is never applied to an existing output
  EXPECT_EQ(kept.brightness, 20);
  EXPECT_EQ(kept.nickname, "Desk");
  EXPECT_EQ(state.outputs[1].mode.selected, "solid");
  EXPECT_EQ(state.outputs[2].mode.selected, std::nullopt);  // unknown default: follows the device

  config::apply_plugin_default_effect(state, {linear_output("n", 5)}, catalog);
  ASSERT_EQ(state.outputs.size(), 1u);
  EXPECT_EQ(state.outputs[0].id, "n");
}

TEST_F(TreeTest, SegmentCountsThatWrapToTheOutputsCountDoNotSegmentIt) {
  auto& output = *state.find_output("a");
  // Counts of 2^63, 2^63 and 60 wrap to the output's 60; such a list (left by an older build) must
  // neither make the output segmented nor survive a reconciliation.
  output.segments[0].leds_count = uint64_t{1} << 63;
  output.segments[1].leds_count = uint64_t{1} << 63;
  output.segments.push_back(output.segments[1]);
  output.segments[2].id = "s3";
  output.segments[2].leds_count = 60;
  EXPECT_FALSE(output.is_segmented());
  config::apply_plugin_default_effect(state, {linear_output("a", 60), linear_output("b", 10)}, catalog);
  EXPECT_TRUE(state.find_output("a")->segments.empty());
}

TEST(EffectParamsTest, EachEffectKeepsItsOwnParameters) {
  FakeEffectCatalog catalog;
  ScopeMode mode;
  ASSERT_TRUE(config::set_selected_effect(mode, "rainbow", Instant{}, catalog));
  ASSERT_TRUE(config::effect_params_entry(mode, "rainbow", {{"speed", 5}}, catalog));
  ASSERT_TRUE(config::set_selected_effect(mode, "solid", Instant{}, catalog));
  ASSERT_TRUE(config::set_selected_effect(mode, "rainbow", Instant{} + std::chrono::seconds(3), catalog));
  EXPECT_EQ(mode.selected_at, Instant{} + std::chrono::seconds(3));
  EXPECT_EQ(config::effective_params_of(mode, "rainbow", catalog)->at("speed"), 5);
  EXPECT_EQ(mode.revision, 4u);

  // An unknown effect changes nothing.
  ScopeMode before = mode;
  mode.paused = true;
  before.paused = true;
  EXPECT_EQ(config::set_selected_effect(mode, "nope", Instant{}, catalog).error(), "Effect 'nope' not found");
  EXPECT_EQ(config::effect_params_entry(mode, "nope", {}, catalog).error(), "Effect 'nope' not found");
  EXPECT_EQ(mode.selected, before.selected);
  EXPECT_EQ(mode.revision, before.revision);
  EXPECT_EQ(mode.params, before.params);
  EXPECT_TRUE(mode.paused);
}

TEST(EffectParamsTest, MergeStartsFromDefaultsReplacesWholeValuesAndAlwaysCounts) {
  FakeEffectCatalog catalog;
  ScopeMode mode;
  ASSERT_TRUE(config::effect_params_entry(mode, "rainbow", {{"colors", {"#000000", "#111111"}}}, catalog));
  EXPECT_EQ(mode.params.at("rainbow").at("speed"), 1);
  EXPECT_EQ(mode.params.at("rainbow").at("colors"), (nlohmann::json{"#000000", "#111111"}));
  ASSERT_TRUE(config::effect_params_entry(mode, "rainbow", {}, catalog));
  EXPECT_EQ(mode.revision, 2u);
  // A stored entry is used as it is, without the defaults it lacks.
  mode.params["solid"] = {{"x", 1}};
  EXPECT_EQ(*config::effective_params_of(mode, "solid", catalog), (ParamObject{{"x", 1}}));
}

}  // namespace
}  // namespace manager
