// The real core executable changing its plugin store where the store is not laid out or left the
// way a change would have it: folders on other disks or behind links, a data folder that cannot be
// removed whole, records of changes that are damaged or name places outside the store, files that
// cannot be written, a full disk and a plugin that empties its own data folder as it stops. Each
// test runs in a private network namespace (see netns.sh).

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "blackbox/plugin_store_fixture.h"
#include "support/scoped_env.h"

namespace blackbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Each entry below `dir` (relative path) with the contents of the files among them: what a test
// compares to tell a folder was left alone.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().lexically_relative(dir).generic_string();
    std::string text = it->is_regular_file() ? test_support::read_file(it->path()) : std::string("(folder)");
    if (text.size() > 64) text = fmt::format("({} bytes)", text.size());
    found[name] = std::move(text);
  }
  return found;
}

// The folder named `name` anywhere under `root`; empty when there is none.
fs::path find_folder(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name && it->is_directory()) return it->path();
  }
  return {};
}

class StoreFaultsTest : public PluginStoreBlackboxTest {
 protected:
  fs::path staging() const { return config_dir() / ".plugin-staging"; }

  // Whether registry.json has an entry for `id`.
  bool registry_names(const std::string& id) {
    const fs::path file = config_dir() / "plugins" / "registry.json";
    if (!fs::exists(file)) return false;
    return json::parse(test_support::read_file(file))["plugins"].contains(id);
  }

  // Stops Core and starts it again, through `launcher`.
  std::unique_ptr<CoreProcess> restart(test_support::WsClient& client, std::unique_ptr<CoreProcess> core,
                                       const std::vector<std::string>& launcher = {}) {
    shut_down(client, *core);
    return start_core(client, launcher);
  }

  // The keeper at 1.0.0 in the store and running, with its data folder made.
  std::unique_ptr<CoreProcess> start_with_keeper(test_support::WsClient& client,
                                                 const std::vector<std::string>& launcher = {}) {
    write_keeper(config_dir() / "plugins" / "keeper", "1.0.0", false);
    auto core = start_core(client, launcher);
    if (core) {
      EXPECT_FALSE(data_dir(client).empty());
    }
    return core;
  }

  // The keeper installed from a package, updated from one that brings a data file, then deleted
  // with its data: each change answers ok, and after each the files, registry.json and get_plugins
  // agree. With `restarts`, they still agree after a restart at 2.0.0 and after the delete.
  void install_update_delete(test_support::WsClient& client, std::unique_ptr<CoreProcess>& core, bool restarts) {
    json reply = install_package(client, keeper_package("1.0.0"));
    EXPECT_TRUE(reply.is_array()) << "the install answered " << reply.dump();
    expect_whole(client, kId, "1.0.0");

    reply = install_package(client, keeper_package("2.0.0", {{"defaults.json", R"({"speed": 2})"}}));
    EXPECT_TRUE(reply.is_array()) << "the update answered " << reply.dump();
    expect_whole(client, kId, "2.0.0");
    EXPECT_EQ(test_support::read_file(data_of(kId) / "defaults.json"), R"({"speed": 2})");
    if (restarts) {
      core = restart(client, std::move(core));
      ASSERT_TRUE(core);
      SCOPED_TRACE("after a restart");
      expect_whole(client, kId, "2.0.0");
    }

    reply = call(client, "delete_plugin", {{"pluginId", kId}, {"deleteData", true}});
    EXPECT_TRUE(reply.is_null()) << "the delete answered " << reply.dump();
    expect_whole(client, kId, "");
    EXPECT_FALSE(exists_no_follow(data_of(kId)));
    EXPECT_EQ(stored_state(kId), false);
    if (restarts) {
      core = restart(client, std::move(core));
      ASSERT_TRUE(core);
      SCOPED_TRACE("after a restart");
      expect_whole(client, kId, "");
    }
    EXPECT_EQ(strays(), std::vector<std::string>{});
  }
};

// plugins/ on a disk of its own, as a mount point or behind a link: the store's changes work there
// as anywhere.
enum class PluginsFolder { MountPoint, LinkToAnotherDisk };

void PrintTo(PluginsFolder row, std::ostream* out) {
  *out << (row == PluginsFolder::MountPoint ? "plugins/ is a mount point" : "plugins/ links to another disk");
}

class PluginsOnAnotherDiskTest : public StoreFaultsTest, public ::testing::WithParamInterface<PluginsFolder> {};

TEST_P(PluginsOnAnotherDiskTest, InstallUpdateAndDeleteWork) {
  const fs::path plugins = config_dir() / "plugins";
  if (GetParam() == PluginsFolder::MountPoint) {
    ASSERT_EQ(disk_.mount(plugins, 16 << 20), "");
  } else {
    ASSERT_EQ(disk_.mount(dir_ / "disk", 16 << 20), "");
    fs::create_directories(dir_ / "disk" / "plugins");
    fs::create_directories(config_dir());
    fs::create_directory_symlink(dir_ / "disk" / "plugins", plugins);
  }
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  install_update_delete(client, core, true);
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(Cases, PluginsOnAnotherDiskTest,
                         ::testing::Values(PluginsFolder::MountPoint, PluginsFolder::LinkToAnotherDisk),
                         [](const auto& info) {
                           return info.param == PluginsFolder::MountPoint ? "MountPoint" : "LinkToAnotherDisk";
                         });

// The changes of an ordinary day are carried out as they are made: none is reported as one an
// earlier run cut short.
TEST_F(StoreFaultsTest, OrdinaryChangesAreNotReportedAsCutShort) {
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  install_update_delete(client, core, false);
  shut_down(client, *core);
  for (const auto& record : log()) {
    EXPECT_NE(record.value("message", ""), "[plugins] Completed a plugin change that was cut short") << record.dump();
  }
}

// A data folder holding a folder its owner locked (mode 555), Core without the capabilities that
// would override it: the delete still takes the plugin out of the store, what could not be
// removed is put aside under a hidden name and reported, and it goes once it can.
TEST_F(StoreFaultsTest, DeleteOfADataFolderThatCannotBeRemovedWhole) {
  if (!on_path("setpriv")) GTEST_SKIP() << "setpriv is missing: Core cannot be started without capabilities";
  test_support::WsClient client;
  auto core = start_with_keeper(client, kWithoutCapabilities);
  ASSERT_TRUE(core);
  ASSERT_EQ(effective_capabilities(core->pid()), "0000000000000000")
      << "Core runs with capabilities: a locked folder would not bind it";
  const fs::path data = data_of(kId);
  write_text(data / "locked" / "kept.txt", "kept");
  fs::permissions(data / "locked", fs::perms(0555));

  json reply = call(client, "delete_plugin", {{"pluginId", kId}, {"deleteData", true}});
  EXPECT_TRUE(reply.is_null()) << reply.dump();
  EXPECT_TRUE(listed(client).is_null());
  EXPECT_FALSE(registry_names(kId));
  EXPECT_EQ(stored_state(kId), false);
  EXPECT_FALSE(exists_no_follow(data));
  const fs::path locked = find_folder(config_dir(), "locked");
  ASSERT_FALSE(locked.empty()) << "the locked folder went, so nothing shows what a leftover does";
  const fs::path aside = locked.lexically_relative(config_dir() / "data");
  EXPECT_TRUE(aside.begin()->string().starts_with(".plugin-gone-")) << "left at " << locked;
  EXPECT_TRUE(wait_for_log("plugin change left")) << "the leftover was not reported";
  EXPECT_EQ(strays(true), std::vector<std::string>{});

  reply = install_package(client, keeper_package("2.0.0"));
  EXPECT_TRUE(reply.is_array()) << "the install after the delete answered " << reply.dump();
  EXPECT_EQ(listed_version(client, kId), "2.0.0");

  core = restart(client, std::move(core), kWithoutCapabilities);
  ASSERT_TRUE(core);
  {
    SCOPED_TRACE("after a restart with the leftover still locked");
    expect_whole(client, kId, "2.0.0");
    EXPECT_EQ(strays(true), std::vector<std::string>{});
  }

  // The owner unlocks the folder: the next start removes what was left.
  fs::permissions(find_folder(config_dir(), "locked"), fs::perms(0755));
  core = restart(client, std::move(core), kWithoutCapabilities);
  ASSERT_TRUE(core);
  SCOPED_TRACE("after a restart with the leftover unlocked");
  expect_whole(client, kId, "2.0.0");
  EXPECT_EQ(find_folder(config_dir(), "locked"), fs::path());
  EXPECT_EQ(strays(), std::vector<std::string>{});
  shut_down(client, *core);
}

// A committed record that cannot be read: set aside under a name that tells so, and the store
// goes on taking changes.
struct UnreadableRecord {
  const char* name;
  const char* text;
  bool no_permission;  // mode 000, read by Core without capabilities
};

void PrintTo(const UnreadableRecord& row, std::ostream* out) { *out << row.name; }

class UnreadableRecordTest : public StoreFaultsTest, public ::testing::WithParamInterface<UnreadableRecord> {};

TEST_P(UnreadableRecordTest, IsSetAsideAndChangesGoOn) {
  const UnreadableRecord& row = GetParam();
  std::vector<std::string> launcher;
  if (row.no_permission) {
    if (!on_path("setpriv")) GTEST_SKIP() << "setpriv is missing: Core cannot be started without capabilities";
    launcher = kWithoutCapabilities;
  }
  const fs::path record = staging() / "00000000000000000001.committed.json";
  write_text(record, row.text);
  if (row.no_permission) fs::permissions(record, fs::perms::none);

  test_support::WsClient client;
  auto core = start_core(client, launcher);
  ASSERT_TRUE(core);
  if (row.no_permission) {
    ASSERT_EQ(effective_capabilities(core->pid()), "0000000000000000");
  }
  EXPECT_TRUE(wait_for_log("[plugins] Unreadable record of a plugin change"));
  json reply = install_package(client, keeper_package("1.0.0"));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "1.0.0");
  EXPECT_TRUE(exists_no_follow(staging() / "00000000000000000001.committed.json.unreadable"))
      << "the staging folder holds " << testing::PrintToString(names_in(staging()));
  EXPECT_FALSE(exists_no_follow(record));

  core = restart(client, std::move(core), launcher);
  ASSERT_TRUE(core);
  SCOPED_TRACE("after a restart");
  expect_whole(client, kId, "1.0.0");
  reply = install_package(client, keeper_package("2.0.0"));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "2.0.0");
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableRecordTest,
    ::testing::Values(UnreadableRecord{"Truncated", R"({"plugins":[{"id":"acme.keeper","hashed":)", false},
                      UnreadableRecord{"NotJson", "plugin change\n", false},
                      UnreadableRecord{"WrongShape", R"({"plugins":"x"})", false},
                      UnreadableRecord{"NoPermissionToRead", R"({"plugins":[],"sources":[],"states":[]})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// What the staging folder holds is read as input: a record, whatever it names, never reaches
// beyond the store, and a user's own folder in the staging folder's place is left alone.
struct ForeignRecord {
  const char* name;
  // A folder beside the configuration folder (relative to the test's folder) that must stay as
  // it was, or none.
  const char* guarded;
  // Lays out the folder and the staging folder, with Core stopped.
  void (*arrange)(const fs::path& dir, const fs::path& config);
};

void PrintTo(const ForeignRecord& row, std::ostream* out) { *out << row.name; }

void write_record(const fs::path& config, const std::string& name, const json& record) {
  test_support::write_file(config / ".plugin-staging" / name, record.dump());
}

json record_of(json plugins, json sources) {
  return {{"plugins", std::move(plugins)}, {"sources", std::move(sources)}, {"states", json::array()}};
}

class ForeignRecordTest : public StoreFaultsTest, public ::testing::WithParamInterface<ForeignRecord> {};

TEST_P(ForeignRecordTest, ReachesNothingOutsideTheStore) {
  const ForeignRecord& row = GetParam();
  {
    test_support::WsClient client;
    auto core = start_with_keeper(client);
    ASSERT_TRUE(core);
    shut_down(client, *core);
  }
  row.arrange(dir_.path(), config_dir());
  const fs::path guarded = row.guarded != nullptr ? dir_ / row.guarded : fs::path();
  const auto before = guarded.empty() ? std::map<std::string, std::string>{} : contents_of(guarded);
  ASSERT_TRUE(guarded.empty() || !before.empty());

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  EXPECT_EQ(listed_version(client, kId), "1.0.0");
  const json reply = install_package(client, keeper_package("2.0.0"));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "2.0.0");
  if (!guarded.empty()) {
    EXPECT_EQ(contents_of(guarded), before) << "in " << guarded;
  }
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignRecordTest,
    ::testing::Values(
        ForeignRecord{"CommittedSourceBesideTheConfiguration", "outside/vdir",
                      [](const fs::path& dir, const fs::path& config) {
                        test_support::write_file(dir / "outside" / "vdir" / "file.txt", "mine");
                        write_record(config, "00000000000000000001.committed.json",
                                     record_of(json::array(), {"../outside/vdir"}));
                      }},
        ForeignRecord{"CommittedSourceAtAnAbsolutePath", "outside/vdir",
                      [](const fs::path& dir, const fs::path& config) {
                        test_support::write_file(dir / "outside" / "vdir" / "file.txt", "mine");
                        write_record(config, "00000000000000000001.committed.json",
                                     record_of(json::array(), {(dir / "outside" / "vdir").string()}));
                      }},
        ForeignRecord{"CommittedRemovalOfAFolderBesideTheConfiguration", "outside/vdir2",
                      [](const fs::path& dir, const fs::path& config) {
                        test_support::write_file(dir / "outside" / "vdir2" / "file.txt", "mine");
                        const json removal{{"id", "x"},          {"hashed", "../../outside/vdir2"},
                                           {"install", false},   {"entry", nullptr},
                                           {"removeData", true}, {"data", json::array()}};
                        write_record(config, "00000000000000000001.committed.json",
                                     record_of(json::array({removal}), json::array()));
                      }},
        ForeignRecord{
            "PreparedDataFileBesideTheConfiguration", "outside",
            [](const fs::path& dir, const fs::path& config) {
              test_support::write_file(dir / "outside" / "vfile.txt", "mine");
              const json step{{"id", "acme.other"},
                              {"hashed", plugin::core::hashed_dir_name("acme.other")},
                              {"install", false},
                              {"entry", nullptr},
                              {"removeData", false},
                              {"data", json::array({json::array({"../outside/vfile.txt", "data/abc/vfile.txt"})})}};
              write_record(config, "00000000000000000001.prepared.json", record_of(json::array({step}), json::array()));
            }},
        ForeignRecord{"StagingFolderIsALinkToAUsersFolder", "user",
                      [](const fs::path& dir, const fs::path& config) {
                        test_support::write_file(dir / "user" / "document.txt", "mine");
                        fs::remove_all(config / ".plugin-staging");
                        fs::create_directory_symlink(dir / "user", config / ".plugin-staging");
                      }},
        ForeignRecord{"ChangeNumberBeyondAnyCounter", nullptr,
                      [](const fs::path&, const fs::path& config) {
                        write_record(config, "99999999999999999999.prepared.json",
                                     record_of(json::array(), json::array()));
                      }},
        ForeignRecord{
            "TemporaryNameBehindALinkInTheDataFolder", "outside/linked",
            [](const fs::path& dir, const fs::path& config) {
              const std::string hashed = plugin::core::hashed_dir_name(kId);
              test_support::write_file(dir / "outside" / "linked" / ".plugin-update-00000000000000000009-0", "mine");
              fs::create_directory_symlink(dir / "outside" / "linked", config / "data" / hashed / "link");
              const json registry = json::parse(test_support::read_file(config / "plugins" / "registry.json"));
              const json step{{"id", kId},           {"hashed", hashed},
                              {"install", true},     {"entry", registry["plugins"][kId]},
                              {"removeData", false}, {"data", json::array()}};
              write_record(config, "00000000000000000009.prepared.json", record_of(json::array({step}), json::array()));
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// A change that answered ok is in the store's files even when registry.json and plugins.json
// could not be written at the time and Core is killed before they can.
enum class OkChange { Delete, Update };

void PrintTo(OkChange row, std::ostream* out) { *out << (row == OkChange::Delete ? "a delete" : "an update"); }

class AnOkIsNeverLostTest : public StoreFaultsTest, public ::testing::WithParamInterface<OkChange> {};

TEST_P(AnOkIsNeverLostTest, AfterAKillWhileTheIndexCouldNotBeWritten) {
  const bool deleting = GetParam() == OkChange::Delete;
  {
    test_support::WsClient client;
    auto core = start_with_keeper(client);
    ASSERT_TRUE(core);
    // Folders where the two files are written before they take their places.
    fs::create_directory(config_dir() / "plugins" / "registry.json.tmp");
    fs::create_directory(config_dir() / "plugins.json.tmp");
    if (deleting) {
      const json reply = call(client, "delete_plugin", {{"pluginId", kId}, {"deleteData", true}});
      ASSERT_TRUE(reply.is_null()) << reply.dump();
    } else {
      const json reply = install_package(client, keeper_package("2.0.0"));
      ASSERT_TRUE(reply.is_array()) << reply.dump();
    }
    client.close();
    core->signal(SIGKILL);
    EXPECT_EQ(core->wait_exit(), 128 + SIGKILL) << core->stderr_text();
  }
  fs::remove(config_dir() / "plugins" / "registry.json.tmp");
  fs::remove(config_dir() / "plugins.json.tmp");

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  if (deleting) {
    EXPECT_FALSE(registry_names(kId)) << test_support::read_file(config_dir() / "plugins" / "registry.json");
    EXPECT_EQ(stored_state(kId), false) << test_support::read_file(config_dir() / "plugins.json");
    expect_whole(client, kId, "");
  } else {
    expect_whole(client, kId, "2.0.0");
  }
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnOkIsNeverLostTest, ::testing::Values(OkChange::Delete, OkChange::Update),
                         [](const auto& info) { return info.param == OkChange::Delete ? "Delete" : "Update"; });

// On a full disk a change that fails gives its room back to the one kept for recording changes:
// a delete, which frees room, is still recorded and made after it.
TEST_F(StoreFaultsTest, ADeleteOnAFullDiskAfterAFailedInstall) {
  ASSERT_EQ(disk_.mount(config_dir(), 8 << 20), "");
  test_support::WsClient client;
  auto core = start_with_keeper(client);
  ASSERT_TRUE(core);
  const std::string package =
      test_support::make_zip(keeper_package("2.0.0", {{"samples.bin", std::string(1 << 20, 's')}}));
  const json session = call(client, "import_plugin_package",
                            {{"fileName", "keeper.corplugin"}, {"data", common::base64::encode(package)}});
  ASSERT_TRUE(session.contains("sessionId")) << session.dump();

  disk_.fill();
  json reply = call(client, "install_plugins", {{"sessionId", session["sessionId"]}, {"pluginIds", {kId}}});
  EXPECT_NE(error_text(reply), "") << "an install on a full disk answered " << reply.dump();
  EXPECT_EQ(listed_version(client, kId), "1.0.0");
  // Whatever the failure gave back is taken again.
  disk_.fill();
  reply = call(client, "delete_plugin", {{"pluginId", kId}, {"deleteData", true}});
  EXPECT_TRUE(reply.is_null()) << reply.dump();
  EXPECT_TRUE(listed(client).is_null());
  disk_.make_room();
  shut_down(client, *core);
}

// A plugin that empties its data folder as it stops, with a program it starts (it has the
// "process" permission): the update's data files are in the folder afterwards all the same.
std::string clearing_script() {
  return R"(return {
  on_start = function()
    local f = assert(io.open(ext.data_dir .. "/started", "w"))
    f:write("1.0.0")
    f:close()
  end,
  on_stop = function()
    local child = ext.spawn_process("sh", {"-c", "rm -rf ./* ./.[!.]* ./..?*"}, {working_dir = ext.data_dir})
    while ext.is_process_alive(child) do ext.sleep(10) end
  end,
}
)";
}

TEST_F(StoreFaultsTest, AnUpdatesDataSurvivesAPluginThatEmptiesItsFolderAsItStops) {
  json manifest = keeper_manifest("1.0.0");
  manifest["permissions"] = {"process"};
  write_text(config_dir() / "plugins" / "keeper" / "manifest.json", manifest.dump());
  write_text(config_dir() / "plugins" / "keeper" / "init.lua", clearing_script());
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  const fs::path data = data_dir(client);
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data / "started"); }, test_support::kHangGuard));

  const json reply = install_package(
      client, keeper_package("2.0.0", {{"defaults.json", R"({"speed": 2})"}, {"sub/extra.json", R"({"extra": 1})"}}));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data / "started-2.0.0"); }, test_support::kHangGuard))
      << "2.0.0 did not start; the data folder holds " << testing::PrintToString(names_in(data));
  EXPECT_FALSE(fs::exists(data / "started")) << "1.0.0 did not empty its folder as it stopped";
  EXPECT_EQ(test_support::read_file(data / "defaults.json"), R"({"speed": 2})")
      << "the folder holds " << testing::PrintToString(names_in(data));
  EXPECT_EQ(test_support::read_file(data / "sub" / "extra.json"), R"({"extra": 1})");
  shut_down(client, *core);
}

// A reset of a plugin that only the store holds takes it out and has nothing to start in its
// place.
TEST_F(StoreFaultsTest, AResetOfAPluginOnlyTheStoreHoldsStartsNothing) {
  test_support::WsClient client;
  auto core = start_with_keeper(client);
  ASSERT_TRUE(core);
  const json reply = call(client, "reset_plugin", {{"pluginId", kId}, {"resetData", false}});
  EXPECT_TRUE(reply.is_null()) << reply.dump();
  shut_down(client, *core);
  for (const auto& record : log()) {
    EXPECT_NE(record.value("message", ""), fmt::format("[extensions] [{}] Plugin not found in registry", kId))
        << record.dump();
  }
}

// Another extension of the store, for what a change of the keeper must not hold up.
constexpr const char* kOther = "acme.other";

std::vector<test_support::ZipEntry> other_package(const std::string& version) {
  json manifest = keeper_manifest(version);
  manifest["id"] = kOther;
  return {{"other/manifest.json", manifest.dump()}, {"other/init.lua", "return {}\n"}};
}

class StoreFencingTest : public StoreFaultsTest {
 protected:
  // The keeper at 1.0.0 with the "process" permission, whose stop runs `command` in its data folder.
  void write_stopping_keeper(const std::string& command) {
    json manifest = keeper_manifest("1.0.0");
    manifest["permissions"] = {"process"};
    write_text(config_dir() / "plugins" / "keeper" / "manifest.json", manifest.dump());
    write_text(config_dir() / "plugins" / "keeper" / "init.lua", fmt::format(R"(return {{
  on_stop = function()
    local child = ext.spawn_process("sh", {{"-c", "{}"}}, {{working_dir = ext.data_dir}})
    while ext.is_process_alive(child) do ext.sleep(10) end
  end,
}}
)",
                                                                             command));
  }

  // Another plugin's install and update go on.
  void expect_other_changes_go_on(test_support::WsClient& client, const std::string& version) {
    const json reply = install_package(client, other_package(version), {kOther});
    EXPECT_TRUE(reply.is_array()) << "another plugin's change answered " << reply.dump();
    expect_whole(client, kOther, version);
  }
};

// A folder the plugin makes as it stops one level down in its data folder, where its update
// brings a file: the file is left out with a warning and the update is made whole.
TEST_F(StoreFencingTest, AFolderThePluginMadeOneLevelDownLeavesOutThePackagesFile) {
  write_stopping_keeper("mkdir -p cache/a.txt");
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  ASSERT_FALSE(data_dir(client).empty());

  const json reply = install_package(client, keeper_package("2.0.0", {{"cache/a.txt", "package"}, {"b.txt", "b"}}));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "2.0.0");
  EXPECT_TRUE(fs::is_directory(data_of(kId) / "cache" / "a.txt"));
  EXPECT_EQ(test_support::read_file(data_of(kId) / "b.txt"), "b");
  EXPECT_TRUE(wait_for_log("[plugins] A data file of the plugin's package was left out: its place is taken"));
  expect_other_changes_go_on(client, "1.0.0");
  core = restart(client, std::move(core));
  ASSERT_TRUE(core);
  SCOPED_TRACE("after a restart");
  expect_whole(client, kId, "2.0.0");
  expect_other_changes_go_on(client, "2.0.0");
  EXPECT_EQ(strays(), std::vector<std::string>{});
  shut_down(client, *core);
}

// A plugin folder that is a mount point of its own cannot be set aside: its update fails alone and
// leaves it as it was, and every other plugin's change goes on, before and after a restart; a
// delete empties the folder in place, and installing it again into that folder fails alone too.
TEST_F(StoreFencingTest, APluginFolderThatIsAMountPointHoldsUpNoOtherPlugin) {
  {
    test_support::WsClient client;
    auto core = start_with_keeper(client);
    ASSERT_TRUE(core);
    shut_down(client, *core);
  }
  const fs::path folder = config_dir() / "plugins" / plugin::core::hashed_dir_name(kId);
  fs::rename(folder, dir_ / "keeper-files");
  ASSERT_EQ(disk_.mount(folder, 4 << 20), "");
  fs::copy(dir_ / "keeper-files", folder, fs::copy_options::recursive);

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  json reply = install_package(client, keeper_package("2.0.0", {{"b.txt", "b"}}));
  EXPECT_NE(error_text(reply).find("Device or resource busy"), std::string::npos) << reply.dump();
  expect_whole(client, kId, "1.0.0");
  EXPECT_FALSE(fs::exists(data_of(kId) / "b.txt"));
  EXPECT_EQ(strays(), std::vector<std::string>{});
  expect_other_changes_go_on(client, "1.0.0");

  core = restart(client, std::move(core));
  ASSERT_TRUE(core);
  {
    SCOPED_TRACE("after a restart");
    expect_whole(client, kId, "1.0.0");
    expect_other_changes_go_on(client, "2.0.0");
  }
  reply = call(client, "delete_plugin", {{"pluginId", kId}, {"deleteData", true}});
  EXPECT_TRUE(reply.is_null()) << reply.dump();
  expect_whole(client, kId, "");
  reply = install_package(client, keeper_package("2.0.0"));
  EXPECT_NE(error_text(reply), "") << reply.dump();
  expect_whole(client, kId, "");
  expect_other_changes_go_on(client, "3.0.0");
  EXPECT_EQ(strays(), std::vector<std::string>{});
  shut_down(client, *core);
}

// What an earlier change left in a plugin's data folder under the number a store gives first is
// never met by a later change.
TEST_F(StoreFencingTest, ALeftOverOfAnEarlierChangeIsNeverMet) {
  test_support::WsClient client;
  auto core = start_with_keeper(client);
  ASSERT_TRUE(core);
  const fs::path left = data_of(kId) / ".plugin-update-00000000000000000001-0";
  write_text(left, "left");
  const json reply = install_package(client, keeper_package("2.0.0", {{"a.txt", "a"}, {"b.txt", "b"}}));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "2.0.0");
  EXPECT_EQ(test_support::read_file(data_of(kId) / "a.txt"), "a");
  EXPECT_EQ(test_support::read_file(left), "left");
  shut_down(client, *core);
}

// On a full disk a delete or a reset frees its plugin's room first: registry.json and plugins.json
// are written at once, also as the next changes are made on a disk filled again, and the store
// agrees after a kill.
TEST_F(StoreFencingTest, DeletesAndAResetOnAFullDiskFreeTheirRoomFirst) {
  ASSERT_EQ(disk_.mount(config_dir(), 12 << 20), "");
  const std::vector<std::string> ids{kId, kOther, "acme.third"};
  for (const auto& id : ids) {
    json manifest = keeper_manifest("1.0.0");
    manifest["id"] = id;
    write_text(config_dir() / "plugins" / id / "manifest.json", manifest.dump());
    write_text(config_dir() / "plugins" / id / "init.lua", "return {}\n");
    write_text(data_of(id) / "samples.bin", std::string(3 << 20, 's'));
  }
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  for (const auto& id : ids) ASSERT_EQ(listed_version(client, id), "1.0.0") << id;

  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    disk_.fill();
    const bool reset = id == "acme.third";
    const json reply = reset ? call(client, "reset_plugin", {{"pluginId", id}, {"resetData", true}})
                             : call(client, "delete_plugin", {{"pluginId", id}, {"deleteData", true}});
    EXPECT_TRUE(reply.is_null()) << reply.dump();
    EXPECT_GT(disk_.free_blocks(), 0u);
    EXPECT_FALSE(registry_names(id));
    if (!reset) {
      EXPECT_EQ(stored_state(id), false);
    }
    expect_whole(client, id, "");
    EXPECT_FALSE(exists_no_follow(data_of(id)));
  }
  disk_.fill();
  client.close();
  core->signal(SIGKILL);
  EXPECT_EQ(core->wait_exit(), 128 + SIGKILL);
  core = start_core(client);
  ASSERT_TRUE(core);
  SCOPED_TRACE("after a kill, with the disk full");
  for (const auto& id : ids) expect_whole(client, id, "");
  EXPECT_EQ(stored_state(kId), false);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  disk_.make_room();
  shut_down(client, *core);
}

// A place the plugin held below its data folder before its update began, at the top or deeper,
// where the package brings a file or a folder of another kind (or into a folder the plugin made
// read-only), Core without the capabilities that would override a mode: the package's entry is
// left out with a warning, the plugin's own stays as it was, and the update is made whole.
struct HeldPlace {
  const char* name;
  const char* place;  // below the data folder
  void (*arrange)(const fs::path& place, const fs::path& elsewhere);
};

void PrintTo(const HeldPlace& row, std::ostream* out) { *out << row.name; }

class HeldPlaceTest : public StoreFencingTest, public ::testing::WithParamInterface<HeldPlace> {};

TEST_P(HeldPlaceTest, IsLeftOutAndTheUpdateGoesOn) {
  if (!on_path("setpriv")) GTEST_SKIP() << "setpriv is missing: Core cannot be started without capabilities";
  const HeldPlace& row = GetParam();
  test_support::WsClient client;
  auto core = start_with_keeper(client, kWithoutCapabilities);
  ASSERT_TRUE(core);
  ASSERT_EQ(effective_capabilities(core->pid()), "0000000000000000");
  const fs::path elsewhere = dir_ / "elsewhere";
  write_text(elsewhere / "mine.txt", "mine");
  const fs::path place = data_of(kId) / row.place;
  fs::create_directories(place.parent_path());
  row.arrange(place, elsewhere);
  const auto kind = fs::symlink_status(place).type();
  const auto held = contents_of(place);

  const json reply = install_package(client, keeper_package("2.0.0", {{"cache/x.txt", "x"},
                                                                      {"deep/cache/y.txt", "y"},
                                                                      {"conf.txt", "package"},
                                                                      {"deep/conf.txt", "package"},
                                                                      {"sub/a.txt", "a"},
                                                                      {"b.txt", "b"}}));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "2.0.0");
  EXPECT_EQ(test_support::read_file(data_of(kId) / "b.txt"), "b");
  EXPECT_TRUE(wait_for_log("[plugins] A data file of the plugin's package was left out"));
  EXPECT_EQ(fs::symlink_status(place).type(), kind);
  EXPECT_EQ(contents_of(place), held);
  if (kind == fs::file_type::regular) {
    EXPECT_EQ(test_support::read_file(place), "mine");
  }
  EXPECT_EQ(contents_of(elsewhere), (std::map<std::string, std::string>{{"mine.txt", "mine"}}));
  EXPECT_EQ(strays(), std::vector<std::string>{});
  std::error_code ec;
  fs::permissions(data_of(kId) / "sub", fs::perms(0755), ec);
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldPlaceTest,
    ::testing::Values(
        HeldPlace{"FileWhereAFolderGoes", "cache",
                  [](const fs::path& place, const fs::path&) { test_support::write_file(place, "mine"); }},
        HeldPlace{
            "LinkToAFolderWhereAFolderGoes", "cache",
            [](const fs::path& place, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, place); }},
        HeldPlace{"FifoWhereAFolderGoesOneLevelDown", "deep/cache",
                  [](const fs::path& place, const fs::path&) { ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0); }},
        HeldPlace{"FolderWhereAFileGoes", "conf.txt",
                  [](const fs::path& place, const fs::path&) { test_support::write_file(place / "mine.txt", "mine"); }},
        HeldPlace{"FolderWhereAFileGoesOneLevelDown", "deep/conf.txt",
                  [](const fs::path& place, const fs::path&) { test_support::write_file(place / "mine.txt", "mine"); }},
        HeldPlace{"ReadOnlyFolderOnTheWay", "sub",
                  [](const fs::path& place, const fs::path&) {
                    test_support::write_file(place / "mine.txt", "mine");
                    fs::permissions(place, fs::perms(0500));
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder of the data folder that the plugin makes read-only as it stops keeps the package's
// file staged in it from its place and from being removed: it is left out, and what stays staged
// there is found, logged and removed by a later start, once the folder takes it.
TEST_F(StoreFencingTest, AStagedFileLeftBelowTheTopGoesAtALaterStart) {
  if (!on_path("setpriv")) GTEST_SKIP() << "setpriv is missing: Core cannot be started without capabilities";
  write_stopping_keeper("chmod 500 sub");
  test_support::WsClient client;
  auto core = start_core(client, kWithoutCapabilities);
  ASSERT_TRUE(core);
  ASSERT_EQ(effective_capabilities(core->pid()), "0000000000000000");
  const fs::path data = data_dir(client);
  ASSERT_FALSE(data.empty());
  write_text(data / "sub" / "mine.txt", "mine");

  const json reply = install_package(client, keeper_package("2.0.0", {{"sub/a.txt", "a"}, {"b.txt", "b"}}));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "2.0.0");
  EXPECT_EQ(test_support::read_file(data_of(kId) / "b.txt"), "b");
  EXPECT_FALSE(fs::exists(data_of(kId) / "sub" / "a.txt"));
  EXPECT_TRUE(wait_for_log("[plugins] A data file of the plugin's package was left out"));
  ASSERT_EQ(strays(true).size(), 1u) << "nothing stayed staged in the locked folder, so nothing shows its removal";

  core = restart(client, std::move(core), kWithoutCapabilities);
  ASSERT_TRUE(core);
  EXPECT_TRUE(wait_for_log("[plugins] Failed to remove what a plugin change left"));
  fs::permissions(data_of(kId) / "sub", fs::perms(0755));
  core = restart(client, std::move(core), kWithoutCapabilities);
  ASSERT_TRUE(core);
  SCOPED_TRACE("after a restart with the folder unlocked");
  expect_whole(client, kId, "2.0.0");
  EXPECT_EQ(names_in(data_of(kId) / "sub"), std::set<std::string>{"mine.txt"});
  EXPECT_EQ(strays(), std::vector<std::string>{});
  shut_down(client, *core);
}

// The store's own counter and staging folder, as someone left them, Core without the
// capabilities that would override a mode: a counter that numbering cannot go on from, a staging
// folder made read-only. Every change is made, also after a restart, and the staging folder is
// Core's own again.
struct OwnPlace {
  const char* name;
  void (*arrange)(const fs::path& staging);
};

void PrintTo(const OwnPlace& row, std::ostream* out) { *out << row.name; }

class OwnPlaceTest : public StoreFaultsTest, public ::testing::WithParamInterface<OwnPlace> {};

TEST_P(OwnPlaceTest, StopsNoChange) {
  if (!on_path("setpriv")) GTEST_SKIP() << "setpriv is missing: Core cannot be started without capabilities";
  test_support::WsClient client;
  auto core = start_with_keeper(client, kWithoutCapabilities);
  ASSERT_TRUE(core);
  ASSERT_EQ(effective_capabilities(core->pid()), "0000000000000000");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as arranged" : "after a restart");
    GetParam().arrange(staging());
    json reply = install_package(client, keeper_package("2.0.0"));
    EXPECT_TRUE(reply.is_array()) << "the update answered " << reply.dump();
    expect_whole(client, kId, "2.0.0");
    reply = call(client, "delete_plugin", {{"pluginId", kId}, {"deleteData", true}});
    EXPECT_TRUE(reply.is_null()) << "the delete answered " << reply.dump();
    expect_whole(client, kId, "");
    reply = install_package(client, keeper_package("1.0.0"));
    EXPECT_TRUE(reply.is_array()) << "the install answered " << reply.dump();
    expect_whole(client, kId, "1.0.0");
    EXPECT_EQ(fs::status(staging()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(strays(), std::vector<std::string>{});
    if (round == 0) {
      GetParam().arrange(staging());
      core = restart(client, std::move(core), kWithoutCapabilities);
      ASSERT_TRUE(core);
    }
  }
  fs::permissions(staging(), fs::perms(0700));
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnPlaceTest,
    ::testing::Values(
        OwnPlace{"CounterAtTheLastNumber",
                 [](const fs::path& staging) { test_support::write_file(staging / "counter", "9999999999999999998"); }},
        OwnPlace{"StagingFolderReadOnly", [](const fs::path& staging) { fs::permissions(staging, fs::perms(0500)); }}),
    [](const auto& info) { return std::string(info.param.name); });

// One package updates two extensions and brings a new one, and the folder of one updated
// extension is a mount point that no rename can take. Core killed just before the failing move, or
// just before the first move of the undoing, with the mounted extension placed first or last
// (the package lists them in an order of its own: the mount goes to the first or the last one):
// the next start undoes the change from what it left, so every extension of it stands whole at
// its old version, the new one is gone, nothing of the change is left, and the next change of the
// other extensions is made.
struct UnplaceableCase {
  const char* name;
  bool mounted_first;
  bool kill_in_undo;  // else just before the failing move
};

void PrintTo(const UnplaceableCase& row, std::ostream* out) { *out << row.name; }

class UnplaceableChangeKilledTest : public StoreFencingTest, public ::testing::WithParamInterface<UnplaceableCase> {
 protected:
  static std::vector<test_support::ZipEntry> package(const std::vector<std::string>& ids, const std::string& version) {
    std::vector<test_support::ZipEntry> entries;
    for (const auto& id : ids) {
      json manifest = keeper_manifest(version);
      manifest["id"] = id;
      entries.push_back({id + "/manifest.json", manifest.dump()});
      entries.push_back({id + "/init.lua", "return {}\n"});
      entries.push_back({id + "/data/version.txt", version});
    }
    return entries;
  }
  fs::path folder_of(const std::string& id) { return config_dir() / "plugins" / plugin::core::hashed_dir_name(id); }
};

TEST_P(UnplaceableChangeKilledTest, IsUndoneWholeByTheNextStart) {
  const UnplaceableCase& row = GetParam();
  const std::vector<std::string> installed{"acme.first", "acme.second"};
  const std::vector<std::string> all{"acme.first", "acme.second", "acme.new"};
  std::vector<std::string> order;  // as the package lists them, which is the order they are placed in
  {
    test_support::WsClient client;
    auto core = start_core(client);
    ASSERT_TRUE(core);
    const json reply = install_package(client, package(installed, "1.0.0"), installed);
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    const json session = call(client, "import_plugin_package",
                              {{"fileName", "three.corplugin"},
                               {"data", common::base64::encode(test_support::make_zip(package(all, "2.0.0")))}});
    for (const auto& plugin : session.value("plugins", json::array())) order.push_back(plugin.value("id", ""));
    shut_down(client, *core);
  }
  ASSERT_EQ(order.size(), 3u);
  std::vector<std::string> updated_in_order;
  for (const auto& id : order) {
    if (id != "acme.new") updated_in_order.push_back(id);
  }
  const std::string mounted = row.mounted_first ? updated_in_order.front() : updated_in_order.back();
  const auto at = std::find(order.begin(), order.end(), mounted);
  // Undone first: the extension placed just before the mounted one; its last rename is the
  // undoing's first (an update renames its folder twice as it is placed, a new one once).
  const std::string undone_first = at == order.begin() ? "" : *(at - 1);
  if (row.kill_in_undo && undone_first.empty()) GTEST_SKIP() << "nothing is placed before the mounted extension";
  SCOPED_TRACE("placed in the order " + testing::PrintToString(order) + ", mounted: " + mounted);

  const fs::path folder = folder_of(mounted);
  fs::rename(folder, dir_ / "mounted-files");
  ASSERT_EQ(disk_.mount(folder, 4 << 20), "");
  fs::copy(dir_ / "mounted-files", folder, fs::copy_options::recursive);
  {
    const fs::path armed = dir_ / "armed";
    const char* asan = std::getenv("ASAN_OPTIONS");
    test_support::ScopedEnv preload("LD_PRELOAD", KILL_AT_RENAME_LIBRARY);
    test_support::ScopedEnv link_order("ASAN_OPTIONS",
                                       std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    const int kill_at = !row.kill_in_undo ? 1 : undone_first == "acme.new" ? 2 : 3;
    test_support::ScopedEnv kill("KILL_AT_RENAME", std::to_string(kill_at));
    test_support::ScopedEnv under("KILL_AT_RENAME_DIR", folder_of(row.kill_in_undo ? undone_first : mounted).string());
    test_support::ScopedEnv arm("KILL_AT_RENAME_ARM", armed.string());
    test_support::WsClient client;
    auto core = start_core(client);
    ASSERT_TRUE(core);
    const json session = call(client, "import_plugin_package",
                              {{"fileName", "three.corplugin"},
                               {"data", common::base64::encode(test_support::make_zip(package(all, "2.0.0")))}});
    ASSERT_TRUE(session.contains("sessionId")) << session.dump();
    test_support::write_file(armed, "");
    const json request{{"jsonrpc", "2.0"},
                       {"id", 7},
                       {"method", "install_plugins"},
                       {"params", {{"sessionId", session["sessionId"]}, {"pluginIds", all}}}};
    ASSERT_TRUE(client.send_text(request.dump()));
    ASSERT_FALSE(client.read_reply()) << "Core was not killed inside the change";
    EXPECT_EQ(core->wait_exit(), 128 + SIGKILL) << core->stderr_text();
  }

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  for (const auto& id : installed) {
    expect_whole(client, id, "1.0.0");
    EXPECT_EQ(test_support::read_file(data_of(id) / "version.txt"), "1.0.0") << id;
  }
  expect_whole(client, "acme.new", "");
  EXPECT_FALSE(exists_no_follow(data_of("acme.new")));
  EXPECT_EQ(strays(), std::vector<std::string>{});
  // The next change of the other extensions is made.
  std::vector<std::string> others;
  for (const auto& id : all) {
    if (id != mounted) others.push_back(id);
  }
  const json reply = install_package(client, package(others, "3.0.0"), others);
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  for (const auto& id : others) expect_whole(client, id, "3.0.0");
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnplaceableChangeKilledTest,
                         ::testing::Values(UnplaceableCase{"MountedFirstKilledBeforeTheFailingMove", true, false},
                                           UnplaceableCase{"MountedLastKilledBeforeTheFailingMove", false, false},
                                           UnplaceableCase{"MountedLastKilledBeforeTheUndoing", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A record is read at a bounded cost and never keeps the plugins from loading; one whose imported
// source is the import folder itself is set aside and removes nothing there.
struct FailingRecord {
  const char* name;
  void (*arrange)(const fs::path& config);
};

void PrintTo(const FailingRecord& row, std::ostream* out) { *out << row.name; }

class FailingRecordTest : public StoreFaultsTest, public ::testing::WithParamInterface<FailingRecord> {};

TEST_P(FailingRecordTest, IsSetAsideAndThePluginsLoad) {
  const fs::path record = staging() / "00000000000000000001.committed.json";
  write_text(config_dir() / "import" / "plugin" / "pending" / "notes.txt", "mine");
  GetParam().arrange(config_dir());

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  EXPECT_TRUE(wait_for_log("[plugins] Unreadable record of a plugin change"));
  EXPECT_FALSE(call(client, "get_plugins")["effects"].empty()) << "the built-in effects did not load";
  EXPECT_FALSE(exists_no_follow(record));
  EXPECT_TRUE(exists_no_follow(staging() / "00000000000000000001.committed.json.unreadable"));
  EXPECT_EQ(test_support::read_file(config_dir() / "import" / "plugin" / "pending" / "notes.txt"), "mine");
  const json reply = install_package(client, keeper_package("1.0.0"));
  EXPECT_TRUE(reply.is_array()) << reply.dump();
  expect_whole(client, kId, "1.0.0");
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingRecordTest,
                         ::testing::Values(FailingRecord{"SparseRecordOf64GiB",
                                                         [](const fs::path& config) {
                                                           const fs::path path = config / ".plugin-staging" /
                                                                                 "00000000000000000001.committed.json";
                                                           test_support::write_file(path, "{");
                                                           fs::resize_file(path, uintmax_t{64} << 30);
                                                         }},
                                           FailingRecord{"SourceIsTheImportFolderItself",
                                                         [](const fs::path& config) {
                                                           write_record(config, "00000000000000000001.committed.json",
                                                                        record_of(json::array(), {"import/plugin"}));
                                                         }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace blackbox
