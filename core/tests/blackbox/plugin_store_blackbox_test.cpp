// The real core executable changing its plugin store while an extension of the store runs and
// writes its data folder: what an update keeps of what the running version wrote, on the folder
// layouts users have, and what a kill in the middle of a change leaves for the next start. Each
// test runs in a private network namespace (see netns.sh).

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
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

// How the update arrives.
enum class Via { Package, Refresh, DevRefresh };
// Where the plugin's data folder lives.
enum class Layout {
  Plain,
  LinkedElsewhere,    // data/<hash> is a symbolic link to a folder outside the configuration
  DataOnOtherDisk,    // config/data is a mount point
  FolderIsMountPoint  // data/<hash> itself is a mount point
};

struct UpdateCase {
  const char* name;
  Via via;
  Layout layout;
  bool busy;
};

void PrintTo(const UpdateCase& row, std::ostream* out) { *out << row.name; }

class UpdateKeepsDataTest : public PluginStoreBlackboxTest, public ::testing::WithParamInterface<UpdateCase> {};

// Version 1.0.0 runs and writes its data folder, also as it stops; the update to 2.0.0 brings a
// data file of its own. Afterwards the folder holds what 1.0.0 wrote up to its stop, the update's
// file and what 2.0.0 wrote as it started, and it is still the kind of folder it was.
TEST_P(UpdateKeepsDataTest, WhatTheRunningVersionWroteUntilItStoppedIsKept) {
  const UpdateCase& row = GetParam();
  write_keeper(config_dir() / "plugins" / "keeper", "1.0.0", row.busy);
  const fs::path elsewhere = dir_ / "elsewhere";
  if (row.layout == Layout::DataOnOtherDisk) {
    if (auto error = disk_.mount(config_dir() / "data", 16 << 20); !error.empty()) GTEST_SKIP() << error;
  }

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  // The extension makes its data folder as it starts, on its own thread.
  json keeper;
  ASSERT_TRUE(test_support::eventually(
      [&] {
        keeper = listed(client);
        return keeper.is_object() && keeper.contains("dataDir");
      },
      test_support::kHangGuard))
      << keeper.dump();
  const fs::path data = keeper["dataDir"].get<std::string>();
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data / "started-1.0.0"); }, test_support::kHangGuard));
  if (row.layout == Layout::LinkedElsewhere || row.layout == Layout::FolderIsMountPoint) {
    // The user moves the folder while Core is stopped.
    shut_down(client, *core);
    if (row.layout == Layout::LinkedElsewhere) {
      fs::rename(data, elsewhere);
      fs::create_directory_symlink(elsewhere, data);
    } else {
      const fs::path kept = dir_ / "kept";
      fs::rename(data, kept);
      if (auto error = disk_.mount(data, 16 << 20); !error.empty()) GTEST_SKIP() << error;
      for (const auto& entry : fs::directory_iterator(kept)) fs::copy(entry.path(), data / entry.path().filename());
    }
    core = start_core(client);
    ASSERT_TRUE(core);
  }

  const std::map<std::string, std::string> update_data{{"defaults.json", R"({"speed": 2})"}};
  json reply;
  if (row.via == Via::Package) {
    std::vector<test_support::ZipEntry> entries{{"keeper/manifest.json", keeper_manifest("2.0.0").dump()},
                                                {"keeper/init.lua", keeper_script("2.0.0", row.busy)}};
    for (const auto& [name, text] : update_data) entries.push_back({"keeper/data/" + name, text});
    const json session =
        call(client, "import_plugin_package",
             {{"fileName", "keeper.corplugin"}, {"data", common::base64::encode(test_support::make_zip(entries))}});
    ASSERT_TRUE(session.contains("sessionId")) << session.dump();
    reply = call(client, "install_plugins", {{"sessionId", session["sessionId"]}, {"pluginIds", {kId}}});
    EXPECT_TRUE(reply.is_array()) << reply.dump();
  } else {
    const fs::path drop = config_dir() / "import" / (row.via == Via::Refresh ? "plugin" : "plugin-dev") / "keeper";
    write_keeper(drop, "2.0.0", row.busy, update_data);
    reply = call(client, "refresh_plugins");
    EXPECT_TRUE(reply.is_null()) << reply.dump();
  }
  EXPECT_EQ(listed(client).value("version", ""), "2.0.0");
  ASSERT_TRUE(test_support::eventually([&] { return fs::exists(data / "started-2.0.0"); }, test_support::kHangGuard))
      << "2.0.0 did not start; the data folder holds " << testing::PrintToString(names_in(data));

  const auto names = names_in(data);
  for (const char* name : {"started-1.0.0", "stopped-1.0.0.txt", "state.json", "defaults.json", "started-2.0.0"}) {
    EXPECT_TRUE(names.contains(name)) << name << " is missing; the folder holds " << testing::PrintToString(names);
  }
  EXPECT_EQ(test_support::read_file(data / "state.json"), R"({"stoppedBy": "1.0.0"})");
  EXPECT_EQ(test_support::read_file(data / "defaults.json"), R"({"speed": 2})");
  if (row.layout == Layout::LinkedElsewhere) {
    EXPECT_TRUE(fs::is_symlink(data)) << "the link was replaced";
    EXPECT_TRUE(fs::exists(elsewhere / "stopped-1.0.0.txt"));
  }
  shut_down(client, *core);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateKeepsDataTest,
    ::testing::Values(UpdateCase{"Package", Via::Package, Layout::Plain, false},
                      UpdateCase{"Refresh", Via::Refresh, Layout::Plain, false},
                      UpdateCase{"PackageWhileItWrites", Via::Package, Layout::Plain, true},
                      UpdateCase{"PackageIntoALinkedFolder", Via::Package, Layout::LinkedElsewhere, false},
                      UpdateCase{"PackageWithDataOnAnotherDisk", Via::Package, Layout::DataOnOtherDisk, false},
                      UpdateCase{"DevRefreshWithDataOnAnotherDisk", Via::DevRefresh, Layout::DataOnOtherDisk, false},
                      UpdateCase{"PackageIntoAFolderThatIsAMountPoint", Via::Package, Layout::FolderIsMountPoint,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A change of the store killed just before one of its renames, then Core started again:
// each plugin the change touched is whole at its old version or whole at its new one, in its
// files, its data, its registry.json entry, its state and the plugin list, or (deleted) gone from
// all of them and recorded off; an imported source is whole or gone; nothing is left staged.
enum class Change { Install, Delete, Refresh };

struct KillCase {
  Change change;
  int kill_at;  // the rename under the configuration folder that is never made
};

void PrintTo(const KillCase& row, std::ostream* out) { *out << static_cast<int>(row.change) << "@" << row.kill_at; }

class KilledChangeTest : public PluginStoreBlackboxTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  static constexpr const char* kExtra = "acme.extra";

  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(config_dir() / ".plugin-staging", ec)) {
      const std::string name = entry.path().filename().string();
      if (name != "spare" && name != "counter") found.push_back(name);
    }
    for (const char* folder : {"data", "plugins"}) {
      for (const auto& entry : fs::recursive_directory_iterator(config_dir() / folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".plugin-update-") || name.starts_with(".plugin-gone-"))
          found.push_back(entry.path().string());
      }
    }
    return found;
  }
};

TEST_P(KilledChangeTest, LeavesEachPluginWholeAtOneVersionOrGoneEverywhere) {
  const KillCase& row = GetParam();
  write_keeper(config_dir() / "plugins" / "keeper", "1.0.0", false, {{"settings.json", "1"}});
  const fs::path source = config_dir() / "import" / "plugin" / "keeper";
  {
    const fs::path armed = dir_ / "armed";
    const char* asan = std::getenv("ASAN_OPTIONS");
    test_support::ScopedEnv preload("LD_PRELOAD", KILL_AT_RENAME_LIBRARY);
    test_support::ScopedEnv link_order("ASAN_OPTIONS",
                                       std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    test_support::ScopedEnv at("KILL_AT_RENAME", std::to_string(row.kill_at));
    test_support::ScopedEnv under("KILL_AT_RENAME_DIR", config_dir().string());
    test_support::ScopedEnv arm("KILL_AT_RENAME_ARM", armed.string());
    test_support::WsClient client;
    auto core = start_core(client);
    ASSERT_TRUE(core);
    ASSERT_EQ(listed_version(client, kId), "1.0.0");
    json request{{"jsonrpc", "2.0"}, {"id", 7}};
    if (row.change == Change::Install) {
      const std::vector<test_support::ZipEntry> entries{{"keeper/manifest.json", keeper_manifest("2.0.0").dump()},
                                                        {"keeper/init.lua", keeper_script("2.0.0", false)},
                                                        {"keeper/data/defaults.json", "2"},
                                                        {"extra/manifest.json", json{{"id", kExtra},
                                                                                     {"version", "1.0.0"},
                                                                                     {"name", kExtra},
                                                                                     {"publisher", "Acme"},
                                                                                     {"type", "extension"},
                                                                                     {"language", "lua"},
                                                                                     {"entry", "init.lua"}}
                                                                                    .dump()},
                                                        {"extra/init.lua", "return {}"},
                                                        {"extra/data/extra.json", "x"}};
      const json session =
          call(client, "import_plugin_package",
               {{"fileName", "two.corplugin"}, {"data", common::base64::encode(test_support::make_zip(entries))}});
      ASSERT_TRUE(session.contains("sessionId")) << session.dump();
      request["method"] = "install_plugins";
      request["params"] = {{"sessionId", session["sessionId"]}, {"pluginIds", {kId, kExtra}}};
    } else if (row.change == Change::Delete) {
      request["method"] = "delete_plugin";
      request["params"] = {{"pluginId", kId}, {"deleteData", true}};
    } else {
      write_keeper(source, "2.0.0", false, {{"defaults.json", "2"}});
      for (int i = 0; i < 6; ++i) write_text(source / "lib" / fmt::format("m{}.lua", i), "return {}");
      request["method"] = "refresh_plugins";
      request["params"] = json::object();
    }
    test_support::write_file(armed, "");
    ASSERT_TRUE(client.send_text(request.dump()));
    const auto reply = client.read_reply();
    if (reply) {
      // The change ended before the rename it was to be killed at: it is whole at its new version.
      // The renames of the shutdown (the extension saving its state) are none of the change's.
      fs::remove(armed);
      shut_down(client, *core);
    } else {
      EXPECT_EQ(core->wait_exit(), 128 + SIGKILL) << core->stderr_text();
    }
  }

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  const bool updated = files_version(kId) == "2.0.0";
  switch (row.change) {
    case Change::Install:
      expect_whole(client, kId, updated ? "2.0.0" : "1.0.0");
      expect_whole(client, kExtra, updated ? "1.0.0" : "");
      EXPECT_EQ(fs::exists(data_of(kId) / "defaults.json"), updated);
      EXPECT_EQ(fs::exists(data_of(kExtra) / "extra.json"), updated);
      EXPECT_EQ(stored_state(kId).value_or(true), true);
      break;
    case Change::Delete: {
      const bool gone = files_version(kId).empty();
      expect_whole(client, kId, gone ? "" : "1.0.0");
      EXPECT_EQ(fs::exists(data_of(kId)), !gone);
      EXPECT_EQ(stored_state(kId).value_or(true), !gone);
      break;
    }
    case Change::Refresh:
      // A source still whole is imported by this start: either way the update is in.
      expect_whole(client, kId, "2.0.0");
      EXPECT_EQ(test_support::read_file(data_of(kId) / "defaults.json"), "2");
      EXPECT_FALSE(fs::exists(source)) << "the imported source is left";
      break;
  }
  if (fs::exists(data_of(kId))) {
    EXPECT_EQ(test_support::read_file(data_of(kId) / "settings.json"), "1");
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  shut_down(client, *core);
}

std::vector<KillCase> kill_cases() {
  std::vector<KillCase> cases;
  for (auto change : {Change::Install, Change::Delete, Change::Refresh}) {
    for (int at : {1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 15}) cases.push_back({change, at});
  }
  return cases;
}

std::string kill_case_name(const ::testing::TestParamInfo<KillCase>& info) {
  static constexpr const char* kNames[] = {"Install", "Delete", "Refresh"};
  return fmt::format("{}KilledAtStep{}", kNames[static_cast<int>(info.param.change)], info.param.kill_at);
}

INSTANTIATE_TEST_SUITE_P(Cases, KilledChangeTest, ::testing::ValuesIn(kill_cases()), kill_case_name);

// A plugin of `type` that loads and does nothing.
json plain_manifest(const std::string& id, const std::string& type = "extension") {
  return {{"id", id},     {"version", "1.0.0"}, {"name", id},         {"publisher", "Acme"},
          {"type", type}, {"language", "lua"},  {"entry", "init.lua"}};
}

// Whether a warning of the log says `message` and shows the folder "Café effect" as it is on disk,
// in Latin-1, its byte 0xE9 escaped.
bool warned_of_latin1(const std::vector<json>& log, const std::string& message) {
  for (const auto& record : log) {
    const std::string text = record.dump();
    if (text.find(message) != std::string::npos && text.find(R"(Caf\\xe9 effect)") != std::string::npos) return true;
  }
  return false;
}

// A folder whose name is not UTF-8 (as an old archive unpacks a Latin-1 name) waits in
// import/plugin beside valid ones: it is that folder's failure alone, at a start and at a refresh.
// It stays where it is with a warning naming it, every other plugin loads and imports, and the
// extension a refresh updates from import/plugin-dev runs again at its new version.
TEST_F(PluginStoreBlackboxTest, AFolderNameThatIsNotUtf8FailsThatFolderAlone) {
  write_keeper(config_dir() / "plugins" / "keeper", "1.0.0", false);
  const fs::path latin1 = config_dir() / "import" / "plugin" / "Caf\xe9 effect";
  write_text(latin1 / "manifest.json", plain_manifest("acme.cafe").dump());
  write_text(latin1 / "init.lua", "return {}");
  write_text(config_dir() / "import" / "plugin" / "good" / "manifest.json", plain_manifest("acme.good").dump());
  write_text(config_dir() / "import" / "plugin" / "good" / "init.lua", "return {}");

  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  EXPECT_EQ(call(client, "get_startup_status")["plugins"]["state"], "complete");
  EXPECT_EQ(listed_version(client, "acme.good"), "1.0.0");
  EXPECT_EQ(listed_version(client, "acme.cafe"), "");
  const fs::path data = data_dir(client);
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(data / "started-1.0.0"); }, test_support::kHangGuard));
  EXPECT_TRUE(fs::exists(latin1 / "manifest.json"));
  EXPECT_TRUE(warned_of_latin1(log(), "[plugins] Failed to import plugin on startup"));

  write_text(config_dir() / "import" / "plugin" / "fresh" / "manifest.json", plain_manifest("acme.fresh").dump());
  write_text(config_dir() / "import" / "plugin" / "fresh" / "init.lua", "return {}");
  write_keeper(config_dir() / "import" / "plugin-dev" / "keeper", "2.0.0", false);
  const json reply = call(client, "refresh_plugins");
  const std::string error = error_text(reply);
  EXPECT_NE(error.find(R"(import/plugin/Caf\xe9 effect)"), std::string::npos) << reply.dump();
  EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
  EXPECT_TRUE(warned_of_latin1(log(), "[ws] Plugin import during refresh failed"));
  EXPECT_EQ(listed_version(client, "acme.fresh"), "1.0.0");
  expect_whole(client, kId, "2.0.0");
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(data / "started-2.0.0"); }, test_support::kHangGuard))
      << "the updated extension was not started again";
  EXPECT_TRUE(fs::exists(latin1 / "manifest.json"));
  EXPECT_EQ(strays(), std::vector<std::string>{});
  shut_down(client, *core);
}

// A package's data file is recorded by its name: one that is not UTF-8 refuses the update with an
// error that shows it (the extension stays whole at its version, running), and one that only
// starts like the store's temporaries is placed as any other. Neither leaves a record set aside.
TEST_F(PluginStoreBlackboxTest, APackagesDataFileNamesAreTakenOrRefusedWithTheirName) {
  write_keeper(config_dir() / "plugins" / "keeper", "1.0.0", false, {{"settings.json", "1"}});
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  const fs::path data = data_dir(client);

  const json refused = install_package(client, keeper_package("2.0.0", {{"caf\xe9.txt", "c"}}));
  const std::string error = error_text(refused);
  EXPECT_NE(error.find(R"(caf\xe9.txt)"), std::string::npos) << refused.dump();
  EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
  expect_whole(client, kId, "1.0.0");
  EXPECT_EQ(listed(client).value("enabled", false), true);

  const json placed = install_package(client, keeper_package("2.0.0", {{".plugin-update-notes.txt", "n"}}));
  EXPECT_EQ(placed, json::array({kId})) << placed.dump();
  expect_whole(client, kId, "2.0.0");
  EXPECT_EQ(test_support::read_file(data / ".plugin-update-notes.txt"), "n");
  EXPECT_EQ(test_support::read_file(data / "settings.json"), "1");
  EXPECT_TRUE(test_support::eventually([&] { return fs::exists(data / "started-2.0.0"); }, test_support::kHangGuard));
  // The package's own file, only named like a temporary.
  EXPECT_EQ(strays(), std::vector<std::string>{(data_of(kId) / ".plugin-update-notes.txt").string()});
  EXPECT_FALSE(wait_for_log("[plugins] Unreadable record of a plugin change", std::chrono::milliseconds(0)));
  shut_down(client, *core);
}

// A refresh installs a plugin of a type that has no state ("theme") as a start does, once, and a
// package whose plugin has an empty id is refused as it is imported: nothing is answered ok that
// is not made, and no record is set aside.
TEST_F(PluginStoreBlackboxTest, WhatTheStoreCannotRecordIsNeverAnsweredOk) {
  test_support::WsClient client;
  auto core = start_core(client);
  ASSERT_TRUE(core);
  const fs::path look = config_dir() / "import" / "plugin" / "look";
  write_text(look / "manifest.json", plain_manifest("acme.look", "theme").dump());
  write_text(look / "init.lua", "return {}");
  for (int i = 0; i < 2; ++i) {
    const json reply = call(client, "refresh_plugins");
    EXPECT_TRUE(reply.is_null()) << reply.dump();
  }
  EXPECT_EQ(registry_version("acme.look"), "1.0.0");
  EXPECT_TRUE(fs::exists(config_dir() / "plugins" / plugin::core::hashed_dir_name("acme.look") / "manifest.json"));
  EXPECT_FALSE(fs::exists(look));

  json nameless = plain_manifest("");
  const json session =
      call(client, "import_plugin_package",
           {{"fileName", "nameless.corplugin"},
            {"data", common::base64::encode(test_support::make_zip(
                         {{"nameless/manifest.json", nameless.dump()}, {"nameless/init.lua", "return {}"}}))}});
  EXPECT_NE(error_text(session).find("id is empty"), std::string::npos) << session.dump();
  EXPECT_EQ(registry_version(""), "");

  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_FALSE(wait_for_log("[plugins] Unreadable record of a plugin change", std::chrono::milliseconds(0)));
  shut_down(client, *core);
}

}  // namespace
}  // namespace blackbox
