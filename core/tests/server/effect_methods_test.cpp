// The effect list of get_effects and the telemetry category of an effect parameter.

#include "server/handler/effect_methods.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/core/enabled.h"
#include "plugin/effect/registry.h"
#include "server/handler/usage.h"
#include "server/server.h"
#include "support/temp_dir.h"

namespace server::handler {
namespace {

using nlohmann::json;

class EffectMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    plugin::effect::registry::slot().store({});
    plugin::core::enabled::set_effect_enabled_map({});
  }

  plugin::core::ScannedPlugin plugin(const std::string& id, const std::string& fields) {
    plugin::core::ScannedPlugin out;
    out.dir = dir_ / id;
    std::filesystem::create_directories(out.dir);
    out.manifest.id = id;
    out.manifest.name = "fx.name";
    out.manifest.type = "effect";
    out.manifest.language = "lua";
    out.manifest_json = "{" + fields + "}";
    return out;
  }

  test_support::TempDir dir_;
};

TEST_F(EffectMethodsTest, GetEffectsListsEnabledEffectsWithoutTurnOff) {
  auto a = plugin("a", R"("category":"group.key","params":[{"key":"k","label":"fx.name","kind":"toggle"}])");
  a.manifest.description = "Plain description";
  a.manifest.permissions = {"screen:capture"};
  std::filesystem::create_directories(a.dir / "locales");
  test_support::write_file(a.dir / "locales" / "en.json", R"({"fx":{"name":"Effect"},"group.key":"Group"})");
  plugin::effect::registry::load_effect_manifests(
      {a, plugin("off", ""), plugin("Turn_Off", R"("icon":"x")"), plugin("turn_off", "")}, true);
  plugin::core::enabled::set_effect_enabled_map({{"off", false}});

  HandlerContext ctx;
  auto result = handle_method(ctx, "get_effects", RequestParams(""));
  ASSERT_TRUE(result.ok()) << result.error();
  const json localized = {{"raw", "fx.name"}, {"byLocale", {{"en", "Effect"}}}};
  const json expected = json::array({
      {{"id", "a"},
       {"name", localized},
       {"description", {{"raw", "Plain description"}}},
       {"group", {{"raw", "group.key"}, {"byLocale", {{"en", "Group"}}}}},
       {"icon", nullptr},
       {"permissions", {"screen:capture"}},
       {"params", json::array({{{"type", "toggle"}, {"key", "k"}, {"label", localized}, {"default", false}}})}},
      {{"id", "Turn_Off"}, {"name", {{"raw", "fx.name"}}}, {"icon", "x"}, {"params", json::array()}},
  });
  EXPECT_EQ(*result, expected);
}

TEST_F(EffectMethodsTest, TurnOffIsDroppedByItsExactId) {
  std::vector<plugin::effect::catalog::EffectInfo> infos(3);
  infos[0].id = "turn_off";
  infos[1].id = "turn_off ";
  infos[2].id = "turn_off";
  for (auto& info : infos) {
    info.params = std::make_shared<const std::vector<plugin::effect::EffectParam>>();
    info.locales = std::make_shared<const std::vector<plugin::core::locales::PluginLocale>>();
  }
  auto list = effect_list_without_turn_off(infos);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, "turn_off ");
}

TEST_F(EffectMethodsTest, TelemetryCategoryOfAParameter) {
  plugin::effect::registry::load_effect_manifests({plugin("fx", R"("params":[
          {"key":"Speed","label":"L"},{"key":"animationSpeed","label":"L"},{"key":"BRIGHTNESS","label":"L"},
          {"key":"maxBrightness","label":"L"},{"key":"tint","label":"L","kind":"color"},
          {"key":"baseColor","label":"L"},{"key":"palette","label":"L","kind":"multi_color"},
          {"key":"band","label":"L","kind":"range_slider"},{"key":"mode","label":"L","kind":"select"},
          {"key":"speedColor","label":"L","kind":"toggle"},{"key":"Speed","label":"L","kind":"color"}])"),
                                                   plugin("off", R"("params":[{"key":"speed","label":"L"}])")},
                                                  true);
  plugin::core::enabled::set_effect_enabled_map({{"off", false}});
  struct Case {
    const char* key;
    const char* kind;
    const char* category;
  };
  const std::vector<Case> cases = {
      {"Speed", "slider", "speed"},  // the first parameter with the key
      {"animationSpeed", "slider", "speed"}, {"BRIGHTNESS", "slider", "brightness"},
      {"maxBrightness", "slider", "other"},  {"tint", "color", "color"},
      {"baseColor", "slider", "color"},      {"palette", "multi_color", "color"},
      {"band", "range_slider", "other"},     {"mode", "select", "other"},
      {"speedColor", "toggle", "speed"},
  };
  for (const auto& c : cases) {
    auto category = telemetry_param_category("fx", c.key);
    ASSERT_TRUE(category.has_value()) << c.key;
    EXPECT_EQ(category->kind, c.kind) << c.key;
    EXPECT_EQ(category->category, c.category) << c.key;
  }
  EXPECT_FALSE(telemetry_param_category("fx", "unknown").has_value());
  EXPECT_FALSE(telemetry_param_category("fx", "speed").has_value()) << "keys are compared byte for byte";
  EXPECT_FALSE(telemetry_param_category("off", "speed").has_value());
  EXPECT_FALSE(telemetry_param_category("nope", "speed").has_value());
}

}  // namespace
}  // namespace server::handler
