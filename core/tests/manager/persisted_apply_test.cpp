#include "manager/persisted_apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "logger/log.h"
#include "support/capture_log.h"

namespace manager::persisted {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The warnings apply reported since the last call.
std::vector<std::string> take_warnings() { return test_support::capture_log().take(logger::Level::Warn); }

class FakeCatalog : public EffectCatalog {
 public:
  explicit FakeCatalog(std::set<std::string> known) : known_(std::move(known)) {}
  std::optional<ParamObject> default_params(std::string_view id) const override {
    if (!known_.contains(std::string(id))) return std::nullopt;
    return ParamObject{{"speed", 1}};
  }

 private:
  std::set<std::string> known_;
};

OutputScopeState output(std::string id, uint64_t leds, bool editable = true) {
  OutputScopeState out;
  out.id = std::move(id);
  out.name = "Out";
  out.output_type = SegmentType::Linear;
  out.leds_count = leds;
  out.capabilities = OutputCapabilities{editable, 1, 300, std::nullopt};
  return out;
}

SegmentDefinition linear(std::string id, uint64_t leds) {
  return SegmentDefinition{std::move(id), "S", SegmentType::Linear, leds, std::nullopt, std::nullopt, {}};
}

PersistedDeviceConfig export_of(const DeviceScopeState& settings, const EffectCatalog& catalog) {
  return export_device_config(
      DeviceExportView{settings,
                       "Acme-Strip-1",
                       "COM3",
                       std::nullopt,
                       {DeviceIdentity{"Acme", "Strip", "1"}, DeviceIdentity{"Acme", "Strip", "2"}},
                       "acme"},
      catalog);
}

class PersistedApply : public ::testing::Test {
 protected:
  void SetUp() override { take_warnings(); }
  FakeCatalog catalog_{{"wave", "rainbow"}};
};

TEST_F(PersistedApply, DefaultDeviceExportsBareRecords) {
  DeviceScopeState settings;
  settings.outputs = {output("a", 30), output("b", 60)};
  auto config = export_of(settings, catalog_);
  EXPECT_TRUE(config.device.layout.empty());
  ASSERT_EQ(config.effects.outputs.size(), 2u);
  for (const auto& out : config.effects.outputs) {
    EXPECT_FALSE(out.brightness.has_value());
    EXPECT_FALSE(out.selected.has_value());
  }
  EXPECT_EQ(config.device.identity_aliases.size(), 2u);
  EXPECT_EQ(config.device.device_path_history, std::vector<std::string>{"COM3"});
  EXPECT_EQ(config.device.last_seen_controller_id, "acme");
}

TEST_F(PersistedApply, BrightnessIsExportedWhenItMatters) {
  DeviceScopeState settings;
  settings.outputs = {output("dim", 30), output("fx", 30), output("lost", 30)};
  settings.outputs[0].brightness = 40;
  settings.outputs[1].mode.selected = "wave";
  settings.outputs[2].mode.selected = "disabled";
  settings.outputs[2].mode.params["disabled"] = ParamObject{{"x", 2}};
  auto config = export_of(settings, catalog_);
  EXPECT_EQ(config.effects.outputs[0].brightness, 40);
  EXPECT_EQ(config.effects.outputs[1].brightness, 100);
  EXPECT_EQ(config.effects.outputs[1].selected, "wave");
  // A selection the catalog no longer knows is not exported; its params are.
  EXPECT_FALSE(config.effects.outputs[2].selected.has_value());
  EXPECT_EQ(config.effects.outputs[2].params.count("disabled"), 1u);

  DeviceScopeState fresh;
  fresh.outputs = {output("dim", 30), output("fx", 30), output("lost", 30)};
  ASSERT_TRUE(apply_persisted_device_config(fresh, "COM3", config, catalog_, nullptr).ok());
  EXPECT_EQ(fresh.outputs[2].mode.params.count("disabled"), 0u);
  EXPECT_THAT(take_warnings(), Contains("[config] Persisted params reference unknown effect; dropping stored params"));
}

TEST_F(PersistedApply, UnknownStoredSelectionIsClearedWithOneWarning) {
  DeviceScopeState settings;
  settings.outputs = {output("a", 30)};
  PersistedDeviceConfig config;
  PersistedOutputEffectsConfig stored;
  stored.id = "a";
  stored.selected = "gone";
  stored.params["gone"] = ParamObject{{"x", 1}};
  config.effects.outputs.push_back(stored);
  ASSERT_TRUE(apply_persisted_device_config(settings, "COM3", config, catalog_, nullptr).ok());
  EXPECT_FALSE(settings.outputs[0].mode.selected.has_value());
  EXPECT_TRUE(settings.outputs[0].mode.params.empty());
  EXPECT_EQ(settings.outputs[0].mode.revision, 1u);
  auto warnings = take_warnings();
  EXPECT_THAT(warnings,
              Contains("[config] Persisted effect not found in catalog; clearing selection: Effect 'gone' not found"));
  EXPECT_THAT(warnings, Not(Contains("[config] Persisted params reference unknown effect; dropping stored params")));
}

TEST_F(PersistedApply, AStoredParamPastItsBoundsLoadsAtItsDefault) {
  const std::string too_long(65, 'F');
  DeviceScopeState settings;
  settings.outputs = {output("a", 30)};
  PersistedDeviceConfig config;
  config.effects.selected = "wave";
  config.effects.params["wave"] = ParamObject{
      {"speed", "#" + std::string(size_t{64} << 10, 'F')}, {"color", "#FF8000"}, {"level", 500}, {"tint", too_long}};
  PersistedOutputEffectsConfig stored;
  stored.id = "a";
  stored.selected = "rainbow";
  stored.params["rainbow"] = ParamObject{{"speed", std::vector<std::string>(1025, "#FF8000")}};
  config.effects.outputs.push_back(stored);
  take_warnings();
  ASSERT_TRUE(apply_persisted_device_config(settings, "COM3", config, catalog_, nullptr).ok());

  // Values within bounds stay as stored, a declared one past them takes its default, and an
  // undeclared one, which has no default, goes.
  EXPECT_EQ(settings.mode.params.at("wave"), (ParamObject{{"speed", 1}, {"color", "#FF8000"}, {"level", 500}}));
  EXPECT_EQ(settings.mode.selected, "wave");
  EXPECT_EQ(settings.outputs[0].mode.params.at("rainbow"), (ParamObject{{"speed", 1}}));
  std::vector<std::map<std::string, std::string>> logged;
  for (auto& entry : test_support::capture_log().take_entries()) {
    if (entry.level != logger::Level::Warn) continue;
    EXPECT_EQ(entry.message, "[config] Persisted param value past its bounds; using its default");
    logged.push_back(entry.fields);
  }
  using Fields = std::map<std::string, std::string>;
  EXPECT_EQ(logged, (std::vector<Fields>{{{"port", "COM3"}, {"effect", "wave"}, {"param", "speed"}},
                                         {{"port", "COM3"}, {"effect", "wave"}, {"param", "tint"}},
                                         {{"port", "COM3"}, {"effect", "rainbow"}, {"param", "speed"}}}));
}

TEST_F(PersistedApply, LongOutputNicknameIsSkippedButLayoutStillApplies) {
  DeviceScopeState settings;
  settings.outputs = {output("a", 30)};
  PersistedDeviceConfig config;
  config.device.layout["a"] =
      PersistedOutputLayout{std::string(65, 'n'), {true, true}, {linear("l", 10), linear("r", 20)}};
  ASSERT_TRUE(apply_persisted_device_config(settings, "COM3", config, catalog_, nullptr).ok());
  const auto& out = settings.outputs[0];
  EXPECT_FALSE(out.nickname.has_value());
  EXPECT_EQ(out.transform, (LayoutTransform{true, false}));  // Linear keeps no vertical flip
  EXPECT_EQ(out.segments.size(), 2u);
  EXPECT_THAT(take_warnings(), Contains("[config] Skip invalid persisted output nickname"));
}

TEST_F(PersistedApply, NewLedCountGoesToControllerAndRollsBackWhenRefused) {
  PersistedDeviceConfig config;
  config.device.layout["a"] = PersistedOutputLayout{"Back", {}, {linear("l", 40), linear("r", 50)}};
  std::vector<std::pair<std::string, uint64_t>> calls;

  DeviceScopeState accepted;
  accepted.outputs = {output("a", 60)};
  auto accept = [&](std::string_view id, uint64_t leds) -> common::Status {
    calls.emplace_back(std::string(id), leds);
    return {};
  };
  ASSERT_TRUE(apply_persisted_device_config(accepted, "COM3", config, catalog_, accept).ok());
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, uint64_t>>{{"a", 90}}));
  EXPECT_EQ(accepted.outputs[0].leds_count, 90u);

  DeviceScopeState refused;
  refused.outputs = {output("a", 60)};
  auto refuse = [](std::string_view, uint64_t) -> common::Status { return common::fail("Controller lock poisoned"); };
  ASSERT_TRUE(apply_persisted_device_config(refused, "COM3", config, catalog_, refuse).ok());
  EXPECT_EQ(refused.outputs[0].leds_count, 60u);
  EXPECT_TRUE(refused.outputs[0].segments.empty());
  EXPECT_EQ(refused.outputs[0].nickname, "Back");  // nickname and transform stay
  EXPECT_THAT(take_warnings(),
              Contains("[config] Failed to apply persisted output LED count to controller; rolling back layout"));
}

TEST_F(PersistedApply, InvalidOrNonEditableLayoutsLeaveSegmentsAlone) {
  PersistedDeviceConfig config;
  config.device.layout["fixed"] = PersistedOutputLayout{std::nullopt, {}, {linear("l", 10)}};
  config.device.layout["bad"] = PersistedOutputLayout{
      std::nullopt, {}, {SegmentDefinition{"s", "S", SegmentType::Single, 2, std::nullopt, std::nullopt, {}}}};
  config.device.layout["missing"] = PersistedOutputLayout{"x", {}, {}};
  DeviceScopeState settings;
  settings.outputs = {output("fixed", 10, false), output("bad", 2)};
  ASSERT_TRUE(apply_persisted_device_config(settings, "COM3", config, catalog_, nullptr).ok());
  EXPECT_TRUE(settings.outputs[0].segments.empty());
  EXPECT_TRUE(settings.outputs[1].segments.empty());
  EXPECT_EQ(settings.outputs[1].leds_count, 2u);
  EXPECT_THAT(take_warnings(), Contains("[config] Skip invalid persisted layout"));
}

TEST_F(PersistedApply, StoredLayoutWhoseTotalWrapsIsSkipped) {
  PersistedDeviceConfig config;
  config.device.layout["a"] = PersistedOutputLayout{
      std::nullopt, {}, {linear("l", std::numeric_limits<uint64_t>::max() - 29), linear("r", 60)}};
  std::vector<uint64_t> pushed;
  auto accept = [&](std::string_view, uint64_t leds) -> common::Status {
    pushed.push_back(leds);
    return {};
  };
  DeviceScopeState settings;
  settings.outputs = {output("a", 60)};
  ASSERT_TRUE(apply_persisted_device_config(settings, "COM3", config, catalog_, accept).ok());
  EXPECT_TRUE(settings.outputs[0].segments.empty());
  EXPECT_EQ(settings.outputs[0].leds_count, 60u);
  EXPECT_TRUE(pushed.empty());
  EXPECT_THAT(take_warnings(), Contains("[config] Skip invalid persisted layout"));
}

TEST_F(PersistedApply, DevicePowerOffEndsAtTheLeaves) {
  DeviceScopeState settings;
  settings.outputs = {output("seg", 30), output("plain", 10)};
  ASSERT_TRUE(
      layout::validate_segments(settings.outputs[0], {linear("a", 10), linear("b", 10), linear("c", 10)}, catalog_)
          .ok());
  PersistedDeviceConfig config;
  config.effects.power_off = true;
  ASSERT_TRUE(apply_persisted_device_config(settings, "COM3", config, catalog_, nullptr).ok());
  EXPECT_FALSE(settings.power.off);
  EXPECT_FALSE(settings.outputs[0].power.off);
  for (const auto& segment : settings.outputs[0].segments) EXPECT_TRUE(segment.power.off) << segment.id;
  EXPECT_TRUE(settings.outputs[1].power.off);
}

TEST_F(PersistedApply, ExportAfterApplyGivesTheSameRecord) {
  DeviceScopeState settings;
  settings.nickname = "Desk";
  settings.outputs = {output("a", 30)};
  settings.brightness = 70;
  settings.screen_region = ScreenRegion::custom(1, 2, 3, 4);
  settings.mode.selected = "wave";
  settings.mode.params["wave"] = ParamObject{{"speed", 3}};
  ASSERT_TRUE(layout::validate_segments(settings.outputs[0], {linear("l", 10), linear("r", 20)}, catalog_).ok());
  settings.outputs[0].segments[1].mode.selected = "rainbow";
  settings.outputs[0].segments[1].mode.params["rainbow"] = ParamObject{{"speed", 1}};
  settings.outputs[0].segments[1].brightness = 20;
  auto config = export_of(settings, catalog_);

  DeviceScopeState fresh;
  fresh.outputs = {output("a", 30)};
  ASSERT_TRUE(apply_persisted_device_config(fresh, "COM3", config, catalog_, nullptr).ok());
  EXPECT_EQ(export_of(fresh, catalog_).write_pretty(), config.write_pretty());
  EXPECT_EQ(fresh.outputs[0].segments[1].mode.params.at("rainbow"), (ParamObject{{"speed", 1}}));
}

TEST(NormalizeNickname, Table) {
  EXPECT_EQ(*layout::normalize_nickname(std::nullopt), std::nullopt);
  EXPECT_EQ(*layout::normalize_nickname(std::string("   ")), std::nullopt);
  EXPECT_EQ(*layout::normalize_nickname(std::string("  Desk ")), "Desk");
  std::string emoji;
  for (int i = 0; i < 64; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(*layout::normalize_nickname(emoji), emoji);
  auto long_name = layout::normalize_nickname(std::string(65, 'x'));
  ASSERT_FALSE(long_name.ok());
  EXPECT_EQ(long_name.error(), "Nickname must be at most 64 characters");
}

TEST(ValidateSegments, CarriesSettingsByIdAndLiftsALoneSegmentsEffect) {
  FakeCatalog catalog({"wave"});
  OutputScopeState out = output("o", 30);
  ASSERT_TRUE(layout::validate_segments(out, {linear("a", 10), linear("b", 20)}, catalog).ok());
  out.segments[1].brightness = 33;
  ASSERT_TRUE(layout::validate_segments(out, {linear("b", 20), linear("c", 10)}, catalog).ok());
  EXPECT_EQ(out.segments[0].brightness, 33);
  EXPECT_EQ(out.segments[1].brightness, 100);

  out.segments[0].mode.selected = "wave";
  out.segments[0].brightness = 45;
  auto failed = layout::validate_segments(out, {linear("b", 29)}, catalog);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(out.segments.size(), 2u);  // untouched on error
  out.leds_count = 20;
  ASSERT_TRUE(layout::validate_segments(out, {linear("b", 20)}, catalog).ok());
  EXPECT_EQ(out.mode.selected, "wave");
  EXPECT_EQ(out.brightness, 45);
  EXPECT_FALSE(out.segments[0].mode.selected.has_value());
  EXPECT_EQ(out.segments[0].brightness, 100);
}

}  // namespace
}  // namespace manager::persisted
