// The client records of effects and their parameters.

#include "api/dto/plugin.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

namespace api::dto {
namespace {

using nlohmann::json;
using namespace plugin::effect;

plugin::core::locales::LocaleTable locales() {
  return std::make_shared<const std::vector<plugin::core::locales::PluginLocale>>(
      std::vector<plugin::core::locales::PluginLocale>{{"de", {{"opt.a", "Eins"}}}, {"en", {{"opt.a", "One"}}}});
}

json record(EffectParamKind kind, std::optional<EffectParamDependency> dependency = std::nullopt) {
  return to_json(
      manifest_param_to_dto(EffectParam{"k", "L", {}, false, std::move(kind), std::move(dependency)}, locales()));
}

std::set<std::string> keys(const json& object) {
  std::set<std::string> out;
  for (const auto& [key, value] : object.items()) out.insert(key);
  return out;
}

TEST(ParamDto, EachKindHasExactlyItsKeys) {
  using Keys = std::set<std::string>;
  const Keys head = {"type", "key", "label"};
  auto with = [&](Keys extra) {
    extra.insert(head.begin(), head.end());
    return extra;
  };
  struct Case {
    EffectParamKind kind;
    Keys keys;
  };
  const std::vector<Case> cases = {
      {SliderParam{}, with({"min", "max", "step", "default"})},
      {RangeSliderParam{}, with({"min", "max", "step", "default"})},
      {SelectParam{}, with({"default", "options"})},
      {ToggleParam{}, with({"default"})},
      {ColorParam{}, with({"default"})},
      {MultiColorParam{{"#1"}, {}, {}, {}}, with({"default"})},
      {MultiColorParam{{"#1"}, 1, 1, 2}, with({"default", "fixedCount", "minCount", "maxCount"})},
  };
  for (const auto& c : cases) {
    const auto out = record(c.kind);
    EXPECT_EQ(keys(out), c.keys) << out.dump();
  }
  EXPECT_EQ(record(RangeSliderParam{0, 10, 1, 2, 8})["type"], "range-slider");
  EXPECT_EQ(record(MultiColorParam{{"#1"}, {}, {}, {}})["type"], "multi-color");
}

TEST(ParamDto, GroupAndCollapsedFlagOnlyWhenSet) {
  auto dto = manifest_param_to_dto(EffectParam{"k", "opt.a", "A group", true, ToggleParam{}, {}}, locales());
  const auto out = to_json(dto);
  EXPECT_EQ(out["label"], (json{{"raw", "opt.a"}, {"byLocale", {{"de", "Eins"}, {"en", "One"}}}}));
  EXPECT_EQ(out["group"], (json{{"raw", "A group"}})) << "a text with a blank is not looked up";
  EXPECT_EQ(out["groupCollapsed"], true);
  dto.group_collapsed = false;
  EXPECT_FALSE(to_json(dto).contains("groupCollapsed"));
}

TEST(ParamDto, ASelectDefaultThatMatchesNoOptionBecomesTheFirstOption) {
  const double eps = std::numeric_limits<double>::epsilon();
  struct Case {
    std::vector<EffectSelectOption> options;
    double declared;
    double sent;
  };
  const std::vector<Case> cases = {
      {{{"a", 1}, {"b", 2}}, 3, 1},
      {{{"a", 1}, {"b", 2}, {"c", 3}}, 3, 3},
      // The next value after 3 is 2 eps away: no match.
      {{{"a", 1}, {"b", 3 + 2 * eps}}, 3, 1},
      // The next value after 0.5 is eps / 2 away: a match, and the declared default stays.
      {{{"a", 3}, {"b", 0.5 + eps / 2}}, 0.5, 0.5},
      {{}, 7, 7},
  };
  for (const auto& c : cases) {
    const auto out = record(SelectParam{c.options, c.declared});
    EXPECT_EQ(out["default"], json(c.sent)) << out.dump();
  }
  const auto out = record(SelectParam{{{"opt.a", 1}}, 1});
  EXPECT_EQ(
      out["options"],
      json::array({{{"label", {{"raw", "opt.a"}, {"byLocale", {{"de", "Eins"}, {"en", "One"}}}}}, {"value", 1.0}}}));
}

TEST(ParamDto, DependencyKeepsWhatItHas) {
  EXPECT_EQ(record(ToggleParam{}, EffectParamDependency{std::nullopt, std::nullopt, std::nullopt,
                                                        DependencyBehavior::Hide})["dependency"],
            (json{{"behavior", "hide"}}));
  EXPECT_EQ(
      record(ToggleParam{}, EffectParamDependency{"mode", 1, std::nullopt, DependencyBehavior::Disable})["dependency"],
      (json{{"key", "mode"}, {"equals", 1.0}, {"behavior", "disable"}}));
  EXPECT_EQ(record(ToggleParam{}, EffectParamDependency{"mode", 0, 2, DependencyBehavior::Hide})["dependency"],
            (json{{"key", "mode"}, {"equals", 0.0}, {"notEquals", 2.0}, {"behavior", "hide"}}));
  EXPECT_FALSE(record(ToggleParam{}).contains("dependency"));
}

TEST(ParamDto, NumbersThatAreNotFiniteAreNull) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto out = record(RangeSliderParam{-inf, inf, std::nan(""), 0, inf});
  EXPECT_TRUE(out["min"].is_null());
  EXPECT_TRUE(out["max"].is_null());
  EXPECT_TRUE(out["step"].is_null());
  EXPECT_EQ(out["default"], json::array({0.0, nullptr}));
}

TEST(EffectDto, IconIsAlwaysThereAndEmptyListsAreLeftOut) {
  EffectDto bare{"fx", {"Fx", {}}, std::nullopt, std::nullopt, std::nullopt, {}, {}};
  EXPECT_EQ(to_json(bare),
            (json{{"id", "fx"}, {"name", {{"raw", "Fx"}}}, {"icon", nullptr}, {"params", json::array()}}));

  EffectDto full = bare;
  full.description = plugin::core::locales::LocalizedText{"d", {}};
  full.group = plugin::core::locales::LocalizedText{"g", {{"en", "G"}}};
  full.icon = "sun";
  full.permissions = {"screen:capture"};
  full.params.push_back(manifest_param_to_dto(EffectParam{"k", "L", {}, false, ToggleParam{}, {}}, locales()));
  const auto out = to_json(full);
  EXPECT_EQ(out["icon"], "sun");
  EXPECT_EQ(out["group"], (json{{"raw", "g"}, {"byLocale", {{"en", "G"}}}}));
  EXPECT_EQ(out["description"], (json{{"raw", "d"}}));
  EXPECT_EQ(out["permissions"], json::array({"screen:capture"}));
  EXPECT_EQ(out["params"].size(), 1u);
}

}  // namespace
}  // namespace api::dto
