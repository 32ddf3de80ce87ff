#include "plugin/core/staging.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "plugin/core/import.h"
#include "plugin/support/plugin_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using plugin::core::hashed_dir_name;
using plugin::core::PluginPaths;
using plugin::core::staging::StagedPlugins;
using test_support::read_file;
using test_support::write_file;
using test_support::write_plugin;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin::core::import::ensure_plugin_dirs(paths); }

  fs::path installed(std::string_view id) const { return paths.plugins_dir / hashed_dir_name(id); }
  fs::path data(std::string_view id) const { return paths.data_dir / hashed_dir_name(id); }
  fs::path staging() const { return tmp.path() / "config" / ".plugin-staging"; }
  bool staging_empty() const { return !fs::exists(staging()) || fs::is_empty(staging()); }

  // A plugin folder of `version` (a file names it), with a data file when `data` is given.
  fs::path source(std::string_view id, std::string_view version, std::optional<std::string> data = std::nullopt) {
    const fs::path dir = tmp.path() / "src" / std::string(version) / std::string(id);
    write_plugin(dir, id, "effect");
    write_file(dir / "version.txt", std::string(version));
    if (data) write_file(dir / "data" / "settings.json", *data);
    return dir;
  }

  void install(std::string_view id, std::string_view version, std::optional<std::string> data = std::nullopt) {
    StagedPlugins staged(paths);
    ASSERT_TRUE(staged.add(source(id, version, std::move(data)), id).ok());
    ASSERT_TRUE(staged.swap_in("install").ok());
  }

  test_support::TempDir tmp;
  PluginPaths paths = PluginPaths::for_config_dir(tmp.path() / "config");
};

TEST_F(StagingTest, StagedDataIsTheInstalledFolderWithThePackagesFilesAndNeverWritesThroughToIt) {
  install("fx.a", "1", "old");
  write_file(data("fx.a") / "own.json", "the plugin's own");
  {
    StagedPlugins staged(paths);
    ASSERT_TRUE(staged.add(source("fx.a", "2", "new"), "fx.a").ok());
    EXPECT_EQ(read_file(data("fx.a") / "settings.json"), "old");
    EXPECT_EQ(read_file(installed("fx.a") / "version.txt"), "1");
    // Dropped without a swap: nothing installed changed, and nothing is left behind.
  }
  EXPECT_EQ(read_file(data("fx.a") / "settings.json"), "old");
  EXPECT_TRUE(staging_empty());

  install("fx.a", "2", "new");
  EXPECT_EQ(read_file(installed("fx.a") / "version.txt"), "2");
  EXPECT_EQ(read_file(data("fx.a") / "settings.json"), "new");
  EXPECT_EQ(read_file(data("fx.a") / "own.json"), "the plugin's own");
  EXPECT_TRUE(staging_empty());
}

// The last swap fails (the data folder's parent is no folder): the swaps made before it go back.
TEST_F(StagingTest, ASwapThatFailsPutsBackEveryCopyAlreadySwapped) {
  install("fx.a", "1");
  install("fx.b", "1");
  {
    StagedPlugins staged(paths);
    ASSERT_TRUE(staged.add(source("fx.a", "2"), "fx.a").ok());
    ASSERT_TRUE(staged.add(source("fx.b", "2", "{}"), "fx.b").ok());
    fs::remove_all(paths.data_dir);
    write_file(paths.data_dir, "not a folder");
    auto swapped = staged.swap_in("remove existing plugin directory before install");
    ASSERT_FALSE(swapped.ok());
    EXPECT_TRUE(swapped.error().starts_with("Failed to remove existing plugin directory before install: "))
        << swapped.error();
  }
  EXPECT_EQ(read_file(installed("fx.a") / "version.txt"), "1");
  EXPECT_EQ(read_file(installed("fx.b") / "version.txt"), "1");
  EXPECT_EQ(read_file(paths.data_dir), "not a folder");
  EXPECT_TRUE(staging_empty());
}

TEST_F(StagingTest, AFolderLeavesTheStoreWholeAndLeftoversGoAtTheNextStart) {
  install("fx.a", "1", "{}");
  EXPECT_TRUE(plugin::core::staging::remove_plugin_folder(paths, installed("fx.a"), "delete plugin directory").ok());
  EXPECT_FALSE(fs::exists(installed("fx.a")));
  EXPECT_TRUE(plugin::core::staging::remove_plugin_folder(paths, installed("fx.a"), "delete plugin directory").ok());
  EXPECT_TRUE(staging_empty());

  // What a killed change left: a staged copy and a replaced one.
  write_file(staging() / "0123456789abcdef-new-1-0" / "init.lua", "");
  write_file(staging() / "0123456789abcdef-old-1-1" / "init.lua", "");
  plugin::core::staging::remove_leftovers(paths);
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(read_file(data("fx.a") / "settings.json"), "{}");
}

}  // namespace
