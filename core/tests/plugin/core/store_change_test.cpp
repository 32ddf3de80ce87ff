#include "plugin/core/store_change.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/core/import.h"
#include "plugin/core/registry_index.h"
#include "plugin/support/plugin_fixture.h"
#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace store_change = plugin::core::store_change;
using plugin::core::hashed_dir_name;
using plugin::core::PluginPaths;
using plugin::core::RegistryEntry;
using plugin::core::RegistrySource;
using store_change::RecordedState;
using store_change::StoreChange;
using test_support::read_file;
using test_support::write_file;

// Every file below `dir` with its contents, by relative path; links and folders left out.
std::map<std::string, std::string> files_under(const fs::path& dir) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(dir)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).generic_string()] = read_file(entry.path());
  }
  return files;
}

class StoreChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::capture_log().take();
    plugin::core::import::ensure_plugin_dirs(paths);
  }
  void TearDown() override { store_change::set_step_hook({}); }

  fs::path installed(std::string_view id) const { return paths.plugins_dir / hashed_dir_name(id); }
  fs::path data(std::string_view id) const { return paths.data_dir / hashed_dir_name(id); }
  fs::path staging() const { return tmp.path() / "config" / ".plugin-staging"; }

  // A plugin folder at `dir`: manifest at `version`, a script, and `data_files` in its data folder.
  void write_version(const fs::path& dir, std::string_view id, const std::string& version,
                     const std::map<std::string, std::string>& data_files = {}) {
    test_support::write_plugin(dir, id, "effect");
    write_file(dir / "version.txt", version);
    for (const auto& [name, text] : data_files) write_file(dir / "data" / name, text);
  }

  RegistryEntry entry(std::string_view id, const std::string& version, RegistrySource source) const {
    return {hashed_dir_name(id), "effect", version, "Acme", source, "2026-01-01T00:00:00Z"};
  }

  // States the changes write, kept in a file as plugins.json keeps them (a killed child's writes
  // stay).
  store_change::StateWriter writer() {
    return [this](const std::vector<RecordedState>& written) {
      auto all = stored_states();
      for (const auto& state : written) all[state.id] = state.enabled;
      write_file(tmp / "states.json", all.dump());
      return true;
    };
  }
  nlohmann::json stored_states() const {
    return fs::exists(tmp / "states.json") ? nlohmann::json::parse(read_file(tmp / "states.json"))
                                           : nlohmann::json::object();
  }

  // Installs `dir` as `id` in one change.
  common::Status install(const fs::path& dir, std::string_view id, const std::string& version) {
    auto change = StoreChange::begin(paths, writer());
    if (!change) return common::fail(change.error());
    if (auto staged = change->stage_install(dir, id, entry(id, version, RegistrySource::Package)); !staged) {
      return staged;
    }
    return change->commit();
  }

  std::string registry_version(std::string_view id) const {
    auto index = plugin::core::registry_index::load_registry_index(paths.plugins_dir);
    auto it = index.plugins.find(std::string(id));
    return it == index.plugins.end() ? "" : it->second.version;
  }
  std::string files_version(std::string_view id) const {
    return fs::exists(installed(id) / "version.txt") ? read_file(installed(id) / "version.txt") : "";
  }
  // Names under the configuration folder that only a change in progress makes.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path() / "config")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".plugin-update-") || name.ends_with(".old") || name.ends_with(".gone")) {
        found.push_back(entry.path().string());
      }
    }
    if (fs::exists(staging())) {
      for (const auto& entry : fs::directory_iterator(staging())) {
        if (entry.path().filename() != "spare") found.push_back(entry.path().string());
      }
    }
    return found;
  }

  // Runs `change` in a child process that is killed before its `kill_at`-th step; whether it was.
  bool killed_at(int kill_at, const std::function<void()>& change) {
    const pid_t child = ::fork();
    if (child == 0) {
      int seen = 0;
      store_change::set_step_hook([&](std::string_view) {
        if (++seen == kill_at) ::raise(SIGKILL);
      });
      change();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  test_support::TempDir tmp;
  PluginPaths paths = PluginPaths::for_config_dir(tmp.path() / "config");
};

// What the user's data folder held before the update, and what the update brings.
const std::map<std::string, std::string> kOldData{{"settings.json", "old"}, {"own.txt", "the user's"}};
const std::map<std::string, std::string> kNewData{{"settings.json", "new"}, {"sub/samples.txt", "s"}};

// A package of two plugins (an update with data and a plugin new to the store), killed before
// each step in turn and then repaired as the next start repairs it: each plugin is whole at one
// version, in its files, its data and its registry entry, and nothing of the change is left over.
TEST_F(StoreChangeTest, AnInstallKilledAtAnyStepLeavesEachPluginWholeAtOneVersion) {
  write_version(tmp / "v1" / "a", "fx.a", "1.0.0", kOldData);
  ASSERT_TRUE(install(tmp / "v1" / "a", "fx.a", "1.0.0").ok());
  write_version(tmp / "v2" / "a", "fx.a", "2.0.0", kNewData);
  write_version(tmp / "v2" / "b", "fx.b", "1.0.0", {{"b.txt", "b"}});
  const auto old_data = files_under(data("fx.a"));
  std::map<std::string, std::string> merged = old_data;
  for (const auto& [name, text] : kNewData) merged[name] = text;

  bool killed = true;
  for (int kill_at = 1; killed; ++kill_at) {
    SCOPED_TRACE(::testing::Message() << "killed before step " << kill_at);
    killed = killed_at(kill_at, [&] {
      auto change = StoreChange::begin(paths, writer());
      ASSERT_TRUE(change.ok());
      ASSERT_TRUE(
          change->stage_install(tmp / "v2" / "a", "fx.a", entry("fx.a", "2.0.0", RegistrySource::Package)).ok());
      ASSERT_TRUE(
          change->stage_install(tmp / "v2" / "b", "fx.b", entry("fx.b", "1.0.0", RegistrySource::Package)).ok());
      change->record_state({"fx.b", "effect", true});
      ASSERT_TRUE(change->prepare().ok());
      ASSERT_TRUE(change->commit().ok());
    });
    store_change::recover(paths, writer());

    const bool updated = files_version("fx.a") == "2.0.0";
    EXPECT_EQ(registry_version("fx.a"), updated ? "2.0.0" : "1.0.0");
    EXPECT_EQ(files_under(data("fx.a")), updated ? merged : old_data);
    // The package is whole or absent: the new plugin arrives with the update, never alone.
    EXPECT_EQ(files_version("fx.b"), updated ? "1.0.0" : "");
    EXPECT_EQ(registry_version("fx.b"), updated ? "1.0.0" : "");
    EXPECT_EQ(files_under(data("fx.b")).size(), updated ? 1u : 0u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // A change that took effect wrote its state, before the kill or at the repair.
    EXPECT_EQ(stored_states().contains("fx.b"), updated);
    fs::remove(tmp / "states.json");

    // Back to 1.0.0 alone for the next round.
    if (updated) {
      auto undo = StoreChange::begin(paths, writer());
      ASSERT_TRUE(undo.ok());
      undo->stage_removal("fx.b", true);
      undo->stage_removal("fx.a", true);
      auto undone = undo->commit();
      ASSERT_TRUE(undone.ok()) << undone.error();
      ASSERT_TRUE(install(tmp / "v1" / "a", "fx.a", "1.0.0").ok());
      for (const auto& [name, text] : kOldData) write_file(data("fx.a") / name, text);
    }
    ASSERT_LT(kill_at, 200) << "the change never ends";
  }
}

// A delete (with its data) and an import whose source goes, killed before each step: the plugin
// is installed whole or gone from files, data, registry and recorded off; the source is whole or
// gone.
TEST_F(StoreChangeTest, ADeleteOrAnImportKilledAtAnyStepIsWholeOrGone) {
  struct Row {
    const char* name;
    bool remove;
  };
  for (const Row row : {Row{"delete", true}, Row{"import", false}}) {
    SCOPED_TRACE(row.name);
    bool killed = true;
    for (int kill_at = 1; killed; ++kill_at) {
      SCOPED_TRACE(::testing::Message() << "killed before step " << kill_at);
      const fs::path source = paths.import_plugin_dir / "p";
      fs::remove_all(source);
      write_version(source, "fx.p", "1.0.0", {{"d.txt", "d"}});
      for (int i = 0; i < 20; ++i) write_file(source / "lib" / fmt::format("m{}.lua", i), "x");
      if (row.remove) {
        ASSERT_TRUE(install(source, "fx.p", "1.0.0").ok());
      }
      killed = killed_at(kill_at, [&] {
        auto change = StoreChange::begin(paths, writer());
        ASSERT_TRUE(change.ok());
        if (row.remove) {
          change->stage_removal("fx.p", true);
          change->record_state({"fx.p", "effect", false});
        } else {
          ASSERT_TRUE(change->stage_install(source, "fx.p", entry("fx.p", "1.0.0", RegistrySource::Import)).ok());
          change->remove_source(source);
        }
        ASSERT_TRUE(change->prepare().ok());
        ASSERT_TRUE(change->commit().ok());
      });
      store_change::recover(paths, writer());
      const bool present = files_version("fx.p") == "1.0.0";
      EXPECT_EQ(registry_version("fx.p"), present ? "1.0.0" : "");
      EXPECT_EQ(files_under(data("fx.p")).size(), present ? 1u : 0u);
      // A delete that took effect is recorded off.
      if (row.remove) {
        EXPECT_EQ(stored_states().value("fx.p", true), present);
      }
      fs::remove(tmp / "states.json");
      if (!row.remove) {
        // The source is whole while the plugin is not installed, and gone once it is.
        EXPECT_EQ(fs::exists(source), !present);
        if (fs::exists(source)) {
          EXPECT_EQ(files_under(source).size(), 24u);
        }
      }
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      // Nothing for the next round.
      auto undo = StoreChange::begin(paths, writer());
      ASSERT_TRUE(undo.ok());
      undo->stage_removal("fx.p", true);
      auto undone = undo->commit();
      ASSERT_TRUE(undone.ok()) << undone.error();
      ASSERT_LT(kill_at, 200) << "the change never ends";
    }
  }
}

// What the plugin writes into its data folder after the update was staged (as it stops) is kept;
// the package's file replaces the one of its name by rename, so an installed file that is a hard
// link elsewhere is never written through.
TEST_F(StoreChangeTest, AnUpdateKeepsWhatThePluginWroteAfterStagingAndNeverWritesThroughAFile) {
  write_version(tmp / "v1", "fx.w", "1.0.0", {{"settings.json", "old"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.w", "1.0.0").ok());
  ASSERT_EQ(::link((data("fx.w") / "settings.json").c_str(), (tmp / "outside.json").c_str()), 0);
  write_version(tmp / "v2", "fx.w", "2.0.0", {{"settings.json", "new"}});

  auto change = StoreChange::begin(paths, writer());
  ASSERT_TRUE(change.ok());
  ASSERT_TRUE(change->stage_install(tmp / "v2", "fx.w", entry("fx.w", "2.0.0", RegistrySource::Package)).ok());
  ASSERT_TRUE(change->prepare().ok());
  // The running version stops now and saves its state.
  write_file(data("fx.w") / "state.json", "saved at stop");
  fs::create_directories(data("fx.w") / "cache");
  ASSERT_TRUE(change->commit().ok());

  EXPECT_EQ(files_version("fx.w"), "2.0.0");
  EXPECT_EQ(read_file(data("fx.w") / "state.json"), "saved at stop");
  EXPECT_TRUE(fs::is_directory(data("fx.w") / "cache"));
  EXPECT_EQ(read_file(data("fx.w") / "settings.json"), "new");
  EXPECT_EQ(read_file(tmp / "outside.json"), "old");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A folder the plugin made, after the update was staged, where a file of the package goes is the
// plugin's own: it stays, the package's file is left out with a warning, and the update is made.
TEST_F(StoreChangeTest, AFolderThePluginMadeWhereAPackageFileGoesStays) {
  write_version(tmp / "v1", "fx.c", "1.0.0", {{"keep.txt", "k"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.c", "1.0.0").ok());
  write_version(tmp / "v2", "fx.c", "2.0.0", {{"cache", "a file"}, {"b.txt", "b"}});
  auto change = StoreChange::begin(paths, writer());
  ASSERT_TRUE(change.ok());
  ASSERT_TRUE(change->stage_install(tmp / "v2", "fx.c", entry("fx.c", "2.0.0", RegistrySource::Package)).ok());
  write_file(data("fx.c") / "cache" / "inside.txt", "the plugin's");
  ASSERT_TRUE(change->commit().ok());
  EXPECT_EQ(files_version("fx.c"), "2.0.0");
  EXPECT_EQ(files_under(data("fx.c")), (std::map<std::string, std::string>{
                                           {"b.txt", "b"}, {"cache/inside.txt", "the plugin's"}, {"keep.txt", "k"}}));
  EXPECT_EQ(test_support::capture_log().count(
                "[plugins] A data file of the plugin's package was left out: its place is taken"),
            1u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A data folder that is a link to a folder elsewhere stays a link; the folder it leads to gets
// the package's files.
TEST_F(StoreChangeTest, ALinkedDataFolderStaysALink) {
  write_version(tmp / "v1", "fx.l", "1.0.0", {{"a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.l", "1.0.0").ok());
  fs::rename(data("fx.l"), tmp / "moved");
  fs::create_directory_symlink(tmp / "moved", data("fx.l"));
  write_version(tmp / "v2", "fx.l", "2.0.0", {{"b.txt", "b"}, {"deep/c.txt", "c"}});
  ASSERT_TRUE(install(tmp / "v2", "fx.l", "2.0.0").ok());
  EXPECT_TRUE(fs::is_symlink(data("fx.l")));
  EXPECT_EQ(files_under(tmp / "moved"),
            (std::map<std::string, std::string>{{"a.txt", "a"}, {"b.txt", "b"}, {"deep/c.txt", "c"}}));
}

// A change that fails while staging (a folder where a package file goes) changes nothing and
// leaves nothing behind; one with nothing to do writes nothing at all.
TEST_F(StoreChangeTest, AFailedOrEmptyChangeLeavesTheStoreAsItWas) {
  write_version(tmp / "v1", "fx.f", "1.0.0", {{"keep.txt", "k"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.f", "1.0.0").ok());
  fs::create_directories(data("fx.f") / "settings.json");
  write_version(tmp / "v2", "fx.f", "2.0.0", {{"a.txt", "a"}, {"settings.json", "new"}});
  auto failed = install(tmp / "v2", "fx.f", "2.0.0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to copy plugin data: Is a directory (os error 21)");
  EXPECT_EQ(files_version("fx.f"), "1.0.0");
  EXPECT_EQ(registry_version("fx.f"), "1.0.0");
  EXPECT_EQ(files_under(data("fx.f")), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  auto empty = StoreChange::begin(paths, writer());
  ASSERT_TRUE(empty.ok());
  empty->stage_removal("fx.never.installed", true);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->commit().ok());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
