// New parameter values checked against an effect's declarations.

#include "plugin/effect/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace plugin::effect {
namespace {

using nlohmann::json;

EffectParam param(std::string key, EffectParamKind kind) {
  return EffectParam{std::move(key), "L", {}, false, kind, {}};
}

std::vector<EffectParam> declarations() {
  return {
      param("speed", SliderParam{0, 100, 1, 50}),
      param("band", RangeSliderParam{0, 100, 1, 10, 90}),
      param("mode", SelectParam{{{"A", 1}, {"B", 2}, {"C", 3}}, 1}),
      param("any", SelectParam{{}, 0}),
      param("on", ToggleParam{true}),
      param("tint", ColorParam{"#FFFFFF"}),
      param("fixed", MultiColorParam{{"a", "b", "c"}, 3, {}, {}}),
      param("some", MultiColorParam{{"a", "b"}, {}, 2, 3}),
      param("inverted", SliderParam{10, 0, 1, 5}),
      param("inverted_band", RangeSliderParam{10, 0, 1, 0, 10}),
      param("open", MultiColorParam{{"a"}, {}, {}, {}}),
      param("wide", MultiColorParam{{"a"}, {}, {}, manager::kMaxParamItems * 4}),
  };
}

common::Result<manager::ParamObject> check(const json& values) {
  return validate_param_values("fx", declarations(), values);
}

// Texts of `chars` characters; "é" takes two bytes, so only a count of characters tells them apart.
const std::string kLongest(common::kMaxShortTextChars, 'F');
const std::string kTooLong(common::kMaxShortTextChars + 1, 'F');
std::string accents(size_t chars) {
  std::string out;
  for (size_t i = 0; i < chars; ++i) out += "\xC3\xA9";
  return out;
}
json colors(size_t n) { return json(std::vector<std::string>(n, "#FF8000")); }

TEST(EffectParamValidation, StoresAcceptedValuesInTheirStoredForm) {
  struct Case {
    json values;
    manager::ParamObject stored;
  };
  const std::vector<Case> cases = {
      {json::object(), {}},
      {{{"speed", 150}}, {{"speed", json(100.0)}}},
      {{{"speed", -3}}, {{"speed", json(0.0)}}},
      {{{"speed", 5}}, {{"speed", json(5.0)}}},
      {{{"band", {80, 20}}}, {{"band", json::array({20.0, 80.0})}}},
      {{{"band", {-5, 200}}}, {{"band", json::array({0.0, 100.0})}}},
      {{{"mode", 2}}, {{"mode", json(2.0)}}},
      {{{"mode", 2.0}}, {{"mode", json(2.0)}}},
      {{{"any", 7.5}}, {{"any", json(7.5)}}},
      {{{"on", false}}, {{"on", false}}},
      {{{"tint", "not checked"}}, {{"tint", "not checked"}}},
      {{{"fixed", {"x", "y", "z"}}}, {{"fixed", json::array({"x", "y", "z"})}}},
      {{{"some", {"x", "y", "z"}}, {"on", true}}, {{"some", json::array({"x", "y", "z"})}, {"on", true}}},
      {{{"tint", kLongest}}, {{"tint", kLongest}}},
      {{{"tint", accents(common::kMaxShortTextChars)}}, {{"tint", accents(common::kMaxShortTextChars)}}},
      {{{"open", colors(manager::kMaxParamItems)}}, {{"open", colors(manager::kMaxParamItems)}}},
      {{{"open", {kLongest}}}, {{"open", {kLongest}}}},
  };
  for (const auto& c : cases) {
    auto stored = check(c.values);
    ASSERT_TRUE(stored.ok()) << c.values.dump() << ": " << stored.error();
    EXPECT_EQ(*stored, c.stored) << c.values.dump();
    for (const auto& [key, value] : *stored) {
      EXPECT_TRUE(manager::within_param_bounds(value)) << key << ": what is accepted also loads as stored";
      if (value.is_number()) {
        EXPECT_TRUE(value.is_number_float()) << key << " is stored as a floating-point number";
      }
    }
  }
}

TEST(EffectParamValidation, RefusesWithTheMessageOfTheFirstFailingKey) {
  struct Case {
    json values;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"nope", 1}}, "Effect 'fx' has no parameter 'nope'"},
      {{{"speed", 1}, {"zzz", 1}}, "Effect 'fx' has no parameter 'zzz'"},
      {{{"speed", "50"}}, "Param 'speed' must be a number"},
      {{{"band", 5}}, "Param 'band' must be an array of two numbers"},
      {{{"band", {1}}}, "Param 'band' must contain exactly two numbers"},
      {{{"band", {"1", "x"}}}, "Param 'band' value at index 0 must be a number"},
      {{{"band", {1, "x"}}}, "Param 'band' value at index 1 must be a number"},
      {{{"mode", "2"}}, "Param 'mode' must be a number"},
      {{{"mode", 4}}, "Param 'mode' must match one of the declared select options"},
      {{{"mode", 2.0000001}}, "Param 'mode' must match one of the declared select options"},
      {{{"on", 1}}, "Param 'on' must be a boolean"},
      {{{"tint", 255}}, "Param 'tint' must be a string"},
      {{{"fixed", "#fff"}}, "Param 'fixed' must be an array of color strings"},
      // The count is checked before the elements.
      {{{"fixed", {1, 2}}}, "Param 'fixed' must contain exactly 3 colors"},
      {{{"fixed", {"a", 5, "c"}}}, "Param 'fixed' color at index 1 must be a string"},
      {{{"some", {"a"}}}, "Param 'some' must contain at least 2 colors"},
      {{{"some", {"a", "b", "c", "d"}}}, "Param 'some' must contain at most 3 colors"},
      // Keys are visited in ascending order: "band" is named before "speed".
      {{{"speed", "x"}, {"band", 1}}, "Param 'band' must be an array of two numbers"},
      // A declaration whose range is empty refuses values instead of clamping into it.
      {{{"inverted", 5}}, "Param 'inverted' has an empty range (10 > 0)"},
      {{{"inverted_band", {1, 2}}}, "Param 'inverted_band' has an empty range (10 > 0)"},
      {{{"inverted", "x"}}, "Param 'inverted' must be a number"},
      // A colour is as short as a nickname, and a colour list bounded even where nothing is declared.
      {{{"tint", kTooLong}}, "Param 'tint' must be at most 64 characters"},
      {{{"tint", accents(common::kMaxShortTextChars + 1)}}, "Param 'tint' must be at most 64 characters"},
      {{{"tint", "#" + std::string(size_t{10} << 20, 'F')}}, "Param 'tint' must be at most 64 characters"},
      {{{"open", {"#FF8000", kTooLong}}}, "Param 'open' color at index 1 must be at most 64 characters"},
      // The element types are all looked at before their lengths.
      {{{"open", {kTooLong, 5}}}, "Param 'open' color at index 1 must be a string"},
      {{{"open", colors(manager::kMaxParamItems + 1)}}, "Param 'open' must contain at most 1024 colors"},
      {{{"wide", colors(manager::kMaxParamItems + 1)}}, "Param 'wide' must contain at most 1024 colors"},
  };
  for (const auto& c : cases) {
    auto stored = check(c.values);
    ASSERT_FALSE(stored.ok()) << c.values.dump();
    EXPECT_EQ(stored.error(), c.message) << c.values.dump();
  }
}

TEST(EffectParamValidation, TheFirstDeclarationOfARepeatedKeyDecides) {
  const std::vector<EffectParam> params = {param("k", ToggleParam{}), param("k", SliderParam{})};
  EXPECT_TRUE(validate_param_values("fx", params, {{"k", true}}).ok());
  EXPECT_FALSE(validate_param_values("fx", params, {{"k", 5}}).ok());
}

// A stored value past these bounds is one that validation refuses, whatever its kind.
TEST(EffectParamValidation, StoredValuesPastTheBoundsOfAnyKindAreRecognised) {
  const std::vector<json> refused = {
      json(kTooLong),
      json(accents(common::kMaxShortTextChars + 1)),
      colors(manager::kMaxParamItems + 1),
      json::array({"#FF8000", kTooLong}),
      // Nested lists and objects, which no kind stores, are bounded by all their items together.
      json::array({colors(manager::kMaxParamItems / 2), colors(manager::kMaxParamItems / 2)}),
      json::object({{"a", json::array({kTooLong})}}),
      json::object({{kTooLong, 1}}),
  };
  for (const auto& value : refused) EXPECT_FALSE(manager::within_param_bounds(value)) << value.dump().substr(0, 80);
  EXPECT_TRUE(manager::within_param_bounds(json::array({colors(8), json::object({{"k", kLongest}})})));
}

}  // namespace
}  // namespace plugin::effect
