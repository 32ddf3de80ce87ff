// Reading the effect-only part of manifest.json and loading its parameter declarations.

#include "plugin/effect/params.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plugin::effect {
namespace {

using nlohmann::json;

// The parameter list of a manifest whose "params" member is `params_json`.
common::Result<std::vector<EffectParam>> load(const std::string& params_json) {
  auto manifest = read_effect_manifest(R"({"params":)" + params_json + "}");
  if (!manifest) return common::fail("read: " + manifest.error());
  return normalize_params(manifest->params);
}

EffectParam load_one(const std::string& param_json) {
  auto params = load("[" + param_json + "]");
  EXPECT_TRUE(params.ok()) << (params.ok() ? "" : params.error());
  if (!params || params->size() != 1) return {};
  return params->front();
}

TEST(EffectManifestReader, ReadsTheThreeEffectFieldsAndSkipsEveryOtherKey) {
  auto manifest = read_effect_manifest(
      R"({"id":"x","type":"effect","category":"Ambient","icon":"sun","params":[{"key":"a","label":"A"}],
          "extra":{"params":[1,2]}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->category, "Ambient");
  EXPECT_EQ(manifest->icon, "sun");
  ASSERT_TRUE(manifest->params.has_value());
  EXPECT_EQ(manifest->params->size(), 1u);

  for (const char* text : {"{}", R"({"params":null,"category":null,"icon":null})"}) {
    auto bare = read_effect_manifest(text);
    ASSERT_TRUE(bare.ok()) << text;
    EXPECT_FALSE(bare->category || bare->icon) << text;
    auto params = normalize_params(bare->params);
    ASSERT_TRUE(params.ok());
    EXPECT_TRUE(params->empty()) << text;
  }
}

TEST(EffectManifestReader, AcceptsEverySecondSpelling) {
  auto manifest = read_effect_manifest(R"({"params":[
      {"key":"t","label":"T","type":"toggle","group_collapsed":true},
      {"key":"m","label":"M","kind":"multi_color","default":["#1","#2"],"fixed_count":2,"min_count":2,"max_count":2},
      {"key":"d","label":"D","dependency":{"key":"t","notEquals":false}}]})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  const auto& p = *manifest->params;
  EXPECT_EQ(p[0].kind, "toggle");
  EXPECT_TRUE(p[0].group_collapsed);
  EXPECT_EQ(p[1].fixed_count, 2u);
  EXPECT_EQ(p[1].min_count, 2u);
  EXPECT_EQ(p[1].max_count, 2u);
  ASSERT_TRUE(p[2].dependency.has_value());
  EXPECT_EQ(p[2].dependency->not_equals, json(false));
}

TEST(EffectManifestReader, RefusesMalformedManifestsWithTheReadersMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"params":[{"label":"L"}]})", "missing field `key` at line 1 column 24"},
      {R"({"params":[{}]})", "missing field `key` at line 1 column 13"},
      {R"({"params":[{"key":"k"}]})", "missing field `label` at line 1 column 22"},
      {R"({"params":[{"key":"k","label":"L","kind":"slider","type":"toggle"}]})",
       "duplicate field `kind` at line 1 column 56"},
      {R"({"params":[{"key":"k","label":"L","type":"toggle","type":"toggle"}]})",
       "duplicate field `kind` at line 1 column 56"},
      {R"({"params":[{"key":"k","label":"L","groupCollapsed":true,"group_collapsed":true}]})",
       "duplicate field `groupCollapsed` at line 1 column 73"},
      {R"({"params":[{"key":"k","label":"L","fixedCount":1,"fixed_count":1}]})",
       "duplicate field `fixedCount` at line 1 column 62"},
      {R"({"params":[{"key":"k","label":"L","dependency":{"notEquals":1,"not_equals":2}}]})",
       "duplicate field `not_equals` at line 1 column 74"},
      {R"({"params":[{"key":"k","label":"L","groupCollapsed":null}]})",
       "invalid type: null, expected a boolean at line 1 column 55"},
      {R"({"params":[{"key":"k","label":"L","fixedCount":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"params":[{"key":"k","label":"L","minCount":2.5}]})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 48"},
      {R"({"params":[{"key":"k","label":"L","min":"0"}]})",
       "invalid type: string \"0\", expected f64 at line 1 column 43"},
      {R"({"params":[{"key":"k","label":"L","options":[{"label":"A"}]}]})",
       "missing field `value` at line 1 column 58"},
      {R"({"params":[{"key":"k","label":"L","dependency":"x"}]})",
       "invalid type: string \"x\", expected struct ManifestDependency at line 1 column 50"},
      {R"({"params":[5]})", "invalid type: integer `5`, expected struct ManifestParam at line 1 column 12"},
      {R"({"params":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"("effect")", "invalid type: string \"effect\", expected struct EffectManifest at line 1 column 8"},
      {R"({"params":[["k","L"]]})",
       "invalid length 2, expected struct ManifestParam with 14 elements at line 1 column 20"},
      // groupCollapsed alone may be left off; the next missing element is named.
      {R"({"params":[["k","L","G"]]})",
       "invalid length 4, expected struct ManifestParam with 14 elements at line 1 column 24"},
      {R"({"params":[["k","L",null,false,null,null,null,null,null,null,null,null,null]]})",
       "invalid length 13, expected struct ManifestParam with 14 elements at line 1 column 76"},
      {R"({"params":[{"key":"k","label":"L","options":[["A"]]}]})",
       "invalid length 1, expected struct ManifestSelectOption with 2 elements at line 1 column 50"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto manifest = read_effect_manifest(c.text);
    ASSERT_FALSE(manifest.ok()) << c.text;
    EXPECT_EQ(manifest.error(), c.message) << c.text;
  }
}

TEST(EffectManifestReader, ReadsTheArrayFormOfEveryRecord) {
  auto manifest = read_effect_manifest(
      R"([null,"icon",[["k","L","G",true,"select",2,null,null,null,[["One",1],["Two",2]],["x",1,null,"hide"],null,null,null]]])");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  auto params = normalize_params(manifest->params);
  ASSERT_TRUE(params.ok()) << params.error();
  const auto& p = params->at(0);
  EXPECT_EQ(p.group, "G");
  EXPECT_TRUE(p.group_collapsed);
  const auto& select = std::get<SelectParam>(p.kind);
  EXPECT_EQ(select.default_value, 2);
  ASSERT_EQ(select.options.size(), 2u);
  EXPECT_EQ(select.options[1].label, "Two");
  ASSERT_TRUE(p.dependency.has_value());
  EXPECT_EQ(p.dependency->equals, 1);
  EXPECT_EQ(p.dependency->behavior, DependencyBehavior::Hide);
}

TEST(EffectParamLoading, FillsEveryMissingValueByKind) {
  struct Case {
    std::string param;
    EffectParamKind expected;
  };
  const std::vector<Case> cases = {
      {R"({"key":"k","label":"L"})", SliderParam{0, 100, 1, 0}},
      {R"({"key":"k","label":"L","min":10})", SliderParam{10, 100, 1, 10}},
      {R"({"key":"k","label":"L","min":10,"default":"50"})", SliderParam{10, 100, 1, 10}},
      {R"({"key":"k","label":"L","max":100,"default":500})", SliderParam{0, 100, 1, 500}},
      {R"({"key":"k","label":"L","min":2.5,"max":10,"step":0.5})", SliderParam{2.5, 10, 0.5, 2.5}},
      {R"({"key":"k","label":"L","kind":"range-slider","default":[80,20]})", RangeSliderParam{0, 100, 1, 20, 80}},
      {R"({"key":"k","label":"L","kind":"range_slider","min":5,"max":7})", RangeSliderParam{5, 7, 1, 5, 7}},
      {R"({"key":"k","label":"L","kind":"range-slider","min":5,"max":7,"default":null})",
       RangeSliderParam{5, 7, 1, 5, 7}},
      {R"({"key":"k","label":"L","kind":"select","options":[{"label":"A","value":1}]})", SelectParam{{{"A", 1}}, 0}},
      {R"({"key":"k","label":"L","kind":"select","default":"2"})", SelectParam{{}, 0}},
      {R"({"key":"k","label":"L","kind":"select","default":3})", SelectParam{{}, 3}},
      {R"({"key":"k","label":"L","kind":"toggle"})", ToggleParam{false}},
      {R"({"key":"k","label":"L","kind":"toggle","default":1})", ToggleParam{false}},
      {R"({"key":"k","label":"L","kind":"toggle","default":true})", ToggleParam{true}},
      {R"({"key":"k","label":"L","kind":"color","default":255})", ColorParam{"#FFFFFF"}},
      {R"({"key":"k","label":"L","kind":"color","default":"not a colour"})", ColorParam{"not a colour"}},
      {R"({"key":"k","label":"L","kind":"multi-color"})", MultiColorParam{{"#FFFFFF"}, {}, {}, {}}},
      {R"({"key":"k","label":"L","kind":"multi_color","default":null})", MultiColorParam{{"#FFFFFF"}, {}, {}, {}}},
      {R"({"key":"k","label":"L","kind":"multi-color","default":["a","b"],"minCount":1,"maxCount":3})",
       MultiColorParam{{"a", "b"}, {}, 1, 3}},
  };
  auto same = [](const EffectParamKind& a, const EffectParamKind& b) {
    return kind_name(a) == kind_name(b) && default_value_json(a) == default_value_json(b) &&
           std::visit(
               [&](const auto& x) {
                 using T = std::decay_t<decltype(x)>;
                 const auto& y = std::get<T>(b);
                 if constexpr (std::is_same_v<T, SliderParam>)
                   return x.min == y.min && x.max == y.max && x.step == y.step;
                 if constexpr (std::is_same_v<T, RangeSliderParam>)
                   return x.min == y.min && x.max == y.max && x.step == y.step;
                 if constexpr (std::is_same_v<T, SelectParam>) {
                   if (x.options.size() != y.options.size()) return false;
                   for (size_t i = 0; i < x.options.size(); ++i) {
                     if (x.options[i].label != y.options[i].label || x.options[i].value != y.options[i].value) {
                       return false;
                     }
                   }
                   return true;
                 }
                 if constexpr (std::is_same_v<T, MultiColorParam>)
                   return x.fixed_count == y.fixed_count && x.min_count == y.min_count && x.max_count == y.max_count;
                 return true;
               },
               a);
  };
  for (const auto& c : cases) {
    auto param = load_one(c.param);
    EXPECT_TRUE(same(param.kind, c.expected))
        << c.param << " loaded as " << kind_name(param.kind) << " " << default_value_json(param.kind).dump();
  }
}

TEST(EffectParamLoading, KeepsTheCommonFieldsAndLoadsRepeatedOrOddKeys) {
  auto params = load(R"([{"key":"","label":"a.b","group":"g","groupCollapsed":true},
                         {"key":"__x","label":"L"},{"key":"__x","label":"M","kind":"toggle"}])");
  ASSERT_TRUE(params.ok()) << params.error();
  ASSERT_EQ(params->size(), 3u);
  EXPECT_EQ((*params)[0].label, "a.b");
  EXPECT_EQ((*params)[0].group, "g");
  EXPECT_TRUE((*params)[0].group_collapsed);
  EXPECT_EQ((*params)[1].key, "__x");
  EXPECT_EQ(kind_name((*params)[2].kind), "toggle");
}

TEST(EffectParamLoading, LoadsDependenciesWithAndWithoutKey) {
  auto keyed = load_one(R"({"key":"k","label":"L","dependency":{"key":"on","equals":true,"not_equals":2.5}})");
  ASSERT_TRUE(keyed.dependency.has_value());
  EXPECT_EQ(keyed.dependency->key, "on");
  EXPECT_EQ(keyed.dependency->equals, 1.0);
  EXPECT_EQ(keyed.dependency->not_equals, 2.5);
  EXPECT_EQ(keyed.dependency->behavior, DependencyBehavior::Disable);

  auto falsy = load_one(R"({"key":"k","label":"L","dependency":{"key":"on","equals":false,"notEquals":null}})");
  EXPECT_EQ(falsy.dependency->equals, 0.0);
  EXPECT_FALSE(falsy.dependency->not_equals.has_value());

  // Without a key the dependency keeps its behaviour alone.
  auto bare = load_one(R"({"key":"k","label":"L","dependency":{"equals":true,"behavior":"hide"}})");
  ASSERT_TRUE(bare.dependency.has_value());
  EXPECT_FALSE(bare.dependency->key.has_value());
  EXPECT_FALSE(bare.dependency->equals.has_value());
  EXPECT_EQ(bare.dependency->behavior, DependencyBehavior::Hide);

  auto empty = load_one(R"({"key":"k","label":"L","dependency":{}})");
  ASSERT_TRUE(empty.dependency.has_value());
  EXPECT_EQ(empty.dependency->behavior, DependencyBehavior::Disable);
}

TEST(EffectParamLoading, RefusesTheWholeListWithTheFirstFailure) {
  struct Case {
    std::string params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"([{"key":"k","label":"L","kind":"Slider"}])", "Unsupported param kind 'Slider'"},
      {R"([{"key":"k","label":"L","kind":"multi-Color"}])", "Unsupported param kind 'multi-Color'"},
      {R"([{"key":"k","label":"L","dependency":{"behavior":"Hide"}}])", "Unknown dependency behavior 'Hide'"},
      {R"([{"key":"k","label":"L","dependency":{"key":"a","equals":"on"}}])",
       R"(Dependency field 'equals' must be a number or boolean, got String("on"))"},
      {R"([{"key":"k","label":"L","dependency":{"not_equals":[1,"a"]}}])",
       R"(Dependency field 'not_equals' must be a number or boolean, got Array [Number(1), String("a")])"},
      // The dependency is checked before the kind, the behaviour before the values.
      {R"([{"key":"k","label":"L","kind":"nope","dependency":{"behavior":"x","equals":"y"}}])",
       "Unknown dependency behavior 'x'"},
      {R"([{"key":"r","label":"L","kind":"range-slider","default":5}])",
       "Param 'r' default must be an array of two numbers for kind 'range-slider'"},
      {R"([{"key":"r","label":"L","kind":"range-slider","default":[1,2,3]}])",
       "Param 'r' default must contain exactly two numbers for kind 'range-slider'"},
      {R"([{"key":"r","label":"L","kind":"range-slider","default":["1","2"]}])",
       "Param 'r' default value at index 0 must be a number for kind 'range-slider'"},
      {R"([{"key":"r","label":"L","kind":"range-slider","default":[1,null]}])",
       "Param 'r' default value at index 1 must be a number for kind 'range-slider'"},
      {R"([{"key":"m","label":"L","kind":"multi-color","default":"#fff"}])",
       "Param 'm' default must be an array of hex color strings for kind 'multi-color'"},
      {R"([{"key":"m","label":"L","kind":"multi-color","default":[]}])",
       "Param 'm' default must contain at least one color for kind 'multi-color'"},
      {R"([{"key":"m","label":"L","kind":"multi-color","default":["a",1,2]}])",
       "Param 'm' default color at index 1 must be a string"},
      {R"([{"key":"ok","label":"L"},{"key":"bad","label":"L","kind":"wheel"},{"key":"x","label":"L","kind":"y"}])",
       "Unsupported param kind 'wheel'"},
  };
  for (const auto& c : cases) {
    auto params = load(c.params);
    ASSERT_FALSE(params.ok()) << c.params;
    EXPECT_EQ(params.error(), c.message) << c.params;
  }
}

TEST(EffectParamLoading, ChecksMultiColorCountsInOrder) {
  struct Case {
    std::string counts;  // members added to a multi-color parameter "m"
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("default":null,"fixedCount":3)", "Param 'm' default length (1) must equal fixedCount (3)"},
      // fixedCount against minCount comes first, although the default has the fixed length.
      {R"("default":["a","b","c"],"fixedCount":3,"minCount":2)",
       "Param 'm' fixedCount (3) must match minCount (2) when both are set"},
      {R"("default":["a","b","c"],"fixedCount":3,"minCount":3,"maxCount":4)",
       "Param 'm' fixedCount (3) must match maxCount (4) when both are set"},
      // maxCount below minCount is named before the length.
      {R"("default":["a"],"minCount":2,"maxCount":1)",
       "Param 'm' maxCount (1) must be greater than or equal to minCount (2)"},
      {R"("minCount":2)", "Param 'm' default length (1) must be at least minCount (2)"},
      {R"("default":["a","b","c"],"maxCount":2)", "Param 'm' default length (3) must not exceed maxCount (2)"},
  };
  for (const auto& c : cases) {
    auto params = load(R"([{"key":"m","label":"L","kind":"multi-color",)" + c.counts + "}]");
    ASSERT_FALSE(params.ok()) << c.counts;
    EXPECT_EQ(params.error(), c.message) << c.counts;
  }
  auto fits = load(R"([{"key":"m","label":"L","kind":"multi-color","default":["a","b"],"fixedCount":2,
                        "minCount":2,"maxCount":2}])");
  EXPECT_TRUE(fits.ok()) << fits.error();
}

TEST(EffectParamLoading, WritesValuesInDebugNotation) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json("a \"q\" \\ \n\t\x01"), R"(String("a \"q\" \\ \n\t\u{1}"))"},
      {json::array(), "Array []"},
      {json::array({nullptr, true, false, 5, -2, 2.5, "x"}),
       R"(Array [Null, Bool(true), Bool(false), Number(5), Number(-2), Number(2.5), String("x")])"},
      {json::object(), "Object {}"},
      {json{{"b", json::array({1})}, {"a", json{{"c", nullptr}}}},
       R"(Object {"a": Object {"c": Null}, "b": Array [Number(1)]})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(debug_text(value), text) << value.dump();
}

}  // namespace
}  // namespace plugin::effect
