#include "plugin/core/store_change.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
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
      if (entry.path().filename() != "spare") names.insert(entry.path().filename().string());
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

// A deleted plugin's data folder that cannot be removed whole: the delete is made and the next
// change goes ahead; what stays is logged and removed by a later start once it can go.
TEST_F(StoreChangeTest, WhatADeleteCannotRemoveHoldsUpNoChange) {
  write_version(tmp / "v1", "fx.d", "1.0.0", {{"a.txt", "a"}});
  ASSERT_TRUE(install(tmp / "v1", "fx.d", "1.0.0").ok());
  write_file(data("fx.d") / "locked" / "inside.txt", "x");
  fs::permissions(data("fx.d") / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  write_version(tmp / "e", "fx.e", "1.0.0");

  const pid_t child = ::fork();
  if (child == 0) {
    int failed = drop_capabilities() ? 0 : 1;
    auto change = StoreChange::begin(paths, writer());
    if (!change.ok()) ::_exit(2);
    change->stage_removal("fx.d", true);
    change->record_state({"fx.d", "effect", false});
    if (!change->commit().ok()) failed |= 4;
    if (!registry_version("fx.d").empty() || fs::exists(installed("fx.d")) || fs::exists(data("fx.d"))) failed |= 8;
    if (test_support::capture_log().count(
            "[plugins] Failed to remove what a plugin change left; it is tried again at the next start") == 0) {
      failed |= 16;
    }
    if (!install(tmp / "e", "fx.e", "1.0.0").ok()) failed |= 32;
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: capabilities kept, 2: refused, 4: delete failed, 8: plugin left, "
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
  fs::create_directories(data("fx.f") / "settings.json");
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

// A committed change that cannot be put in place yet is answered with its reason, holds later
// changes back only while that reason lasts, and is completed by the next change once it is gone.
TEST_F(StoreChangeTest, AChangeThatCannotBePlacedYetIsCompletedOnceItsReasonIsGone) {
  write_version(tmp / "v1", "fx.p", "1.0.0");
  ASSERT_TRUE(install(tmp / "v1", "fx.p", "1.0.0").ok());
  write_version(tmp / "v2", "fx.p", "2.0.0");
  const pid_t child = ::fork();
  if (child == 0) {
    int failed = drop_capabilities() ? 0 : 1;
    {
      auto change = StoreChange::begin(paths, writer());
      if (!change.ok() ||
          !change->stage_install(tmp / "v2", "fx.p", entry("fx.p", "2.0.0", RegistrySource::Package)).ok()) {
        ::_exit(2);
      }
      fs::permissions(paths.plugins_dir, fs::perms(0555));
      auto committed = change->commit();
      if (committed.ok() || committed.error().find("Permission denied") == std::string::npos) failed |= 4;
    }
    auto refused = StoreChange::begin(paths, writer());
    if (refused.ok() || !refused.error().starts_with("An earlier plugin change could not be completed: ")) failed |= 8;
    fs::permissions(paths.plugins_dir, fs::perms(0755));
    if (!StoreChange::begin(paths, writer()).ok()) failed |= 16;
    ::_exit(failed);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: capabilities kept, 2: not staged, 4: the commit did not say why it failed, "
         "8: a later change went ahead, 16: still refused once the folder could be written";
  EXPECT_EQ(files_version("fx.p"), "2.0.0");
  EXPECT_EQ(registry_version("fx.p"), "2.0.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(records(), std::set<std::string>{});
}

}  // namespace
