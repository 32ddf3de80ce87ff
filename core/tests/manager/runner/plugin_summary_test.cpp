// The per-entry rules of the plugin summary records.

#include "manager/plugin_summary.h"

#include <gtest/gtest.h>

namespace manager::plugin_summary {
namespace {

TEST(PluginSummary, InstallSourceComesFromTheBuiltInFlagTheRegistryAndTheDevFolder) {
  const std::set<std::string, std::less<>> dev = {"dev.plugin"};
  struct Case {
    const char* id;
    bool built_in;
    std::optional<std::string> registry;
    InstallSource expected;
  };
  const std::vector<Case> cases = {
      {"plain", false, std::nullopt, {"manual", false}},
      {"dev.plugin", true, std::string("import-dev"), {"built-in", false}},
      {"dev.plugin", false, std::string("import-dev"), {"import-dev", true}},
      {"gone.dev", false, std::string("import-dev"), {"import-dev", false}},
      {"dev.plugin", false, std::string("package"), {"package", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(install_source(c.id, c.built_in, c.registry, dev), c.expected) << c.id;
}

TEST(PluginSummary, EntriesLeaveOutWhatThePluginLacks) {
  PluginEntry bare{"ext.a",      "A",          true,         std::nullopt, {},           "1.0", "Acme",
                   std::nullopt, std::nullopt, std::nullopt, "/p/a",       std::nullopt, false, {"manual", false}};
  EXPECT_EQ(plugin_entry_json(bare), (nlohmann::json{{"id", "ext.a"},
                                                     {"name", "A"},
                                                     {"enabled", true},
                                                     {"version", "1.0"},
                                                     {"publisher", "Acme"},
                                                     {"pluginDir", "/p/a"},
                                                     {"builtIn", false},
                                                     {"installSource", "manual"},
                                                     {"reimportsOnRefresh", false}}));
  PluginEntry full = bare;
  full.permissions = {"network"};
  full.page = std::make_pair(std::string("url"), std::string("https://example.test"));
  full.data_dir = "/d/a";
  const auto json = plugin_entry_json(full);
  EXPECT_EQ(json["page"], (nlohmann::json{{"type", "url"}, {"value", "https://example.test"}}));
  EXPECT_EQ(json["dataDir"], "/d/a");
  EXPECT_EQ(json["permissions"], nlohmann::json::array({"network"}));

  EffectEntry effect;
  effect.id = "fx";
  effect.name = "Fx";
  effect.version = "2.1.0";
  effect.publisher = "Acme";
  const auto fx = effect_entry_json(effect);
  EXPECT_TRUE(fx["icon"].is_null());
  EXPECT_EQ(fx["version"], "2.1.0");
  EXPECT_EQ(fx["publisher"], "Acme");
  EXPECT_FALSE(fx.contains("repository"));
  EXPECT_FALSE(fx.contains("license"));
  EXPECT_FALSE(fx.contains("group"));
  effect.repository = "https://example.test/fx";
  effect.license = "MIT";
  EXPECT_EQ(effect_entry_json(effect)["repository"], "https://example.test/fx");
  EXPECT_EQ(effect_entry_json(effect)["license"], "MIT");
  EXPECT_EQ(api_effect_entry("fx", "Fx", std::nullopt, std::nullopt, std::nullopt),
            (nlohmann::json{{"id", "fx"}, {"name", "Fx"}}));
  EXPECT_TRUE(select_option("Low", 1)["value"].is_number_float());
}

TEST(PluginSummary, ExtensionOutputsReportTheMidpointButTurnOffUsesTheStoredCount) {
  EXPECT_EQ(extension_output_leds_count(0, 10, 31), 20u);
  EXPECT_EQ(extension_output_leds_count(7, 10, 31), 7u);
  EXPECT_EQ(extension_output_leds_count(0, 11, 31), 21u);
  EXPECT_EQ(extension_output_leds_count(0, UINT64_MAX, UINT64_MAX), UINT64_MAX) << "no wrap-around";
  EXPECT_EQ(extension_turn_off_frame({{"a", 20}, {"b", 0}}),
            (resource::controller::Frame{{"a", std::vector<uint8_t>(60, 0)}, {"b", {}}}));
}

TEST(PluginSummary, ResponseHeadersAreGroupedByNameInOrder) {
  EXPECT_EQ(group_response_headers({{"x-b", "a"}, {"content-type", "text/plain"}, {"x-b", "b"}}),
            (std::vector<std::pair<std::string, std::string>>{{"content-type", "text/plain"}, {"x-b", "a, b"}}));
}

}  // namespace
}  // namespace manager::plugin_summary
