#include "plugin/core/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/controller/registry.h"
#include "plugin/core/import.h"
#include "plugin/extension/registry.h"
#include "plugin/support/plugin_fixture.h"
#include "support/capture_log.h"

namespace plugin::core {
namespace {

namespace fs = std::filesystem;
using test_support::capture_log;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_plugin;
using test_support::write_plugin_dir;

TEST(ResolvePluginPath, Cases) {
  struct Case {
    const char* raw;
    const char* result;  // relative to /p, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"main.lua", "main.lua", true},
      {" \tmain.lua\n", "main.lua", true},
      {"\xE2\x80\x83main.lua\xC2\xA0", "main.lua", true},  // Unicode blanks are trimmed too
      {".\\main.lua", "./main.lua", true},
      {"lib\\ui/page.html", "lib/ui/page.html", true},
      {"a..b/c..", "a..b/c..", true},
      {"", "Entry script path cannot be empty", false},
      {" \t ", "Entry script path cannot be empty", false},
      {"C:\\x.lua", "Entry script path 'C:\\x.lua' must stay relative to the plugin directory", false},
      {"c:x.lua", "Entry script path 'c:x.lua' must stay relative to the plugin directory", false},
      {"\\x.lua", "Entry script path '\\x.lua' must stay relative to the plugin directory", false},
      {"/x.lua", "Entry script path '/x.lua' must stay relative to the plugin directory", false},
      {"\\\\server\\share\\x.lua",
       "Entry script path '\\\\server\\share\\x.lua' must stay relative to the plugin directory", false},
      {"//server/share/x.lua", "Entry script path '//server/share/x.lua' must stay relative to the plugin directory",
       false},
      // The root decides before a later "..".
      {"/../x.lua", "Entry script path '/../x.lua' must stay relative to the plugin directory", false},
      {" ..\\x.lua ", "Entry script path '..\\x.lua' cannot escape the plugin directory", false},
      // Any "..", even one that stays inside.
      {"lib\\..\\x.lua", "Entry script path 'lib\\..\\x.lua' cannot escape the plugin directory", false},
      {"lib/../../x.lua", "Entry script path 'lib/../../x.lua' cannot escape the plugin directory", false},
      {"lib/..", "Entry script path 'lib/..' cannot escape the plugin directory", false},
  };
  for (const auto& c : cases) {
    auto resolved = registry::resolve_plugin_path("/p", c.raw, "Entry script");
    ASSERT_EQ(resolved.ok(), c.ok) << c.raw;
    if (c.ok) {
      EXPECT_EQ(*resolved, fs::path("/p") / c.result) << c.raw;
    } else {
      EXPECT_EQ(resolved.error(), c.result) << c.raw;
    }
  }
  auto labelled = registry::resolve_plugin_path("/p", "", "Extension page");
  ASSERT_FALSE(labelled.ok());
  EXPECT_EQ(labelled.error(), "Extension page path cannot be empty");
}

// The log lines of a build, as "message|id or dir".
std::vector<std::string> build_log() {
  std::vector<std::string> out;
  for (auto& entry : capture_log().take_entries()) {
    if (entry.target != registry::kLogTarget) continue;
    auto id = entry.fields.find("id");
    out.push_back(entry.message + "|" + (id != entry.fields.end() ? id->second : entry.fields["dir"]) +
                  (entry.fields.count("err") ? "|" + entry.fields["err"] : ""));
  }
  return out;
}

std::vector<std::string> controller_dirs() {
  std::vector<std::string> out;
  for (const auto& entry : controller::registry::snapshot()) out.push_back(entry.info.dir.filename().string());
  return out;
}

constexpr std::string_view kMatch = R"(,"match":{"protocol":"hid"})";

class Registries : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slots are process-wide: start every test from empty lists.
    controller::registry::slot().store({});
    extension::registry::slot().store({});
    capture_log().take();
  }
  void TearDown() override { SetUp(); }

  std::vector<PluginRoot> roots() const { return {{tmp / "store", 1, false}, {tmp / "builtin", 1, true}}; }

  TempDir tmp;
};

TEST_F(Registries, StoreCopyBeatsTheBuiltInOne) {
  write_plugin(tmp / "store" / "s", "same", "controller", kMatch);
  write_plugin(tmp / "builtin" / "b", "same", "controller", kMatch);
  import::load_plugin_registries(roots());

  auto list = controller::registry::snapshot();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].info.dir, tmp / "store" / "s");
  EXPECT_FALSE((*list)[0].info.built_in);
  EXPECT_EQ(build_log(), (std::vector<std::string>{"[plugins] Loaded controller plugin|same",
                                                   "[plugins] Duplicate controller id; skipping|same"}));
}

TEST_F(Registries, FailedFirstCopyLetsALaterOneIn) {
  write_plugin(tmp / "store" / "s", "same", "controller");
  write_plugin(tmp / "builtin" / "b", "same", "controller", kMatch);
  write_plugin(tmp / "builtin" / "c", "bad", "controller", R"(,"match":{"protocol":"bluetooth"})");
  write_plugin(tmp / "builtin" / "d", "null", "controller", R"(,"match":null)");
  write_plugin(tmp / "builtin" / "e", "short", "controller", R"(,"match":{"protocol":"hid","baudRate":-1})");
  import::load_plugin_registries(roots());

  EXPECT_EQ(controller_dirs(), std::vector<std::string>{"b"});
  auto logged = build_log();
  auto has = [&](const std::string& line) { return std::find(logged.begin(), logged.end(), line) != logged.end(); };
  auto dir = [&](const char* root, const char* name) { return (tmp / root / name).string(); };
  EXPECT_TRUE(has("[plugins] Failed to load controller plugin|" + dir("store", "s") +
                  "|Controller plugin manifest missing 'match' section"));
  EXPECT_TRUE(has("[plugins] Failed to load controller plugin|" + dir("builtin", "d") +
                  "|Controller plugin manifest missing 'match' section"));
  EXPECT_TRUE(has("[plugins] Failed to load controller plugin|" + dir("builtin", "c") +
                  "|Unsupported controller match protocol 'bluetooth'"));
  EXPECT_TRUE(has("[plugins] Failed to load controller plugin|" + dir("builtin", "e") +
                  "|Invalid manifest JSON: invalid value: integer `-1`, expected u32 at line 1 column 166"));
  EXPECT_TRUE(has("[plugins] Loaded controller plugin|same"));
  EXPECT_EQ(logged.size(), 5u);
}

TEST_F(Registries, CapitalKindOrLanguageIsTakenByNoRegistrySilently) {
  write_plugin_dir(tmp / "store" / "c", R"({"id":"c","version":"1","name":"n","publisher":"x","type":"Controller",)"
                                        R"("language":"lua","entry":"init.lua","match":{"protocol":"hid"}})");
  write_plugin_dir(tmp / "store" / "l", R"({"id":"l","version":"1","name":"n","publisher":"x","type":"controller",)"
                                        R"("language":"Lua","entry":"init.lua","match":{"protocol":"hid"}})");
  write_plugin_dir(tmp / "store" / "x", R"({"id":"x","version":"1","name":"n","publisher":"x","type":"Extension",)"
                                        R"("language":"lua","entry":"init.lua"})");
  auto scanned = import::scan_plugin_roots(roots());
  EXPECT_EQ(scanned.size(), 3u);
  controller::registry::load_controller_manifests(scanned, true);
  extension::registry::load_extension_manifests(scanned, true);
  EXPECT_TRUE(controller::registry::snapshot().empty());
  EXPECT_TRUE(extension::registry::get_extension().empty());
  EXPECT_TRUE(build_log().empty());
}

TEST_F(Registries, SameIdInTwoKindsIsAcceptedByEach) {
  write_plugin(tmp / "store" / "c", "shared", "controller", kMatch);
  write_plugin(tmp / "store" / "x", "shared", "extension");
  import::load_plugin_registries(roots());
  EXPECT_EQ(controller::registry::snapshot().size(), 1u);
  EXPECT_EQ(extension::registry::get_extension().size(), 1u);
}

TEST_F(Registries, NonForcedLoadKeepsListsAndReloadReplacesThem) {
  write_plugin(tmp / "store" / "a", "a", "controller", kMatch);
  write_plugin(tmp / "store" / "b", "b", "controller", kMatch);
  import::load_plugin_registries(roots());
  auto before = controller::registry::snapshot();
  ASSERT_EQ(before->size(), 2u);

  fs::remove_all(tmp / "store" / "b");
  write_plugin(tmp / "store" / "x", "x", "extension");
  import::load_plugin_registries(roots());
  // The controller list held entries and stays; the empty extension list is built.
  EXPECT_EQ(controller::registry::snapshot(), before);
  EXPECT_EQ(extension::registry::get_extension().size(), 1u);

  import::reload_plugin_registries(roots());
  auto after = controller::registry::snapshot();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].info.id, "a");
  // An old snapshot still reads the old list, removed plugin included.
  ASSERT_EQ(before->size(), 2u);
  const auto& removed = (*before)[0].info.id == "b" ? (*before)[0] : (*before)[1];
  EXPECT_EQ(removed.info.id, "b");
  EXPECT_EQ(removed.info.name, "Name of b");
}

TEST_F(Registries, ListWithoutAcceptedPluginIsRebuiltWithoutForce) {
  write_plugin(tmp / "store" / "a", "a", "controller");
  import::load_plugin_registries(roots());
  EXPECT_TRUE(controller::registry::snapshot().empty());
  write_plugin(tmp / "store" / "a", "a", "controller", kMatch);
  import::load_plugin_registries(roots());
  EXPECT_EQ(controller::registry::snapshot().size(), 1u);
}

TEST_F(Registries, EntriesCarryTheManifestAndShareTheirLocales) {
  write_plugin(tmp / "store" / "a", "a", "controller",
               R"(,"match":{"protocol":"Serial","rules":[{"vid":"1a86"}],"baudRate":115200,"timeoutMs":250},)"
               R"("description":"d.key","license":"MIT","permissions":["p"])");
  fs::create_directories(tmp / "store" / "a" / "locales");
  write_file(tmp / "store" / "a" / "locales" / "en.json", R"({"d":{"key":"Described"}})");
  import::load_plugin_registries(roots());

  auto list = controller::registry::snapshot();
  ASSERT_EQ(list->size(), 1u);
  const auto& entry = (*list)[0];
  EXPECT_EQ(entry.info.version, "1.0.0");
  EXPECT_EQ(entry.info.publisher, "p");
  EXPECT_EQ(entry.info.license, "MIT");
  EXPECT_EQ(entry.info.permissions, std::vector<std::string>{"p"});
  EXPECT_EQ(entry.info.entry_path, tmp / "store" / "a" / "init.lua");
  EXPECT_EQ(entry.match.protocol, controller::MatchProtocol::Serial);
  EXPECT_EQ(entry.match.baud_rate, 115200u);
  EXPECT_EQ(entry.match.timeout_ms, 250u);
  ASSERT_EQ(entry.match.rules.size(), 1u);
  EXPECT_EQ(entry.match.rules[0].vid, 0x1a86);
  auto text = locales::lookup_locale_key(*entry.info.description, entry.info.locales);
  EXPECT_EQ(text.by_locale, (std::map<std::string, std::string>{{"en", "Described"}}));

  auto copy = registry::clone_plugin_entry(entry.info);
  EXPECT_EQ(copy.locales, entry.info.locales);
  EXPECT_EQ(copy.id, "a");
}

}  // namespace
}  // namespace plugin::core
