// The effect catalog over the effect registry and the effect enabled map.

#include "plugin/effect/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/core/enabled.h"
#include "plugin/effect/registry.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace plugin::effect::catalog {
namespace {

using nlohmann::json;

class EffectCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::capture_log().take();
    reset();
  }
  void TearDown() override { reset(); }

  static void reset() {
    registry::slot().store({});
    core::enabled::set_effect_enabled_map({});
  }

  // An effect plugin in its own folder; `fields` are added to its manifest's members.
  core::ScannedPlugin plugin(const std::string& id, const std::string& fields = "") {
    core::ScannedPlugin out;
    out.dir = dir_ / id;
    std::filesystem::create_directories(out.dir);
    out.manifest.id = id;
    out.manifest.name = id + ".name";
    out.manifest.version = "1.0.0";
    out.manifest.publisher = "Acme";
    out.manifest.type = "effect";
    out.manifest.language = "lua";
    out.manifest.entry = "init.lua";
    out.entry_path = out.dir / "init.lua";
    out.manifest_json = R"({"id":")" + id + R"(","type":"effect")" + (fields.empty() ? "" : "," + fields) + "}";
    return out;
  }

  static std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const auto& info : list_effects()) ids.push_back(info.id);
    return ids;
  }

  test_support::TempDir dir_;
};

class RecordingFactory final : public EffectFactory {
 public:
  common::Result<std::unique_ptr<Effect>> create(const registry::EffectPluginEntry& entry) const override {
    asked.push_back(entry.info.id);
    return common::fail("runtime says no to " + entry.info.id);
  }
  mutable std::vector<std::string> asked;
};

TEST_F(EffectCatalogTest, ListsTurnOffFirstThenTheEnabledEffectsInRegistryOrder) {
  registry::load_effect_manifests({plugin("c"), plugin("b"), plugin("a")}, true);
  core::enabled::set_effect_enabled_map({{"b", false}, {"a", true}, {"not.installed", false}});

  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"turn_off", "c", "a"}));
  const auto turn_off = list_effects().front();
  EXPECT_EQ(turn_off.name, "Turn Off");
  EXPECT_TRUE(turn_off.params->empty());
  EXPECT_EQ(default_params("turn_off"), ParamObject{});

  // A change of flag shows in the next call.
  core::enabled::effect_map().set({"b"}, true);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"turn_off", "c", "b", "a"}));
}

TEST_F(EffectCatalogTest, ADisabledEffectDoesNotExistForAnyOperation) {
  registry::load_effect_manifests({plugin("off", R"("params":[{"key":"k","label":"K"}])"), plugin("on")}, true);
  core::enabled::set_effect_enabled_map({{"off", false}});
  const RegistryCatalog catalog;

  EXPECT_FALSE(effect_params("off").has_value());
  EXPECT_FALSE(default_params("off").has_value());
  EXPECT_FALSE(describe_effect_params("off").has_value());
  EXPECT_FALSE(catalog.knows("off"));
  EXPECT_FALSE(catalog.default_params("off").has_value());
  EXPECT_EQ(catalog.validate_params("off", {{"k", 1}}).error(), "Effect 'off' not found");
  EXPECT_EQ(catalog.instantiate_effect("off").error(), "Effect plugin 'off' is disabled");
  auto unknown = collect_default_params({{"off", {}}, {"on", {}}, {"gone", {}}, {"turn_off", {}}});
  std::sort(unknown.begin(), unknown.end());
  EXPECT_EQ(unknown, (std::vector<std::string>{"gone", "off"}));

  EXPECT_TRUE(catalog.knows("on"));
  EXPECT_TRUE(catalog.knows("turn_off"));
  EXPECT_FALSE(catalog.knows("ON")) << "ids are compared byte for byte";
}

// Callers keep what they worked out from the answers while the generation stands, so every
// change that can alter an answer must move it.
TEST_F(EffectCatalogTest, GenerationMovesWithEveryChangeOfTheAnswers) {
  const RegistryCatalog catalog;
  auto generation = catalog.generation();
  ASSERT_TRUE(generation.has_value());
  auto moved = [&] {
    const auto now = catalog.generation();
    const bool changed = now != generation;
    generation = now;
    return changed;
  };
  EXPECT_FALSE(moved()) << "asking again changes nothing";
  registry::load_effect_manifests({plugin("fx")}, true);
  EXPECT_TRUE(moved()) << "plugins loaded";
  EXPECT_TRUE(catalog.knows("fx"));
  EXPECT_FALSE(moved());
  core::enabled::effect_map().set({"fx"}, false);
  EXPECT_TRUE(moved()) << "disabled";
  core::enabled::effect_map().set_and_snapshot({"fx"}, true);
  EXPECT_TRUE(moved()) << "enabled";
  core::enabled::set_effect_enabled_map({{"fx", false}});
  EXPECT_TRUE(moved()) << "enabled map replaced";
  registry::slot().store({});
  EXPECT_TRUE(moved()) << "plugins removed";
}

TEST_F(EffectCatalogTest, InstantiationAsksTheFactoryOnlyForAKnownEnabledEffect) {
  registry::load_effect_manifests({plugin("fx")}, true);
  auto factory = std::make_shared<RecordingFactory>();
  const RegistryCatalog with_runtime(factory);
  EXPECT_EQ(with_runtime.instantiate_effect("nope").error(), "Effect 'nope' not found");
  EXPECT_EQ(with_runtime.instantiate_effect("fx").error(), "runtime says no to fx");
  EXPECT_EQ(factory->asked, std::vector<std::string>{"fx"});
  EXPECT_EQ(RegistryCatalog().instantiate_effect("fx").error(), "Effect 'fx' cannot run: no effect runtime");
}

TEST_F(EffectCatalogTest, DefaultsAndDescriptorsFollowTheDeclarations) {
  auto fx = plugin("fx", R"("params":[
      {"key":"speed","label":"label.speed","group":"Motion","groupCollapsed":true,"min":1,"max":10,"step":0.5,"default":3},
      {"key":"band","label":"Band","kind":"range-slider","default":[80,20]},
      {"key":"mode","label":"Mode","kind":"select","default":2,"options":[{"label":"opt.one","value":1},{"label":"Two words","value":2}]},
      {"key":"on","label":"On","kind":"toggle","default":true,"dependency":{"key":"mode","equals":2,"notEquals":true,"behavior":"hide"}},
      {"key":"tint","label":"Tint","kind":"color","dependency":{"equals":1}},
      {"key":"colors","label":"Colors","kind":"multi_color","default":["#1","#2"],"minCount":1},
      {"key":"speed","label":"Again","kind":"toggle"}])");
  std::filesystem::create_directories(fx.dir / "locales");
  test_support::write_file(fx.dir / "locales" / "en.json", R"({"opt":{"one":"One"},"label.speed":"Speed"})");
  test_support::write_file(fx.dir / "locales" / "de.json", R"({"opt.one":"Eins"})");
  registry::load_effect_manifests({fx}, true);

  // The later "speed" wins in the default object.
  EXPECT_EQ(default_params("fx"), (ParamObject{{"speed", false},
                                               {"band", json::array({20.0, 80.0})},
                                               {"mode", 2.0},
                                               {"on", true},
                                               {"tint", "#FFFFFF"},
                                               {"colors", json::array({"#1", "#2"})}}));
  EXPECT_EQ(RegistryCatalog().default_params("fx"), default_params("fx"));

  auto described = describe_effect_params("fx");
  ASSERT_TRUE(described.has_value());
  ASSERT_EQ(described->size(), 7u) << "the descriptor list keeps both parameters named speed";
  const std::vector<json> expected = {
      {{"key", "speed"},
       {"label", {{"raw", "label.speed"}, {"byLocale", {{"en", "Speed"}}}}},
       {"group", {{"raw", "Motion"}}},
       {"type", "slider"},
       {"min", 1.0},
       {"max", 10.0},
       {"step", 0.5},
       {"default", 3.0}},
      {{"key", "band"},
       {"label", {{"raw", "Band"}}},
       {"type", "range-slider"},
       {"min", 0.0},
       {"max", 100.0},
       {"step", 1.0},
       {"default", {20.0, 80.0}}},
      {{"key", "mode"},
       {"label", {{"raw", "Mode"}}},
       {"type", "select"},
       {"default", 2.0},
       {"options",
        {{{"label", {{"raw", "opt.one"}, {"byLocale", {{"de", "Eins"}, {"en", "One"}}}}}, {"value", 1.0}},
         {{"label", {{"raw", "Two words"}}}, {"value", 2.0}}}}},
      {{"key", "on"},
       {"label", {{"raw", "On"}}},
       {"type", "toggle"},
       {"default", true},
       {"dependency", {{"key", "mode"}, {"equals", 2.0}, {"not_equals", 1.0}, {"behavior", "hide"}}}},
      {{"key", "tint"},
       {"label", {{"raw", "Tint"}}},
       {"type", "color"},
       {"default", "#FFFFFF"},
       {"dependency", {{"behavior", "disable"}}}},
      {{"key", "colors"},
       {"label", {{"raw", "Colors"}}},
       {"type", "multi-color"},
       {"default", {"#1", "#2"}},
       {"minCount", 1}},
      {{"key", "speed"}, {"label", {{"raw", "Again"}}}, {"type", "toggle"}, {"default", false}},
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*described)[i], expected[i]) << i;
}

TEST_F(EffectCatalogTest, AnEffectWithoutParametersHasEmptyDefaultsAndDescriptors) {
  registry::load_effect_manifests({plugin("bare", R"("category":"Basic","icon":"dot")")}, true);
  EXPECT_EQ(default_params("bare"), ParamObject{});
  EXPECT_EQ(describe_effect_params("bare"), std::vector<json>{});
  auto info = effect_params("bare");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->category, "Basic");
  EXPECT_EQ(info->icon, "dot");
  EXPECT_EQ(info->name, "bare.name");
  EXPECT_EQ(describe_effect_params("turn_off"), std::vector<json>{});
}

TEST_F(EffectCatalogTest, ValidationUsesTheEffectsDeclarations) {
  registry::load_effect_manifests({plugin("fx", R"("params":[{"key":"level","label":"L","max":10}])")}, true);
  const RegistryCatalog catalog;
  auto stored = catalog.validate_params("fx", {{"level", 50}});
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, (ParamObject{{"level", 10.0}}));
  EXPECT_EQ(catalog.validate_params("fx", {{"x", 1}}).error(), "Effect 'fx' has no parameter 'x'");
  EXPECT_EQ(catalog.validate_params("nope", json::object()).error(), "Effect 'nope' not found");
  EXPECT_TRUE(catalog.validate_params("turn_off", json::object()).ok());
}

TEST_F(EffectCatalogTest, APluginWithABadManifestIsLeftOutAndLogged) {
  registry::load_effect_manifests({plugin("broken", R"("params":{"key":"k"})"),
                                   plugin("odd", R"("params":[{"key":"k","label":"L","kind":"wheel"}])"),
                                   plugin("odd", R"("params":[{"key":"k","label":"L"}])"), plugin("fine")},
                                  true);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"turn_off", "odd", "fine"}))
      << "a plugin refused for its parameters lets a later one with the same id in";
  EXPECT_EQ(test_support::capture_log().count("[plugins] Failed to load effect plugin"), 2u);
  EXPECT_EQ(test_support::capture_log().count("[plugins] Loaded effect plugin"), 2u);
}

TEST_F(EffectCatalogTest, CopiedEntriesShareTheParameterListAndLocales) {
  registry::load_effect_manifests({plugin("fx", R"("params":[{"key":"k","label":"L"}])")}, true);
  auto copy = registry::find_effect("fx");
  ASSERT_TRUE(copy.has_value());
  const auto held = registry::snapshot();
  EXPECT_EQ(copy->params.get(), held->front().params.get());
  EXPECT_EQ(effect_params("fx")->params.get(), held->front().params.get());
  EXPECT_EQ(effect_params("fx")->locales.get(), held->front().info.locales.get());

  // An old snapshot keeps its entries after the registry is rebuilt without them.
  registry::load_effect_manifests({}, true);
  EXPECT_FALSE(registry::find_effect("fx").has_value());
  EXPECT_EQ(held->front().params->front().key, "k");
}

}  // namespace
}  // namespace plugin::effect::catalog
