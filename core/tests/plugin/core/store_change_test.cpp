#include "plugin/core/store_change.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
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

// What the staging folder keeps between changes: the room for a record and the last change number.
bool kept_in_staging(const fs::path& path) { return path.filename() == "spare" || path.filename() == "counter"; }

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
    test_support::write_plugin_dir(
        dir, fmt::format(R"({{"id":"{}","version":"{}","name":"n","publisher":"p","type":"effect","language":"lua",)"
                         R"("entry":"init.lua"}})",
                         id, version));
    write_file(dir / "version.txt", version);
    for (const auto& [name, text] : data_files) write_file(dir / "data" / name, text);
  }

  RegistryEntry entry(std::string_view id, const std::string& version, RegistrySource source) const {
    return {hashed_dir_name(id), "effect", version, "Acme", source, "2026-01-01T00:00:00Z"};
  }

  // States the changes write, kept in a file as plugins.json keeps them (a killed child's writes
  // stay); `live` holds them in force until written, as the live maps do.
  store_change::Settings writer() {
    store_change::Settings settings;
    settings.apply = [this](const std::vector<RecordedState>& states) {
      if (live.is_null()) live = stored_states();
      for (const auto& state : states) live[state.id] = state.enabled;
    };
    settings.write = [this](const std::set<std::string>&) {
      if (states_unwritable) return false;
      if (!live.is_null()) write_file(tmp / "states.json", live.dump());
      live = nullptr;
      return true;
    };
    return settings;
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
      if (name.starts_with(".plugin-update-") || name.starts_with(".plugin-gone-") || name.ends_with(".old") ||
          name.ends_with(".gone")) {
        found.push_back(entry.path().string());
      }
    }
    if (fs::exists(staging())) {
      for (const auto& entry : fs::directory_iterator(staging())) {
        if (!kept_in_staging(entry.path())) found.push_back(entry.path().string());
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

  // Runs `change` in a child process that is killed just before its step `name`.
  bool killed_before(std::string_view name, const std::function<void()>& change) {
    const pid_t child = ::fork();
    if (child == 0) {
      store_change::set_step_hook([name](std::string_view at) {
        if (at == name) ::raise(SIGKILL);
      });
      change();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // An update of `id` to 2.0.0 with `data_files`, run to its end or to a kill.
  void update(std::string_view id, const std::map<std::string, std::string>& data_files = {}) {
    write_version(tmp / "v2" / std::string(id), id, "2.0.0", data_files);
    auto change = StoreChange::begin(paths, writer());
    ASSERT_TRUE(change.ok()) << change.error();
    auto staged = change->stage_install(tmp / "v2" / std::string(id), id, entry(id, "2.0.0", RegistrySource::Package));
    ASSERT_TRUE(staged.ok()) << staged.error();
    auto committed = change->commit();
    ASSERT_TRUE(committed.ok()) << committed.error();
  }

  // The names of the records in the staging folder.
  std::set<std::string> records() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(staging())) {
      if (!kept_in_staging(entry.path())) names.insert(entry.path().filename().string());
    }
    return names;
  }

  nlohmann::json live;
  bool states_unwritable = false;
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

// What the plugin made in its data folder after the update was staged, where a file of the package
// goes or on its way, at any depth, is the plugin's own: it stays, the package's file is left out
// with a warning, the rest of the package arrives and the update is made.
TEST_F(StoreChangeTest, WhatThePluginMadeWhereAPackageFileGoesStays) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> package;  // besides b.txt
    std::function<void(const fs::path&)> made;   // by the plugin as it stops
    std::map<std::string, std::string> after;    // besides keep.txt and b.txt
  };
  const Row rows[] = {
      {"a folder where a file goes",
       {{"cache", "a file"}},
       [](const fs::path& dir) { write_file(dir / "cache" / "inside.txt", "the plugin's"); },
       {{"cache/inside.txt", "the plugin's"}}},
      {"a folder one level down where a file goes",
       {{"cache/a.txt", "a file"}, {"cache/c.txt", "c"}},
       [](const fs::path& dir) { write_file(dir / "cache" / "a.txt" / "inside.txt", "the plugin's"); },
       {{"cache/a.txt/inside.txt", "the plugin's"}, {"cache/c.txt", "c"}}},
      {"a file where a folder goes",
       {{"deep/sub/x.txt", "x"}, {"deep/y.txt", "y"}},
       [](const fs::path& dir) { write_file(dir / "deep" / "sub", "the plugin's"); },
       {{"deep/sub", "the plugin's"}, {"deep/y.txt", "y"}}},
      {"a link on the way",
       {{"deep/sub/x.txt", "x"}, {"deep/y.txt", "y"}},
       [this](const fs::path& dir) {
         fs::create_directories(dir / "deep");
         fs::create_directories(tmp / "elsewhere");
         fs::create_directory_symlink(tmp / "elsewhere", dir / "deep" / "sub");
       },
       {{"deep/y.txt", "y"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = fmt::format("fx.c{}", &row - rows);
    write_version(tmp / id / "v1", id, "1.0.0", {{"keep.txt", "k"}});
    ASSERT_TRUE(install(tmp / id / "v1", id, "1.0.0").ok());
    auto package = row.package;
    package["b.txt"] = "b";
    write_version(tmp / id / "v2", id, "2.0.0", package);
    test_support::capture_log().take();
    auto change = StoreChange::begin(paths, writer());
    ASSERT_TRUE(change.ok());
    ASSERT_TRUE(change->stage_install(tmp / id / "v2", id, entry(id, "2.0.0", RegistrySource::Package)).ok());
    row.made(data(id));
    auto committed = change->commit();
    ASSERT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(files_version(id), "2.0.0");
    EXPECT_EQ(registry_version(id), "2.0.0");
    auto expected = row.after;
    expected["keep.txt"] = "k";
    expected["b.txt"] = "b";
    EXPECT_EQ(files_under(data(id)), expected);
    EXPECT_GE(test_support::capture_log().count(
                  "[plugins] A data file of the plugin's package was left out: its place is taken"),
              1u);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

// A change number is never given twice, not even once no record is left: what an earlier change
// left under its number (here, the first numbers a store gives) is never taken for a later change's
// temporary, neither by an update nor by the undoing of one cut short. The counter is input too.
TEST_F(StoreChangeTest, ALeftOverOfAnEarlierChangeNeverMeetsALaterOne) {
  write_version(tmp / "v1", "fx.n", "1.0.0", {{"a.txt", "a"}, {"sub/s.txt", "s"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.n", "1.0.0").ok());
  std::vector<fs::path> left;
  for (int n = 0; n < 3; ++n) {
    const std::string name = fmt::format(".plugin-update-{:020}-0", n);
    left.push_back(data("fx.n") / name);
    left.push_back(data("fx.n") / "sub" / name);
  }
  for (const auto& path : left) write_file(path, "left");

  update("fx.n", {{"a.txt", "new"}, {"sub/x.txt", "x"}, {"b.txt", "b"}});
  EXPECT_EQ(files_version("fx.n"), "2.0.0");
  EXPECT_EQ(read_file(data("fx.n") / "sub" / "x.txt"), "x");
  write_version(tmp / "v3", "fx.n", "3.0.0", {{"sub/y.txt", "y"}});
  ASSERT_TRUE(killed_before("commit", [&] {
    auto change = StoreChange::begin(paths, writer());
    ASSERT_TRUE(change.ok());
    ASSERT_TRUE(change->stage_install(tmp / "v3", "fx.n", entry("fx.n", "3.0.0", RegistrySource::Package)).ok());
    ASSERT_TRUE(change->commit().ok());
  }));
  store_change::recover(paths, writer());
  EXPECT_EQ(files_version("fx.n"), "2.0.0");
  for (const auto& path : left) EXPECT_EQ(read_file(path), "left") << path;

  // A counter beyond the clock (one set back since) is honoured; one that is no number is not.
  for (const std::string counter : {"7000000000000000000", "not a number", "99999999999999999999"}) {
    SCOPED_TRACE(counter);
    write_file(staging() / "counter", counter);
    ASSERT_TRUE(killed_before("commit", [&] {
      auto change = StoreChange::begin(paths, writer());
      ASSERT_TRUE(change.ok());
      change->stage_removal("fx.n", false);
      ASSERT_TRUE(change->commit().ok());
    }));
    ASSERT_EQ(records().size(), 1u);
    const uint64_t number = std::stoull(records().begin()->substr(0, 20));
    EXPECT_EQ(number > 7000000000000000000ULL, counter.starts_with("7"));
    store_change::recover(paths, writer());
    EXPECT_EQ(files_version("fx.n"), "2.0.0");
  }
}

// A counter that numbering cannot go on from is left behind: changes go on, numbered above every
// left-over an earlier change's number carries, wherever below a data folder it stands.
TEST_F(StoreChangeTest, ACounterAtTheLastNumberStopsNoChange) {
  write_version(tmp / "v1", "fx.c", "1.0.0", {{"sub/a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.c", "1.0.0").ok());
  const fs::path left = data("fx.c") / "sub" / ".plugin-update-08000000000000000000-0";
  write_file(left, "left");
  write_file(staging() / "counter", "9999999999999999998");
  write_version(tmp / "v2", "fx.c", "2.0.0", {{"sub/a.txt", "2"}});
  ASSERT_TRUE(killed_before("commit", [&] {
    auto change = StoreChange::begin(paths, writer());
    ASSERT_TRUE(change.ok()) << change.error();
    ASSERT_TRUE(change->stage_install(tmp / "v2", "fx.c", entry("fx.c", "2.0.0", RegistrySource::Package)).ok());
    ASSERT_TRUE(change->commit().ok());
  }));
  ASSERT_EQ(records().size(), 1u);
  const uint64_t number = std::stoull(records().begin()->substr(0, 20));
  EXPECT_GT(number, 8000000000000000000ULL);
  store_change::recover(paths, writer());
  EXPECT_EQ(read_file(left), "left");
  write_file(staging() / "counter", "9999999999999999998");
  auto changed = install(tmp / "v1", "fx.c", "1.0.0");
  ASSERT_TRUE(changed.ok()) << changed.error();
  auto removal = StoreChange::begin(paths, writer());
  ASSERT_TRUE(removal.ok()) << removal.error();
  removal->stage_removal("fx.c", false);
  auto removed = removal->commit();
  EXPECT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(files_version("fx.c"), "");
  EXPECT_EQ(read_file(left), "left");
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

// A change that fails while staging (a file where the plugin's data folder goes) changes nothing and
// leaves nothing behind; one with nothing to do writes nothing at all.
TEST_F(StoreChangeTest, AFailedOrEmptyChangeLeavesTheStoreAsItWas) {
  write_version(tmp / "v1", "fx.f", "1.0.0", {{"keep.txt", "k"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.f", "1.0.0").ok());
  fs::remove_all(data("fx.f"));
  write_file(data("fx.f"), "a file where the data folder goes");
  write_version(tmp / "v2", "fx.f", "2.0.0", {{"a.txt", "a"}, {"settings.json", "new"}});
  auto failed = install(tmp / "v2", "fx.f", "2.0.0");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to copy plugin data: Not a directory (os error 20)");
  EXPECT_EQ(files_version("fx.f"), "1.0.0");
  EXPECT_EQ(registry_version("fx.f"), "1.0.0");
  EXPECT_EQ(read_file(data("fx.f")), "a file where the data folder goes");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  auto empty = StoreChange::begin(paths, writer());
  ASSERT_TRUE(empty.ok());
  empty->stage_removal("fx.never.installed", true);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->commit().ok());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Records read back are input: one that names a place outside the store, or cannot be read at
// all, is set aside as unreadable and its change left undone; nothing outside the configuration
// folder is touched, and the next change goes ahead.
TEST_F(StoreChangeTest, ARecordThatCannotBeTrustedIsSetAsideAndBlocksNothing) {
  const std::string h = hashed_dir_name("fx.k");
  const nlohmann::json entry_k{
      {"hashedDir", h}, {"type", "effect"}, {"version", "2.0.0"}, {"publisher", "p"}, {"source", "package"}};
  auto removal = [](const std::string& hashed) {
    return nlohmann::json{{"id", "fx.k"},     {"hashed", hashed},   {"install", false},
                          {"entry", nullptr}, {"removeData", true}, {"data", nlohmann::json::array()}};
  };
  auto recorded = [](nlohmann::json plugins, nlohmann::json sources) {
    return nlohmann::json{
        {"plugins", std::move(plugins)}, {"sources", std::move(sources)}, {"states", nlohmann::json::array()}}
        .dump();
  };
  const fs::path outside = tmp / "outside";
  struct Row {
    const char* name;
    std::string file;
    std::string text;
  };
  const Row rows[] = {
      {"a source going up", "00000000000000000004.committed.json",
       recorded(nlohmann::json::array(), {"../outside/vdir"})},
      {"an absolute source", "00000000000000000004.committed.json",
       recorded(nlohmann::json::array(), {(outside / "vdir").string()})},
      {"a plugin folder going up", "00000000000000000004.committed.json",
       recorded({removal("../../outside/vdir2")}, nlohmann::json::array())},
      {"a data temporary going up", "00000000000000000004.prepared.json",
       recorded({{{"id", "fx.k"},
                  {"hashed", h},
                  {"install", true},
                  {"entry", entry_k},
                  {"removeData", false},
                  {"data", {{"../outside/vfile.txt", "data/" + h + "/vfile.txt"}}}}},
                nlohmann::json::array())},
      {"truncated", "00000000000000000004.committed.json", R"({"plugins": [{"id": "fx.k", "hash)"},
      {"not JSON", "00000000000000000004.committed.json", "not a record"},
      {"the wrong shape", "00000000000000000004.committed.json", R"({"plugins": "x"})"},
      {"a number that does not fit", "99999999999999999999.prepared.json", recorded({removal(h)}, {})},
  };
  write_version(tmp / "v1", "fx.k", "1.0.0", {{"d.txt", "d"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.k", "1.0.0").ok());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* file : {"vdir/keep.txt", "vdir2/keep.txt", "vfile.txt"}) write_file(outside / file, "mine");
    write_file(staging() / row.file, row.text);
    test_support::capture_log().take();

    store_change::recover(paths, writer());
    EXPECT_EQ(files_under(outside).size(), 3u);
    EXPECT_EQ(records(), std::set<std::string>{row.file + ".unreadable"});
    EXPECT_EQ(test_support::capture_log().count("[plugins] Unreadable record of a plugin change"), 1u);
    EXPECT_EQ(files_version("fx.k"), "1.0.0");
    EXPECT_EQ(files_under(data("fx.k")).size(), 1u);
    auto next = StoreChange::begin(paths, writer());
    EXPECT_TRUE(next.ok()) << next.error();
    fs::remove(staging() / (row.file + ".unreadable"));
  }
}

// A record is read at a bounded cost, and whatever fails while a start reads or carries it out sets
// it aside: the start goes on, and so do the changes after it.
TEST_F(StoreChangeTest, ARecordThatFailsAtAStartIsSetAsideAndTheStartGoesOn) {
  write_version(tmp / "v1", "fx.b", "1.0.0", {{"d.txt", "d"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.b", "1.0.0").ok());
  struct Row {
    const char* name;
    std::function<std::string()> arrange;  // lays out the record; the name of its file
  };
  const Row rows[] = {
      {"a sparse record of 64 GiB",
       [&] {
         const std::string name = "00000000000000000004.committed.json";
         write_file(staging() / name, "{");
         fs::resize_file(staging() / name, uintmax_t{64} << 30);
         return name;
       }},
      {"a valid record beyond any change's size",
       [&] {
         std::string text = R"({"plugins": [], "sources": [], "states": [)";
         const std::string state =
             fmt::format(R"({{"id": "fx.{}", "type": "effect", "enabled": true}},)", std::string(1000, 's'));
         while (text.size() <= (17u << 20)) text += state;
         text.back() = ']';
         text += "}";
         const std::string name = "00000000000000000004.committed.json";
         write_file(staging() / name, text);
         return name;
       }},
      {"a step that throws while it is carried out",
       [&] {
         write_version(tmp / "v2", "fx.b", "2.0.0");
         EXPECT_TRUE(killed_before("files-aside", [&] { update("fx.b"); }));
         store_change::set_step_hook([](std::string_view step) {
           if (step == "files-aside") throw std::bad_alloc();
         });
         return *records().begin();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.arrange();
    test_support::capture_log().take();
    store_change::recover(paths, writer());
    store_change::set_step_hook({});
    EXPECT_EQ(records(), std::set<std::string>{name + ".unreadable"});
    EXPECT_EQ(test_support::capture_log().count("[plugins] Unreadable record of a plugin change"), 1u);
    EXPECT_EQ(files_version("fx.b"), "1.0.0");
    EXPECT_EQ(registry_version("fx.b"), "1.0.0");
    EXPECT_EQ(files_under(data("fx.b")), (std::map<std::string, std::string>{{"d.txt", "d"}}));
    write_version(tmp / "q", "fx.q", "1.0.0");
    EXPECT_TRUE(install(tmp / "q", "fx.q", "1.0.0").ok());
    fs::remove(staging() / (name + ".unreadable"));
  }
}

// A staging folder that is a link to a folder of the user's is never followed: the user's files
// stay as they were and the store keeps its records in a folder of its own.
TEST_F(StoreChangeTest, AStagingFolderThatIsALinkIsNeitherFollowedNorWrittenThrough) {
  write_file(tmp / "documents" / "document.txt", "mine");
  fs::remove_all(staging());
  fs::create_directory_symlink(tmp / "documents", staging());
  store_change::recover(paths, writer());
  store_change::keep_room(paths);
  write_version(tmp / "v1", "fx.s", "1.0.0");
  ASSERT_TRUE(install(tmp / "v1", "fx.s", "1.0.0").ok());
  EXPECT_EQ(files_under(tmp / "documents"), (std::map<std::string, std::string>{{"document.txt", "mine"}}));
  EXPECT_FALSE(fs::is_symlink(staging()));
  EXPECT_EQ(files_version("fx.s"), "1.0.0");
}

// The clean-up of an update cut short looks for its temporaries in the plugin's data folder, never
// through a link the plugin keeps below it.
TEST_F(StoreChangeTest, TheCleanUpOfAChangeCutShortNeverFollowsALinkBelowADataFolder) {
  write_version(tmp / "v1", "fx.l", "1.0.0", {{"a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.l", "1.0.0").ok());
  ASSERT_TRUE(killed_before("commit", [&] { update("fx.l", {{"b.txt", "b"}}); }));
  ASSERT_EQ(records().size(), 1u);
  const std::string digits = records().begin()->substr(0, 20);
  const fs::path decoy = tmp / "elsewhere" / (".plugin-update-" + digits + "-0");
  write_file(decoy, "not the store's");
  fs::create_directory_symlink(tmp / "elsewhere", data("fx.l") / "link");

  store_change::recover(paths, writer());
  EXPECT_EQ(read_file(decoy), "not the store's");
  EXPECT_EQ(files_version("fx.l"), "1.0.0");
  EXPECT_EQ(files_under(data("fx.l")), (std::map<std::string, std::string>{{"a.txt", "a"}}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The calling process keeps no capability that overrides file modes, as Core runs for a user.
bool drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `body` in a child process (so that what it gives up stays there): its exit code, or -1 when
// it did not end by itself.
int exit_code_in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A deleted plugin's data folder that cannot be removed whole: the delete is made and the next
// change goes ahead; what stays is logged and removed by a later start once it can go.
TEST_F(StoreChangeTest, WhatADeleteCannotRemoveHoldsUpNoChange) {
  write_version(tmp / "v1", "fx.d", "1.0.0", {{"a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.d", "1.0.0").ok());
  write_file(data("fx.d") / "locked" / "inside.txt", "x");
  fs::permissions(data("fx.d") / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  write_version(tmp / "e", "fx.e", "1.0.0");

  const int code = exit_code_in_child([&] {
    int failed = drop_capabilities() ? 0 : 1;
    auto change = StoreChange::begin(paths, writer());
    if (!change.ok()) return 2;
    change->stage_removal("fx.d", true);
    change->record_state({"fx.d", "effect", false});
    if (!change->commit().ok()) failed |= 4;
    if (!registry_version("fx.d").empty() || fs::exists(installed("fx.d")) || fs::exists(data("fx.d"))) failed |= 8;
    if (test_support::capture_log().count(
            "[plugins] Failed to remove what a plugin change left; it is tried again at the next start") == 0) {
      failed |= 16;
    }
    if (!install(tmp / "e", "fx.e", "1.0.0").ok()) failed |= 32;
    return failed;
  });
  EXPECT_EQ(code, 0) << "1: capabilities kept, 2: refused, 4: delete failed, 8: plugin left, "
                        "16: nothing logged, 32: the next change failed";
  EXPECT_EQ(stored_states().value("fx.d", true), false);
  EXPECT_EQ(files_version("fx.e"), "1.0.0");
  ASSERT_FALSE(leftovers().empty());

  // The folder can go now: the next start removes it.
  for (const auto& path : leftovers()) {
    if (fs::is_directory(fs::path(path) / "locked")) fs::permissions(fs::path(path) / "locked", fs::perms::owner_all);
  }
  store_change::recover(paths, writer());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(records(), std::set<std::string>{});
}

// registry.json and plugins.json that cannot be written when a change is placed: the change
// answers ok and its record stays until both are written, by a retry of the same run or by the
// next start after a kill.
TEST_F(StoreChangeTest, ARecordStaysUntilRegistryAndStatesAreWritten) {
  write_version(tmp / "v1", "fx.r", "1.0.0");
  ASSERT_TRUE(install(tmp / "v1", "fx.r", "1.0.0").ok());
  auto block = [&] {
    fs::create_directories(paths.plugins_dir / "registry.json.tmp" / "x");
    states_unwritable = true;
  };
  auto unblock = [&] {
    fs::remove_all(paths.plugins_dir / "registry.json.tmp");
    states_unwritable = false;
  };
  auto remove_fx_r = [&](store_change::Settings settings) {
    auto change = StoreChange::begin(paths, std::move(settings));
    ASSERT_TRUE(change.ok());
    change->stage_removal("fx.r", true);
    change->record_state({"fx.r", "effect", false});
    auto committed = change->commit();
    EXPECT_TRUE(committed.ok()) << committed.error();
  };

  // Killed after its ok: the next start writes it.
  block();
  const pid_t child = ::fork();
  if (child == 0) {
    remove_fx_r(writer());
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_TRUE(records().begin()->ends_with(".placed.json"));
  unblock();
  store_change::recover(paths, writer());
  EXPECT_EQ(registry_version("fx.r"), "");
  EXPECT_EQ(stored_states().value("fx.r", true), false);
  EXPECT_EQ(records(), std::set<std::string>{});

  // In the same run: the retry writes it once it can.
  ASSERT_TRUE(install(tmp / "v1", "fx.r", "1.0.0").ok());
  block();
  std::function<bool()> retry;
  auto settings = writer();
  settings.keep_trying = [&](std::string, std::function<bool()> attempt) { retry = std::move(attempt); };
  remove_fx_r(settings);
  ASSERT_TRUE(retry);
  EXPECT_FALSE(retry());
  EXPECT_EQ(records().size(), 1u);
  unblock();
  EXPECT_TRUE(retry());
  EXPECT_EQ(records(), std::set<std::string>{});
  EXPECT_EQ(stored_states().value("fx.r", true), false);
  EXPECT_EQ(read_file(paths.plugins_dir / "registry.json").find("fx.r"), std::string::npos);
}

// The room kept for a record on a full disk is made again after every change, also after one
// that failed.
TEST_F(StoreChangeTest, TheSpareIsMadeAgainAfterAFailedChange) {
  write_version(tmp / "v1", "fx.f", "1.0.0");
  ASSERT_TRUE(install(tmp / "v1", "fx.f", "1.0.0").ok());
  // A file where the plugin's data folder goes fails the update.
  fs::remove_all(data("fx.f"));
  write_file(data("fx.f"), "a file where the data folder goes");
  write_version(tmp / "v2", "fx.f", "2.0.0", {{"settings.json", "new"}});
  fs::remove(staging() / "spare");
  ASSERT_FALSE(install(tmp / "v2", "fx.f", "2.0.0").ok());
  EXPECT_EQ(fs::file_size(staging() / "spare"), 64u * 1024);
}

// A plugin that clears its data folder as it stops takes the package's staged files along; they
// are staged again once it stopped, and the update arrives whole.
TEST_F(StoreChangeTest, DataFilesTheStoppingPluginRemovedAreStagedAgain) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> at_stop;
  };
  const Row rows[] = {
      {"removes what it did not write",
       [](const fs::path& dir) {
         std::vector<fs::path> theirs;
         for (const auto& entry : fs::recursive_directory_iterator(dir)) {
           if (entry.path().filename().string().starts_with(".plugin-update-")) theirs.push_back(entry.path());
         }
         for (const auto& path : theirs) fs::remove_all(path);
       }},
      {"makes its folder anew",
       [](const fs::path& dir) {
         fs::remove_all(dir);
         write_file(dir / "state.json", "saved at stop");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = fmt::format("fx.c{}", &row - rows);
    write_version(tmp / id / "v1", id, "1.0.0", {{"settings.json", "old"}, {"sub/keep.txt", "k"}});
    ASSERT_TRUE(install(tmp / id / "v1", id, "1.0.0").ok());
    write_version(tmp / id / "v2", id, "2.0.0", {{"settings.json", "new"}, {"sub/x.txt", "x"}, {"new/y.txt", "y"}});
    auto change = StoreChange::begin(paths, writer());
    ASSERT_TRUE(change.ok());
    ASSERT_TRUE(change->stage_install(tmp / id / "v2", id, entry(id, "2.0.0", RegistrySource::Package)).ok());
    ASSERT_TRUE(change->prepare().ok());
    row.at_stop(data(id));
    auto committed = change->commit();
    ASSERT_TRUE(committed.ok()) << committed.error();
    const auto files = files_under(data(id));
    EXPECT_EQ(files.at("settings.json"), "new");
    EXPECT_EQ(files.at("sub/x.txt"), "x");
    EXPECT_EQ(files.at("new/y.txt"), "y");
    EXPECT_EQ(files_version(id), "2.0.0");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A committed change whose staged copy went missing leaves that plugin as it was, files, data and
// registry entry alike; only a change cut short is logged as completed at the next start.
TEST_F(StoreChangeTest, ACommittedChangeWhoseStagedCopyIsMissingLeavesThePluginAsItWas) {
  write_version(tmp / "v1", "fx.m", "1.0.0", {{"a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.m", "1.0.0").ok());
  EXPECT_EQ(test_support::capture_log().count("[plugins] Completed a plugin change that was cut short"), 0u);
  ASSERT_TRUE(killed_before("files-aside", [&] { update("fx.m", {{"b.txt", "b"}}); }));
  for (const auto& entry : fs::directory_iterator(paths.plugins_dir)) {
    if (entry.path().filename().string().starts_with(".plugin-update-")) fs::remove_all(entry.path());
  }
  store_change::recover(paths, writer());
  EXPECT_EQ(files_version("fx.m"), "1.0.0");
  EXPECT_EQ(registry_version("fx.m"), "1.0.0");
  EXPECT_EQ(files_under(data("fx.m")), (std::map<std::string, std::string>{{"a.txt", "a"}}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(test_support::capture_log().count(
                "[plugins] A plugin of the change was left as it was: its staged copy is missing"),
            1u);
  EXPECT_EQ(test_support::capture_log().count("[plugins] Completed a plugin change that was cut short"), 1u);
}

// A change whose plugin folder cannot be moved (a store folder its user cannot write) answers with
// the reason, and is undone first: the plugin stands as it was in its files, data and registry
// entry, and the next change goes ahead.
TEST_F(StoreChangeTest, AChangeWhosePluginFolderCannotMoveIsUndoneBeforeItAnswers) {
  write_version(tmp / "v1", "fx.p", "1.0.0", {{"a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.p", "1.0.0").ok());
  write_version(tmp / "v2", "fx.p", "2.0.0", {{"a.txt", "new"}, {"b.txt", "b"}});
  write_version(tmp / "q", "fx.q", "1.0.0");
  const int code = exit_code_in_child([&] {
    int failed = drop_capabilities() ? 0 : 1;
    {
      auto change = StoreChange::begin(paths, writer());
      if (!change.ok() ||
          !change->stage_install(tmp / "v2", "fx.p", entry("fx.p", "2.0.0", RegistrySource::Package)).ok()) {
        return 2;
      }
      fs::permissions(paths.plugins_dir, fs::perms(0555));
      auto committed = change->commit();
      if (committed.ok() || committed.error().find("Permission denied") == std::string::npos) failed |= 4;
    }
    fs::permissions(paths.plugins_dir, fs::perms(0755));
    if (!install(tmp / "q", "fx.q", "1.0.0").ok()) failed |= 8;
    return failed;
  });
  EXPECT_EQ(code, 0)
      << "1: capabilities kept, 2: not staged, 4: the commit did not say why it failed, 8: the next change failed";
  EXPECT_EQ(files_version("fx.p"), "1.0.0");
  EXPECT_EQ(registry_version("fx.p"), "1.0.0");
  EXPECT_EQ(files_under(data("fx.p")), (std::map<std::string, std::string>{{"a.txt", "a"}}));
  EXPECT_EQ(files_version("fx.q"), "1.0.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Gives the folders of the plugins folder back to this user after a test lent them to another.
void own_plugins_folder(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
  fs::permissions(dir, fs::perms(0755));
}

// An update whose new copy cannot go in (the store folder is shared, sticky, and the staged copy
// became another user's) is undone; killed before each step, the failing change and its undoing
// leave the plugin whole at one version once the folder is this user's again and Core starts.
TEST_F(StoreChangeTest, AChangeBeingUndoneKilledAtAnyStepLeavesThePluginWholeAtOneVersion) {
  write_version(tmp / "v1", "fx.u", "1.0.0", {{"a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.u", "1.0.0").ok());
  write_version(tmp / "v2", "fx.u", "2.0.0", {{"a.txt", "new"}});
  bool killed = true;
  for (int kill_at = 1; killed; ++kill_at) {
    SCOPED_TRACE(::testing::Message() << "killed before step " << kill_at);
    const pid_t child = ::fork();
    if (child == 0) {
      int seen = 0;
      store_change::set_step_hook([&](std::string_view name) {
        if (++seen == kill_at) ::raise(SIGKILL);
        if (name != "files" || fs::exists(installed("fx.u"))) return;
        for (const auto& entry : fs::directory_iterator(paths.plugins_dir)) {
          if (entry.path().filename().string().starts_with(".plugin-update-")) {
            (void)::chown(entry.path().c_str(), 4242, 4242);
          }
        }
        (void)::chown(paths.plugins_dir.c_str(), 4242, 4242);
        fs::permissions(paths.plugins_dir, fs::perms(01777));
        if (!drop_capabilities()) ::_exit(3);
      });
      auto change = StoreChange::begin(paths, writer());
      if (!change.ok() ||
          !change->stage_install(tmp / "v2", "fx.u", entry("fx.u", "2.0.0", RegistrySource::Package)).ok()) {
        ::_exit(2);
      }
      ::_exit(change->commit().ok() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "status " << status;
    own_plugins_folder(paths.plugins_dir);
    store_change::recover(paths, writer());

    const std::string version = files_version("fx.u");
    EXPECT_EQ(registry_version("fx.u"), version);
    EXPECT_EQ(read_file(data("fx.u") / "a.txt"), version == "2.0.0" ? "new" : "a");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    if (version == "2.0.0") {
      ASSERT_TRUE(install(tmp / "v1", "fx.u", "1.0.0").ok());
      write_file(data("fx.u") / "a.txt", "a");
    }
    ASSERT_LT(kill_at, 100) << "the change never ends";
  }
}

// A committed change that can neither be completed nor undone (killed halfway, then its plugin's
// folders locked against this user in a shared store) holds back the later changes of its own
// plugin alone, with its reason, also after a restart; other plugins' changes go on, and it is
// completed once its reason is gone.
TEST_F(StoreChangeTest, AChangeThatCannotBeUndoneHoldsBackOnlyItsOwnPlugins) {
  write_version(tmp / "v1", "fx.p", "1.0.0");
  ASSERT_TRUE(install(tmp / "v1", "fx.p", "1.0.0").ok());
  ASSERT_TRUE(killed_before("files", [&] { update("fx.p"); }));
  // The store folder is shared (sticky, another user's), and fx.p's copies are that user's too.
  constexpr uid_t kOther = 4242;
  for (const auto& entry : fs::directory_iterator(paths.plugins_dir)) {
    if (entry.path().filename().string().find(hashed_dir_name("fx.p")) != std::string::npos) {
      ASSERT_EQ(::chown(entry.path().c_str(), kOther, kOther), 0);
    }
  }
  ASSERT_EQ(::chown(paths.plugins_dir.c_str(), kOther, kOther), 0);
  fs::permissions(paths.plugins_dir, fs::perms(01777));
  write_version(tmp / "q", "fx.q", "1.0.0");
  write_version(tmp / "v3", "fx.p", "3.0.0");

  const int code = exit_code_in_child([&] {
    int failed = drop_capabilities() ? 0 : 1;
    const std::string refusal = "An earlier plugin change could not be completed: Failed to move the plugin into";
    for (int start = 0; start < 2; ++start) {
      store_change::recover(paths, writer());
      auto change = StoreChange::begin(paths, writer());
      if (!change.ok()) return failed | 2;
      auto staged = change->stage_install(tmp / "v3", "fx.p", entry("fx.p", "3.0.0", RegistrySource::Package));
      if (staged.ok() || !staged.error().starts_with(refusal)) failed |= 4;
    }
    {
      auto removal = StoreChange::begin(paths, writer());
      if (!removal.ok()) return failed | 2;
      removal->stage_removal("fx.p", true);
      auto prepared = removal->prepare();
      if (prepared.ok() || !prepared.error().starts_with(refusal)) failed |= 8;
    }
    if (!install(tmp / "q", "fx.q", "1.0.0").ok()) failed |= 16;
    return failed;
  });
  EXPECT_EQ(code, 0) << "1: capabilities kept, 2: a change did not begin, 4: an install of fx.p "
                        "was not refused, 8: a delete of fx.p was not refused, 16: fx.q did not install";
  EXPECT_EQ(files_version("fx.q"), "1.0.0");
  EXPECT_EQ(registry_version("fx.p"), "1.0.0");

  // The folders are this user's again: the next start completes the change.
  own_plugins_folder(paths.plugins_dir);
  store_change::recover(paths, writer());
  EXPECT_EQ(files_version("fx.p"), "2.0.0");
  EXPECT_EQ(registry_version("fx.p"), "2.0.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(install(tmp / "v3", "fx.p", "3.0.0").ok());
}

// A change of two plugins, one of whose folders is a mount point that no rename can take, killed
// just before its failing move or before the first move of its undoing, with the mounted plugin
// placed first or last, beside an update or a plugin new to the store: the next start undoes it
// from what it left, so each plugin stands whole at its old version (the new one is gone), its
// record goes and the next change of the other plugin is made.
TEST_F(StoreChangeTest, AChangeWhoseFoldersCannotAllBePlacedIsUndoneAfterAKill) {
  struct Row {
    bool mounted_first;
    bool partner_new;
    const char* kill_before;  // "files-aside": the failing move; "undo": the first move of the undoing
  };
  const Row rows[] = {{false, false, "files-aside"}, {false, false, "undo"}, {true, false, "files-aside"},
                      {false, true, "files-aside"},  {false, true, "undo"},  {true, true, "files-aside"}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << "mounted placed " << (row.mounted_first ? "first" : "last") << ", beside "
                                      << (row.partner_new ? "a new plugin" : "an update") << ", killed before "
                                      << row.kill_before);
    const std::string mounted = fmt::format("fx.mount{}", round);
    const std::string partner = fmt::format("fx.partner{}", round++);
    const int code = exit_code_in_child([&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 64;
      const fs::path v1 = tmp / mounted / "v1";
      const fs::path v2 = tmp / mounted / "v2";
      write_version(v1 / "m", mounted, "1.0.0", {{"m.txt", "1"}});
      write_version(v1 / "p", partner, "1.0.0", {{"p.txt", "1"}});
      if (!install(v1 / "m", mounted, "1.0.0").ok()) return 65;
      if (!row.partner_new && !install(v1 / "p", partner, "1.0.0").ok()) return 65;
      // The mounted plugin's folder becomes a mount point holding the same files.
      fs::rename(installed(mounted), tmp / mounted / "files");
      fs::create_directory(installed(mounted));
      if (::mount("tmpfs", installed(mounted).c_str(), "tmpfs", 0, "size=1m") != 0) return 64;
      fs::copy(tmp / mounted / "files", installed(mounted), fs::copy_options::recursive);
      write_version(v2 / "m", mounted, "2.0.0", {{"m.txt", "2"}});
      write_version(v2 / "p", partner, "2.0.0", {{"p.txt", "2"}});

      const pid_t child = ::fork();
      if (child == 0) {
        store_change::set_step_hook([&](std::string_view name) {
          if (name != row.kill_before) return;
          // Before the mounted plugin's move: the partner, placed first, is in place already.
          bool partner_waits = false;
          for (const auto& entry : fs::directory_iterator(paths.plugins_dir)) {
            const std::string file = entry.path().filename().string();
            partner_waits |= file.starts_with(".plugin-update-") && file.ends_with(hashed_dir_name(partner));
          }
          if (name == "undo" || row.mounted_first || !partner_waits) ::raise(SIGKILL);
        });
        auto change = StoreChange::begin(paths, writer());
        if (!change.ok()) ::_exit(2);
        for (const bool first : {true, false}) {
          const bool mounted_now = first == row.mounted_first;
          const std::string& id = mounted_now ? mounted : partner;
          if (!change->stage_install(v2 / (mounted_now ? "m" : "p"), id, entry(id, "2.0.0", RegistrySource::Package))
                   .ok()) {
            ::_exit(2);
          }
        }
        ::_exit(change->commit().ok() ? 3 : 0);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return 66;

      store_change::recover(paths, writer());
      int failed = 0;
      if (files_version(mounted) != "1.0.0" || registry_version(mounted) != "1.0.0") failed |= 1;
      const std::string old_partner = row.partner_new ? "" : "1.0.0";
      if (files_version(partner) != old_partner || registry_version(partner) != old_partner) failed |= 2;
      const auto partner_data = files_under(data(partner));
      const bool old_data = row.partner_new ? !fs::exists(data(partner))
                                            : partner_data == std::map<std::string, std::string>{{"p.txt", "1"}};
      if (!old_data) failed |= 4;
      if (!leftovers().empty()) failed |= 8;
      // The next change of the other plugin is made.
      write_version(tmp / mounted / "v3", partner, "3.0.0");
      if (!install(tmp / mounted / "v3", partner, "3.0.0").ok() || files_version(partner) != "3.0.0") failed |= 16;
      return failed;
    });
    if (code == 64) GTEST_SKIP() << "no mount namespace of its own: a folder cannot be made a mount point";
    EXPECT_EQ(code, 0) << "1: the mounted plugin is not whole at 1.0.0, 2: the other plugin is not whole at its old "
                          "version, 4: its data is not its old version's, 8: the change left names behind, 16: the "
                          "next change of the other plugin failed; 65/66: not set up";
  }
}

// What a change would record is held to the rules its reading applies before anything is
// committed: a change its own reading would refuse answers an error, with the offending name
// shown escaped, and leaves its plugin at its old version with nothing set aside as unreadable;
// a name of the package's own that merely starts like the store's temporaries is taken as any other.
TEST_F(StoreChangeTest, AChangeIsRecordedOnlyAsItsReadingAcceptsIt) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> data;  // the update's data files
    std::optional<RecordedState> state;       // a state recorded with it (for the row's plugin)
    bool empty_id = false;                    // the update is staged under the id ""
    const char* error = nullptr;              // a part of the answer; nothing: the update is made
  };
  const Row rows[] = {
      {"a data file whose name is not UTF-8", {{"caf\xe9.txt", "c"}}, {}, false, "caf\\xe9.txt"},
      {"a data file named like the store's temporaries", {{".plugin-update-notes.txt", "n"}}, {}, false, nullptr},
      {"a data file with a change number in its name",
       {{".plugin-update-00000000000000000001-0", "n"}},
       {},
       false,
       ".plugin-update-00000000000000000001-0"},
      {"a state of no plugin type", {}, RecordedState{"", "theme", true}, false, "no plugin type"},
      {"an empty id", {}, {}, true, "the plugin id is empty"},
  };
  // The package files placed so far: no left-overs, whatever their names.
  std::vector<std::string> placed;
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = fmt::format("fx.n{}", n++);
    write_version(tmp / "v1" / id, id, "1.0.0", {{"keep.txt", "k"}});
    ASSERT_TRUE(install(tmp / "v1" / id, id, "1.0.0").ok());
    write_version(tmp / "v2" / id, id, "2.0.0", row.data);
    const std::string staged_id = row.empty_id ? "" : id;

    common::Status answer;
    try {
      auto change = StoreChange::begin(paths, writer());
      ASSERT_TRUE(change.ok()) << change.error();
      answer = change->stage_install(tmp / "v2" / id, staged_id, entry(staged_id, "2.0.0", RegistrySource::Package));
      if (answer && row.state) change->record_state({id, row.state->type, row.state->enabled});
      if (answer) answer = change->commit();
    } catch (const std::exception& e) {
      answer = common::fail(e.what());
    }
    store_change::recover(paths, writer());
    if (row.error == nullptr) {
      EXPECT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(files_version(id), "2.0.0");
      for (const auto& [name, text] : row.data) {
        EXPECT_EQ(read_file(data(id) / name), text);
        placed.push_back((data(id) / name).string());
      }
    } else {
      EXPECT_FALSE(answer.ok());
      const std::string error = answer.ok() ? "" : answer.error();
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
      EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
      EXPECT_EQ(files_version(id), "1.0.0");
      EXPECT_EQ(registry_version(id), "1.0.0");
      EXPECT_EQ(files_under(data(id)), (std::map<std::string, std::string>{{"keep.txt", "k"}}));
      EXPECT_EQ(registry_version(""), "");
      EXPECT_FALSE(fs::exists(installed("")));
    }
    EXPECT_EQ(leftovers(), placed);
  }
}

// The import of the waiting folders, as a start and a refresh make it: a folder whose name the
// store cannot record fails alone and stays where it is, the others are imported (the updates
// from import/plugin-dev among them), and a plugin of a type without a state is installed by a
// refresh as by a start.
TEST_F(StoreChangeTest, AnImportFailsOnlyTheFolderItCannotRecord) {
  constexpr std::string_view manifest = R"({{"id":"{}","version":"{}","name":"n","publisher":"p","type":"{}",)"
                                        R"("language":"lua","entry":"init.lua"}})";
  write_version(tmp / "v1", "fx.dev", "1.0.0");
  ASSERT_TRUE(install(tmp / "v1", "fx.dev", "1.0.0").ok());
  const fs::path latin1 = paths.import_plugin_dir / "Caf\xe9 effect";
  test_support::write_plugin_dir(latin1, fmt::format(manifest, "fx.cafe", "1.0.0", "effect"));
  test_support::write_plugin_dir(paths.import_plugin_dir / "good", fmt::format(manifest, "fx.good", "1.0.0", "effect"));
  test_support::write_plugin_dir(paths.import_plugin_dir / "look", fmt::format(manifest, "fx.look", "1.0.0", "theme"));
  write_version(paths.import_plugin_dev_dir / "dev", "fx.dev", "2.0.0");

  plugin::core::import::ImportOptions options;
  options.states = writer();
  // As a refresh: every plugin new to the store is recorded switched on.
  options.record_enabled = [](std::string_view) { return true; };
  std::vector<plugin::core::PluginImportOutcome> outcomes;
  ASSERT_NO_THROW(outcomes = plugin::core::import::import_pending_plugins(paths, {}, options));

  std::map<std::string, std::string> answers;
  for (const auto& outcome : outcomes) answers[outcome.plugin_id] = outcome.error.value_or("ok");
  ASSERT_TRUE(answers.contains("fx.cafe"));
  EXPECT_NE(answers["fx.cafe"].find("import/plugin/Caf\\xe9 effect"), std::string::npos) << answers["fx.cafe"];
  EXPECT_TRUE(fs::exists(latin1 / "manifest.json"));
  EXPECT_FALSE(fs::exists(installed("fx.cafe")));
  for (const char* id : {"fx.good", "fx.look", "fx.dev"}) EXPECT_EQ(answers[id], "ok") << id;
  EXPECT_EQ(registry_version("fx.good"), "1.0.0");
  EXPECT_TRUE(fs::exists(installed("fx.look") / "manifest.json"));
  EXPECT_EQ(registry_version("fx.look"), "1.0.0");
  EXPECT_FALSE(stored_states().contains("fx.look"));
  EXPECT_EQ(files_version("fx.dev"), "2.0.0");
  EXPECT_FALSE(fs::exists(paths.import_plugin_dir / "good"));
  EXPECT_FALSE(fs::exists(paths.import_plugin_dir / "look"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

}  // namespace
