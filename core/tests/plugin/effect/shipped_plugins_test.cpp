// The effect plugins shipped in the repository's plugins folder, loaded by the real scanner and
// effect registry and listed the way get_effects shows them to clients.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "plugin/core/enabled.h"
#include "plugin/core/scan.h"
#include "plugin/effect/registry.h"
#include "server/handler/methods.h"
#include "server/server.h"
#include "support/capture_log.h"

namespace plugin::effect {
namespace {

using nlohmann::json;

class ShippedPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    test_support::capture_log().take();
  }
  void TearDown() override { reset(); }
  static void reset() {
    registry::slot().store({});
    core::enabled::set_effect_enabled_map({});
  }
};

TEST_F(ShippedPluginsTest, EveryShippedManifestLoadsWithItsParameters) {
  const auto scanned = core::scan::scan_roots({SHIPPED_PLUGINS_DIR}, 1);
  registry::load_effect_manifests(scanned, true);
  EXPECT_EQ(test_support::capture_log().take(logger::Level::Warn), std::vector<std::string>{})
      << "a shipped plugin was refused";
  EXPECT_EQ(test_support::capture_log().take(logger::Level::Error), std::vector<std::string>{});

  for (const auto& entry : registry::snapshot()) {
    EXPECT_EQ(entry.info.version, "1.0.0") << entry.info.id;
    EXPECT_EQ(entry.info.publisher, "TEVRA") << entry.info.id;
  }

  server::HandlerContext ctx;
  auto listed = server::handler::handle_method(ctx, "get_effects", server::handler::RequestParams(""));
  ASSERT_TRUE(listed.ok()) << listed.error();

  // Per effect: its permissions and, per parameter, the kind, range and default as clients get them.
  const std::map<std::string, std::pair<json, json>> expected = {
      {"core.solid_color", {nullptr, json::array({{{"key", "color"}, {"type", "color"}, {"default", "#FFFFFF"}}})}},
      {"core.rainbow_wave",
       {nullptr, json::array({{{"key", "speed"}, {"type", "slider"}, {"min", 0}, {"max", 100}, {"default", 30}},
                              {{"key", "size"}, {"type", "slider"}, {"min", 10}, {"max", 100}, {"default", 100}}})}},
      {"core.breathing",
       {nullptr, json::array({{{"key", "color"}, {"type", "color"}, {"default", "#FFFFFF"}},
                              {{"key", "speed"}, {"type", "slider"}, {"min", 1}, {"max", 100}, {"default", 30}}})}},
      {"core.screen_ambient",
       {json::array({"screen:capture"}),
        json::array({{{"key", "smoothing"}, {"type", "slider"}, {"min", 0}, {"max", 90}, {"default", 30}}})}},
      {"core.audio_spectrum",
       {json::array({"audio:capture"}),
        json::array({{{"key", "colors"}, {"type", "multi-color"}, {"default", {"#0000FF", "#00FF00", "#FF0000"}}}})}},
  };

  std::map<std::string, json> by_id;
  for (const auto& effect : *listed) by_id[effect["id"].get<std::string>()] = effect;
  ASSERT_EQ(by_id.size(), expected.size()) << listed->dump();
  for (const auto& [id, want] : expected) {
    ASSERT_TRUE(by_id.contains(id)) << id;
    const json& effect = by_id[id];
    EXPECT_EQ(effect.value("permissions", json(nullptr)), want.first) << id;
    // Every text is a key that each language of the page resolves, the others to texts of their
    // own (not the English one).
    auto translated = [&](const json& text) {
      const json& by = text.value("byLocale", json::object());
      if (!by.contains("en")) return false;
      for (const char* language : {"ru", "tr", "zh-CN", "zh-TW"}) {
        if (!by.contains(language) || by[language] == by["en"]) return false;
      }
      return true;
    };
    EXPECT_TRUE(translated(effect["name"])) << effect["name"].dump();
    EXPECT_TRUE(translated(effect["description"])) << effect["description"].dump();
    EXPECT_TRUE(effect["icon"].is_string()) << id;
    EXPECT_TRUE(effect["group"].is_object()) << id;

    const json& params = effect["params"];
    ASSERT_EQ(params.size(), want.second.size()) << params.dump();
    for (size_t i = 0; i < params.size(); ++i) {
      for (const auto& [field, value] : want.second[i].items()) {
        EXPECT_EQ(params[i][field], value) << id << " param " << i << " field " << field;
      }
      EXPECT_TRUE(translated(params[i]["label"])) << params[i]["label"].dump();
    }
  }
}

}  // namespace
}  // namespace plugin::effect
