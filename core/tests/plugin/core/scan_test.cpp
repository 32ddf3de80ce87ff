#include "plugin/core/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/core/import.h"
#include "plugin/core/paths.h"
#include "plugin/support/plugin_fixture.h"
#include "support/capture_log.h"

namespace plugin::core {
namespace {

namespace fs = std::filesystem;
using test_support::capture_log;
using test_support::manifest_json;
using test_support::TempDir;
using test_support::write_file;
using test_support::write_plugin;
using test_support::write_plugin_dir;

std::vector<std::string> ids(const std::vector<ScannedPlugin>& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) out.push_back(p.manifest.id);
  std::sort(out.begin(), out.end());
  return out;
}

// The warnings logged since the last call, as "message|field=value|...".
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (auto& entry : capture_log().take_entries()) {
    if (entry.level != logger::Level::Warn) continue;
    std::string line = entry.message;
    for (const auto& [key, value] : entry.fields) line += "|" + key + "=" + value;
    out.push_back(line);
  }
  return out;
}

class Scan : public ::testing::Test {
 protected:
  void SetUp() override { capture_log().take(); }
  TempDir tmp;
};

TEST_F(Scan, DepthDecidesHowFarDownPluginsAreFound) {
  auto root = tmp / "root";
  write_plugin(root / "a", "a", "effect");
  write_plugin(root / "vendor" / "b", "b", "effect");
  write_plugin(root / "x" / "y" / "c", "c", "effect");
  write_plugin(root / "x" / "y" / "z" / "d", "d", "effect");

  EXPECT_EQ(ids(scan::scan_roots({root}, 1)), std::vector<std::string>{"a"});
  EXPECT_EQ(ids(scan::scan_roots({root}, 3)), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Scan, RecordKeepsTheFolderTextAndResolvedEntry) {
  auto dir = tmp / "root" / "p";
  std::string text = R"({"id":"p","version":"1","name":"n","publisher":"x","type":"controller","language":"lua",)"
                     R"("entry":" lib\\main.lua "})";
  write_plugin_dir(dir, text);
  fs::create_directories(dir / "lib");
  write_file(dir / "lib" / "main.lua", "");

  auto found = scan::scan_roots({tmp / "root"}, 1);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dir, dir);
  EXPECT_EQ(found[0].manifest_json, text);
  EXPECT_EQ(found[0].entry_path, dir / "lib/main.lua");
  EXPECT_FALSE(found[0].built_in);
}

TEST_F(Scan, ManifestInTheRootMakesTheRootOnePlugin) {
  auto root = tmp / "root";
  write_plugin(root, "root", "effect");
  write_plugin(root / "inner", "inner", "effect");
  EXPECT_EQ(ids(scan::scan_roots({root}, 1)), std::vector<std::string>{"root"});
}

TEST_F(Scan, MissingRootIsCreated) {
  auto root = tmp / "new" / "plugins";
  EXPECT_TRUE(scan::scan_roots({root}, 1).empty());
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(Scan, RootThatCannotBeCreatedIsWarnedAndSkipped) {
  write_file(tmp / "file", "");
  auto root = tmp / "file" / "plugins";
  EXPECT_TRUE(scan::scan_roots({root}, 1).empty());
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[plugins] Failed to create plugin dir|dir=" + root.string() + "|err=", 0), 0u)
      << logged[0];
}

TEST_F(Scan, BadPluginsAreWarnedAndLeftOutAlone) {
  auto root = tmp / "root";
  write_plugin(root / "good", "good", "effect");
  // A folder named manifest.json: the folder is a plugin folder that fails, and its subfolders
  // are not searched.
  fs::create_directories(root / "folder" / "manifest.json");
  write_plugin(root / "folder" / "sub", "hidden", "effect");
  write_plugin_dir(root / "empty", "");
  write_plugin_dir(root / "trailing", manifest_json("t", "effect") + " {}");
  write_plugin_dir(root / "escape", R"({"id":"e","version":"1","name":"n","publisher":"x","type":"effect",)"
                                    R"("language":"lua","entry":"lib\\..\\x.lua"})");
  write_plugin_dir(root / "blank", R"({"id":"b","version":"1","name":"n","publisher":"x","type":"effect",)"
                                   R"("language":"lua","entry":" \t"})");
  write_plugin_dir(root / "entry_is_dir", R"({"id":"d","version":"1","name":"n","publisher":"x","type":"effect",)"
                                          R"("language":"lua","entry":"lib"})");
  fs::create_directories(root / "entry_is_dir" / "lib");
  fs::create_directories(root / "not_utf8");
  write_file(root / "not_utf8" / "manifest.json", "{\"id\":\"\xff\"}");

  EXPECT_EQ(ids(scan::scan_roots({root}, 1)), std::vector<std::string>{"good"});
  auto logged = warnings();
  std::sort(logged.begin(), logged.end());
  auto file = [&](const char* folder) { return (root / folder / "manifest.json").string(); };
  auto dir = [&](const char* folder) { return (root / folder).string(); };
  std::vector<std::string> expected = {
      "[plugins] Entry script not found in plugin dir|dir=" + dir("entry_is_dir") + "|entry=lib",
      "[plugins] Failed to read manifest|err=Is a directory (os error 21)|file=" + file("folder"),
      "[plugins] Failed to read manifest|err=stream did not contain valid UTF-8|file=" + file("not_utf8"),
      "[plugins] Invalid manifest JSON|err=EOF while parsing a value at line 1 column 0|file=" + file("empty"),
      "[plugins] Invalid manifest JSON|err=trailing characters at line 1 column 117|file=" + file("trailing"),
      "[plugins] Invalid plugin entry path|dir=" + dir("blank") + "|err=Entry script path cannot be empty",
      "[plugins] Invalid plugin entry path|dir=" + dir("escape") +
          "|err=Entry script path 'lib\\..\\x.lua' cannot escape the plugin directory",
  };
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(logged, expected);
}

TEST_F(Scan, ManifestThatIsAFifoOrADeviceDoesNotHang) {
  auto root = tmp / "root";
  fs::create_directories(root / "fifo");
  ASSERT_EQ(::mkfifo((root / "fifo" / "manifest.json").c_str(), 0600), 0);
  // Through a link to a device that never ends.
  fs::create_directories(root / "device");
  fs::create_symlink("/dev/zero", root / "device" / "manifest.json");
  write_plugin(root / "good", "good", "effect");

  EXPECT_EQ(ids(scan::scan_roots({root}, 1)), std::vector<std::string>{"good"});
  auto logged = warnings();
  std::sort(logged.begin(), logged.end());
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[plugins] Failed to read manifest|err=not a regular file|file=" +
                            (root / "device" / "manifest.json").string(),
                        "[plugins] Failed to read manifest|err=not a regular file|file=" +
                            (root / "fifo" / "manifest.json").string(),
                    }));
}

TEST_F(Scan, EveryKindAndLanguagePassesTheScanner) {
  auto root = tmp / "root";
  write_plugin_dir(root / "a", R"({"id":"a","version":"1","name":"n","publisher":"x","type":"Controller",)"
                               R"("language":"lua","entry":"init.lua"})");
  write_plugin_dir(root / "b", R"({"id":"b","version":"1","name":"n","publisher":"x","type":"theme",)"
                               R"("language":"Lua","entry":".\\init.lua"})");
  EXPECT_EQ(ids(scan::scan_roots({root}, 1)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Scan, CollectedIdsCollapse) {
  auto root = tmp / "root";
  write_plugin(root / "one", "same", "effect");
  write_plugin(root / "two", "same", "controller");
  write_plugin(root / "three", "other", "effect");
  EXPECT_EQ(scan::collect_scanned_ids(scan::scan_roots({root}, 1)), (std::set<std::string>{"other", "same"}));
}

TEST(PathInUse, PathsNoOtherProcessHoldsAreNotInUse) {
  TempDir tmp;
  write_file(tmp / "f", "");
  EXPECT_FALSE(scan::is_path_in_use(tmp / "f", false));
  EXPECT_FALSE(scan::is_path_in_use(tmp / "missing", false));
  EXPECT_FALSE(scan::is_path_in_use(tmp.path(), true));
}

TEST(Paths, HashedFolderNames) {
  EXPECT_EQ(hashed_dir_name("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(hashed_dir_name("").size(), 16u);
  EXPECT_NE(hashed_dir_name("Plugin"), hashed_dir_name("plugin"));
  auto paths = PluginPaths::for_config_dir("/cfg");
  EXPECT_EQ(paths.import_plugin_dir, fs::path("/cfg/import/plugin"));
  EXPECT_EQ(paths.import_plugin_dev_dir, fs::path("/cfg/import/plugin-dev"));
  EXPECT_EQ(plugin_install_dir("/cfg", "abc"), fs::path("/cfg/plugins/ba7816bf8f01cfea"));
  EXPECT_EQ(plugin_data_dir("/cfg", "abc"), fs::path("/cfg/data/ba7816bf8f01cfea"));
}

TEST(Paths, BuiltInFolderIsBesideTheExecutable) {
  auto dir = builtin_plugins_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->filename(), "plugins");
  EXPECT_EQ(dir->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

struct RootsCase {
  const char* name;
  bool builtin_only;
  const char* builtin;                              // relative to the temporary folder; "" for none
  std::vector<std::pair<std::string, bool>> roots;  // relative folder, built-in
};

TEST(Roots, StoreFirstThenTheBuiltInFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "cfg" / "plugins");
  fs::create_directories(tmp / "builtin");
  fs::create_symlink(tmp / "cfg" / "plugins", tmp / "link");
  write_file(tmp / "file", "");
  auto paths = PluginPaths::for_config_dir(tmp / "cfg");
  const std::vector<RootsCase> cases = {
      {"bundled_only", true, "builtin", {{"builtin", true}}},
      {"bundled_only_without_folder", true, "missing", {}},
      {"bundled_only_unknown_folder", true, "", {}},
      {"store_and_builtin", false, "builtin", {{"cfg/plugins", false}, {"builtin", true}}},
      {"store_alone_without_folder", false, "missing", {{"cfg/plugins", false}}},
      // Anything at the path counts, a file included.
      {"builtin_is_a_file", false, "file", {{"cfg/plugins", false}, {"file", true}}},
      // One path written another way is still the store; compared component by component.
      {"builtin_is_the_store", false, "cfg/./plugins/", {{"cfg/plugins", false}}},
      // Links are not resolved: the same folder through a link is another path.
      {"builtin_links_to_the_store", false, "link", {{"cfg/plugins", false}, {"link", true}}},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> builtin;
    if (*c.builtin) builtin = tmp.path() / c.builtin;
    auto roots = import::plugin_roots(paths, c.builtin_only, builtin);
    ASSERT_EQ(roots.size(), c.roots.size()) << c.name;
    for (size_t i = 0; i < roots.size(); ++i) {
      EXPECT_EQ(roots[i].dir, i == 0 && !c.builtin_only ? paths.plugins_dir : *builtin) << c.name;
      EXPECT_EQ(roots[i].built_in, c.roots[i].second) << c.name;
      EXPECT_EQ(roots[i].max_depth, 1u) << c.name;
    }
  }
}

TEST(Roots, ScanMarksBuiltInPluginsAndKeepsRootOrder) {
  TempDir tmp;
  write_plugin(tmp / "store" / "s", "same", "effect");
  write_plugin(tmp / "builtin" / "b", "same", "effect");
  write_plugin(tmp / "builtin" / "vendor" / "deep", "deep", "effect");
  auto scanned = import::scan_plugin_roots({{tmp / "store", 1, false}, {tmp / "builtin", 1, true}});
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(scanned[0].dir, tmp / "store" / "s");
  EXPECT_FALSE(scanned[0].built_in);
  EXPECT_EQ(scanned[1].dir, tmp / "builtin" / "b");
  EXPECT_TRUE(scanned[1].built_in);
}

}  // namespace
}  // namespace plugin::core
