#include "plugin/import_package.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "plugin/core/paths.h"
#include "plugin/core/registry_index.h"
#include "plugin/support/plugin_fixture.h"
#include "support/capture_log.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using plugin::import_package::PackageLimits;
using plugin::import_package::SessionStore;
using test_support::make_zip;
using test_support::ZipEntry;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  return out;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::capture_log().take();
    fs::create_directories(temp_root());
  }

  fs::path temp_root() const { return tmp.path() / "tmp"; }
  std::unique_ptr<SessionStore> store_with(PackageLimits limits = {}) {
    return std::make_unique<SessionStore>(
        temp_root(), [this] { return now; }, limits);
  }
  // The error of a package that must be refused; no session folder may stay behind.
  std::string refused(std::string_view package, PackageLimits limits = {}) {
    auto created = store_with(limits)->create_import_session("p.corplugin", package);
    EXPECT_FALSE(created.ok());
    EXPECT_TRUE(names_in(temp_root()).empty());
    return created.ok() ? std::string() : created.error();
  }

  static std::string plugin_zip(std::string_view prefix, std::string_view id, std::string_view type = "effect") {
    return make_zip({{std::string(prefix) + "manifest.json", test_support::manifest_json(id, type)},
                     {std::string(prefix) + "init.lua", "return {}"}});
  }

  // The counts that the clean-up's lines logged since the last take, one per line; a line of its
  // own for each folder fails the test.
  static std::vector<std::string> removal_counts() {
    std::vector<std::string> counts;
    size_t per_folder = 0;
    for (const auto& entry : test_support::capture_log().take_entries()) {
      per_folder += entry.message == "[plugins] Removing a package import folder left by an earlier run" ? 1 : 0;
      if (entry.message != "[plugins] Removed package import folders left by earlier runs") continue;
      EXPECT_EQ(entry.level, logger::Level::Info);
      const auto count = entry.fields.find("count");
      counts.push_back(count == entry.fields.end() ? "<none>" : count->second);
    }
    EXPECT_EQ(per_folder, 0u) << "a line for each folder";
    return counts;
  }

  test_support::TempDir tmp;
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST(SourceNameTest, DerivedFromTheFileName) {
  const std::pair<const char*, const char*> cases[] = {
      {"lights.corplugin", "lights"},
      {"   ", "plugin-package"},
      {".corplugin", "plugin-package"},
      {".zip", "plugin-package"},
      {"pack.ZIP", "pack.ZIP"},
      {"pack.zip.corplugin", "pack.zip"},
      {"pack.corplugin.zip", "pack.corplugin"},
      {"C:\\Users\\me\\Downloads\\My Pack.corplugin  ", "My Pack"},
      {"/home/me/x.zip", "x"},
      {"dir/", "dir"},
  };
  for (const auto& [file, name] : cases)
    EXPECT_EQ(plugin::import_package::source_name_from_file_name(file), name) << file;
}

TEST_F(PackageTest, UnpacksPluginsAndSummarisesThem) {
  auto store = store_with();
  auto package =
      make_zip({{"one/manifest.json", test_support::manifest_json("fx.one", "effect", R"(,"description":"About")")},
                {"one/init.lua", "return {}"},
                {"vendor/two/manifest.json", test_support::manifest_json("ctl.two", "controller")},
                {"vendor/two/init.lua", "return {}"},
                {"empty/", ""}});
  auto created = store->create_import_session(" Pack.corplugin ", package);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(created->source_name, "Pack");
  EXPECT_TRUE(created->session_id.starts_with("pkg-"));
  ASSERT_EQ(created->plugins.size(), 2u);
  std::vector<std::string> ids{created->plugins[0].id, created->plugins[1].id};
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"ctl.two", "fx.one"}));
  for (const auto& summary : created->plugins) {
    auto json = summary.to_json();
    EXPECT_FALSE(json.contains("plugin_dir"));
    EXPECT_EQ(json.contains("description"), summary.id == "fx.one") << json;
    if (summary.id == "fx.one") {
      EXPECT_EQ(json, nlohmann::json::parse(R"({"id":"fx.one","name":{"raw":"Name of fx.one"},)"
                                            R"("description":{"raw":"About"},"pluginType":"effect",)"
                                            R"("version":"1.0.0","publisher":"p"})"));
    }
  }
  auto folders = names_in(temp_root());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].starts_with("corvalt-plugin-import-")) << folders[0];
  struct stat st {};
  ASSERT_EQ(::stat((temp_root() / folders[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_directory(temp_root() / folders[0] / "empty"));
}

TEST_F(PackageTest, UnsafeNamesAreRefusedWithTheStoredName) {
  const std::string names[] = {"../evil.txt", std::string("a\0b.txt", 7), "a/../../b", "..\\evil.txt"};
  for (const auto& name : names) {
    auto package = make_zip({{"ok.txt", "x"}, {name, "bad"}});
    EXPECT_EQ(refused(package), "Archive contains an unsafe path: " + name);
  }
}

TEST_F(PackageTest, RootsAndDrivesAreDroppedAndDotDotInsideStaysInside) {
  auto store = store_with();
  auto created = store->create_import_session(
      "p", make_zip({{"/abs/x.txt", "1"}, {"C:\\win\\y.txt", "2"}, {"lib/../z.txt", "3"}, {"deep/er/w.txt", "4"}}));
  ASSERT_TRUE(created.ok()) << created.error();
  auto dir = temp_root() / names_in(temp_root()).at(0);
  EXPECT_EQ(test_support::read_file(dir / "abs" / "x.txt"), "1");
  EXPECT_EQ(test_support::read_file(dir / "win" / "y.txt"), "2");
  EXPECT_EQ(test_support::read_file(dir / "z.txt"), "3");
  EXPECT_EQ(test_support::read_file(dir / "deep" / "er" / "w.txt"), "4");
  EXPECT_TRUE(created->plugins.empty());
}

TEST_F(PackageTest, SymbolicLinkEntryIsWrittenAsAFile) {
  auto store = store_with();
  auto created = store->create_import_session("p", make_zip({{"link", "/etc/passwd", true}}));
  ASSERT_TRUE(created.ok()) << created.error();
  auto file = temp_root() / names_in(temp_root()).at(0) / "link";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  EXPECT_EQ(test_support::read_file(file), "/etc/passwd");
}

TEST_F(PackageTest, LimitsRefuseLargePackagesManyEntriesAndLargeContent) {
  PackageLimits small{.max_package_bytes = 4096, .max_entries = 3, .max_unpacked_bytes = 1000};
  EXPECT_EQ(refused(std::string(4097, 'x'), small),
            "Invalid .corplugin archive: package is 4097 bytes, the limit is 4096");
  EXPECT_EQ(refused(make_zip({{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}), small),
            "Invalid .corplugin archive: too many entries (4, the limit is 3)");
  // The content is counted over all entries together.
  EXPECT_EQ(refused(make_zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}), small),
            "Invalid .corplugin archive: unpacked size exceeds the limit of 1000 bytes");
  EXPECT_TRUE(store_with(small)->create_import_session("p", make_zip({{"a", std::string(1000, 'a')}})).ok());
}

TEST_F(PackageTest, PathsTooDeepOrMakingTooManyFoldersAreRefused) {
  PackageLimits small{.max_folders = 5, .max_path_depth = 4};
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* error;  // empty: the package is taken
  };
  const Case cases[] = {
      {"a file too deep",
       {{"a/b/c/d/e.txt", "x"}},
       "Invalid .corplugin archive: path too deep (5 levels, the limit is 4): a/b/c/d/e.txt"},
      {"a folder too deep",
       {{"ok.txt", "x"}, {"a/b/c/d/e/", ""}},
       "Invalid .corplugin archive: path too deep (5 levels, the limit is 4): a/b/c/d/e/"},
      // Only a, a/1 .. a/5 are named nowhere as folders; the files' paths make them.
      {"folders the files' paths make",
       {{"a/1/x", ""}, {"a/2/x", ""}, {"a/3/x", ""}, {"a/4/x", ""}, {"a/5/x", ""}},
       "Invalid .corplugin archive: too many folders (more than 5, counting those the entry paths pass through)"},
      {"folder entries",
       {{"1/", ""}, {"2/", ""}, {"3/", ""}, {"4/", ""}, {"5/", ""}, {"6\\", ""}},
       "Invalid .corplugin archive: too many folders (more than 5, counting those the entry paths pass through)"},
      // At the bounds: 4 levels, the folders a, a/b, a/b/c, a/x and e; a folder named twice, a
      // path through ".." and a root or drive dropped count once.
      {"at the bounds",
       {{"a/b/c/d.txt", "x"},
        {"a/x/", ""},
        {"a/b/", ""},
        {"a/x/../b/c/e.txt", "x"},
        {"/e/f.txt", "x"},
        {"C:\\a\\b\\g.txt", "x"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.error != '\0') {
      EXPECT_EQ(refused(make_zip(c.entries), small), c.error);
      continue;
    }
    auto created = store_with(small)->create_import_session("p", make_zip(c.entries));
    EXPECT_TRUE(created.ok()) << created.error();
  }
}

// A small archive of deeply nested folder entries is refused before it makes a single folder,
// under the limits Core runs with.
TEST_F(PackageTest, NestedFolderPackagesAreRefusedUnderTheDefaultLimits) {
  const std::pair<size_t, std::string> cases[] = {
      {400, "Invalid .corplugin archive: path too deep (400 levels, the limit is 32): d0/"},
      {32,
       "Invalid .corplugin archive: too many folders (more than 10000, "
       "counting those the entry paths pass through)"},
  };
  for (const auto& [depth, error] : cases) {
    auto message = refused(make_zip(test_support::nested_folder_entries(1500, depth)));
    EXPECT_TRUE(message.starts_with(error)) << message.substr(0, 200);
  }
}

TEST_F(PackageTest, BrokenArchivesAreRefused) {
  EXPECT_TRUE(refused("not a zip at all").starts_with("Invalid .corplugin archive: "));
  auto corrupt = refused(make_zip({{"a.txt", "content", false, true}}));
  EXPECT_TRUE(corrupt.starts_with("Failed to extract file ")) << corrupt;
}

// Little-endian fields of the zip end records.
void put_le(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A zip64 end-of-directory record (56 bytes) that gives `count` entries at `directory_offset`.
std::string zip64_end_record(uint64_t count, uint64_t directory_offset) {
  std::string r;
  put_le(r, 0x06064b50, 4);
  put_le(r, 44, 8);  // size of the rest of the record
  put_le(r, 45, 2);
  put_le(r, 45, 2);
  put_le(r, 0, 4);
  put_le(r, 0, 4);
  put_le(r, count, 8);
  put_le(r, count, 8);
  put_le(r, 46, 8);  // directory size
  put_le(r, directory_offset, 8);
  return r;
}

// The zip64 locator naming the record at `record_offset`, then an end record that defers to it.
std::string zip64_locator_and_end(uint64_t record_offset) {
  std::string r;
  put_le(r, 0x07064b50, 4);
  put_le(r, 0, 4);
  put_le(r, record_offset, 8);
  put_le(r, 1, 4);
  put_le(r, 0x06054b50, 4);
  put_le(r, 0, 2);
  put_le(r, 0, 2);
  put_le(r, 0xFFFF, 2);
  put_le(r, 0xFFFF, 2);
  put_le(r, 0xFFFFFFFF, 4);
  put_le(r, 0xFFFFFFFF, 4);
  put_le(r, 0, 2);
  return r;
}

// A valid package followed by zip64 end records whose offsets lie just below 2^64, so that an
// offset plus a record length wraps around to a small number. The archive reader passes over the
// broken trailing records and reads the package by its first end record; the plugin comes out
// whole, and nothing is read outside the package (the sanitizers watch).
TEST_F(PackageTest, EndRecordsWithOffsetsThatWrapAreReadSafely) {
  const std::string valid = plugin_zip("p/", "fx.wrap");
  const uint64_t near_end = std::numeric_limits<uint64_t>::max() - 15;
  const std::string packages[] = {
      // the locator's record offset wraps
      valid + zip64_locator_and_end(near_end),
      // the record is in place; the directory offset it gives wraps
      valid + zip64_end_record(1, near_end) + zip64_locator_and_end(valid.size()),
  };
  for (const auto& package : packages) {
    auto created = store_with()->create_import_session("p", package);
    if (!created.ok()) {
      EXPECT_TRUE(created.error().starts_with("Invalid .corplugin archive: ")) << created.error();
      continue;
    }
    ASSERT_EQ(created->plugins.size(), 1u);
    EXPECT_EQ(created->plugins[0].id, "fx.wrap");
  }
}

TEST_F(PackageTest, TwoPackagesAtOnceGetTwoSessions) {
  auto store = store_with();
  auto first = store->create_import_session("a", plugin_zip("", "fx.a"));
  auto second = store->create_import_session("a", plugin_zip("", "fx.a"));
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_EQ(names_in(temp_root()).size(), 2u);
  EXPECT_NE(first->plugins.at(0).plugin_dir, second->plugins.at(0).plugin_dir);
}

TEST_F(PackageTest, SessionsExpireAfterThirtyMinutes) {
  auto store = store_with();
  auto created = store->create_import_session("a", plugin_zip("", "fx.a"));
  ASSERT_TRUE(created.ok());
  now += std::chrono::minutes(29);
  EXPECT_TRUE(store->session_plugins(created->session_id, {"fx.a"}).ok());
  now += std::chrono::minutes(1);
  auto expired = store->session_plugins(created->session_id, {"fx.a"});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error(), "Unknown or expired import session: " + created->session_id);
  EXPECT_TRUE(names_in(temp_root()).empty());
}

TEST_F(PackageTest, OpenSessionsAreBoundedInNumberAndBytesOldestFirst) {
  struct Case {
    const char* name;
    PackageLimits limits;
    std::vector<size_t> sizes;   // content of each package in turn, one second apart
    std::vector<bool> survives;  // which sessions are still open after the last
  };
  const Case cases[] = {
      {"count", {.max_unpacked_bytes = 1000, .max_sessions = 2}, {10, 10, 10, 10}, {false, false, true, true}},
      // The third package needs up to 1000 bytes: the first 900 go, the second stays.
      {"bytes", {.max_unpacked_bytes = 1000, .max_total_unpacked_bytes = 2500}, {900, 900, 10}, {false, true, true}},
  };
  for (const auto& c : cases) {
    auto store = store_with(c.limits);
    std::vector<std::string> ids;
    for (size_t size : c.sizes) {
      now += std::chrono::seconds(1);
      auto created = store->create_import_session("p", make_zip({{"a", std::string(size, 'a')}}));
      ASSERT_TRUE(created.ok()) << c.name << ": " << created.error();
      ids.push_back(created->session_id);
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(store->session_plugins(ids[i], {}).ok(), c.survives[i]) << c.name << " session " << i;
    }
    const auto open = static_cast<size_t>(std::count(c.survives.begin(), c.survives.end(), true));
    EXPECT_EQ(store->open_count(), open) << c.name;
    EXPECT_EQ(names_in(temp_root()).size(), open) << c.name << ": the folders of expired sessions are gone";
  }
}

TEST_F(PackageTest, FoldersOfEarlierRunsAreRemovedAndThoseOfRunningOnesKept) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);  // a process id that no longer runs
  const std::string prefix(plugin::import_package::kSessionDirPrefix);
  const std::string dead = fmt::format("{}{}-1700000000000-0-AbCdEf", prefix, child);
  const std::string older_naming = prefix + "1700000000000-3-XyZabc";
  test_support::write_file(temp_root() / dead / "fx.a" / "big.bin", std::string(1000, 'x'));
  test_support::write_file(temp_root() / older_naming / "manifest.json", "{}");
  test_support::write_file(temp_root() / "unrelated" / "keep.txt", "x");
  test_support::write_file(tmp.path() / "elsewhere" / "keep.txt", "x");
  fs::create_directory_symlink(tmp.path() / "elsewhere", temp_root() / (prefix + "1-link"));
  auto store = store_with();
  auto live = store->create_import_session("a", plugin_zip("", "fx.a"));
  ASSERT_TRUE(live.ok());
  test_support::capture_log().take_entries();

  plugin::import_package::remove_stale_session_dirs(temp_root());

  EXPECT_EQ(removal_counts(), std::vector<std::string>{"2"});
  auto left = names_in(temp_root());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], prefix + "1-link") << "a link is not a session folder";
  EXPECT_TRUE(left[1].starts_with(fmt::format("{}{}-", prefix, ::getpid()))) << "this process's session stays";
  EXPECT_EQ(left[2], "unrelated");
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "keep.txt"));
  EXPECT_TRUE(store->session_plugins(live->session_id, {"fx.a"}).ok());
}

// Only names of the forms Core gives its import folders are judged: a folder of the user's whose
// name merely starts the same way stays with all it holds.
TEST_F(PackageTest, FoldersOfOtherNamesAreLeftAlone) {
  const std::string prefix(plugin::import_package::kSessionDirPrefix);
  const std::string names[] = {prefix + "notes", prefix + "2024-05-backup",
                               fmt::format("{}{}-old-copies", prefix, std::numeric_limits<pid_t>::max())};
  for (const auto& name : names) test_support::write_file(temp_root() / name / "keep.txt", "x");

  plugin::import_package::remove_stale_session_dirs(temp_root());

  for (const auto& name : names) EXPECT_TRUE(fs::exists(temp_root() / name / "keep.txt")) << name;
  EXPECT_EQ(removal_counts(), std::vector<std::string>{}) << "nothing removed, nothing said";
}

// A restarted container hands its processes the same ids again: a folder of this process's id
// made by an earlier process is left over, one of this run is kept.
TEST_F(PackageTest, FoldersOfAnEarlierProcessWithTheSameIdAreRemoved) {
  auto store = store_with();
  auto live = store->create_import_session("a", plugin_zip("", "fx.a"));
  ASSERT_TRUE(live.ok());
  const std::string earlier =
      fmt::format("{}{}-1700000000000-0-AbCdEf", plugin::import_package::kSessionDirPrefix, ::getpid());
  test_support::write_file(temp_root() / earlier / "fx.a" / "init.lua", "x");
  ASSERT_EQ(names_in(temp_root()).size(), 2u);

  plugin::import_package::remove_stale_session_dirs(temp_root());

  auto left = names_in(temp_root());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0], earlier);
  EXPECT_TRUE(store->session_plugins(live->session_id, {"fx.a"}).ok());
}

TEST_F(PackageTest, OpenSessionFoldersGoAtShutdown) {
  auto store = store_with();
  ASSERT_TRUE(store->create_import_session("a", plugin_zip("", "fx.a")).ok());
  ASSERT_TRUE(store->create_import_session("b", plugin_zip("", "fx.b")).ok());
  store->close_all();
  EXPECT_EQ(store->open_count(), 0u);
  EXPECT_TRUE(names_in(temp_root()).empty());
}

TEST_F(PackageTest, ShutdownSpendsBoundedTimeOnRemovalAndLeavesTheRest) {
  auto store = store_with();
  ASSERT_TRUE(store->create_import_session("a", plugin_zip("", "fx.a")).ok());
  test_support::capture_log().take();
  store->close_all(std::chrono::milliseconds(0));
  EXPECT_EQ(store->open_count(), 0u);
  auto left = names_in(temp_root());
  ASSERT_EQ(left.size(), 1u) << "no time given, nothing removed";
  EXPECT_TRUE(fs::exists(temp_root() / left[0] / "manifest.json"));
  EXPECT_EQ(test_support::capture_log().count("[plugins] Package import folder left for the next start"), 1u);
}

TEST_F(PackageTest, RemovalOfStaleFoldersStopsWhenAskedAndFinishesOnTheNextCall) {
  const std::string stale = fmt::format("{}{}-1700000000000-0-AbCdEf", plugin::import_package::kSessionDirPrefix,
                                        std::numeric_limits<pid_t>::max());
  // Deeper than any package may be now, as an earlier version could leave it.
  fs::path deep = temp_root() / stale;
  for (int level = 0; level < 100; ++level) deep /= "x";
  test_support::write_file(deep / "file", "x");
  for (int i = 0; i < 50; ++i) test_support::write_file(temp_root() / stale / std::to_string(i) / "f", "x");
  std::stop_source stop;
  stop.request_stop();
  plugin::import_package::remove_stale_session_dirs(temp_root(), stop.get_token());
  EXPECT_TRUE(fs::exists(deep / "file"));
  EXPECT_EQ(removal_counts(), std::vector<std::string>{});

  plugin::import_package::remove_stale_session_dirs(temp_root());
  EXPECT_TRUE(names_in(temp_root()).empty());
  EXPECT_EQ(removal_counts(), std::vector<std::string>{"1"});
}

// A clean-up stopped part of the way (Core shuts down during a long one) still says how many
// folders it removed until then; the one it was in goes at the next start.
TEST_F(PackageTest, AStoppedRemovalOfStaleFoldersSaysHowManyWentUntilThen) {
  constexpr size_t kFolders = 200;
  const std::string prefix(plugin::import_package::kSessionDirPrefix);
  for (size_t i = 0; i < kFolders; ++i) {
    const fs::path folder =
        temp_root() / fmt::format("{}{}-1700000000000-{}-R{:05}", prefix, std::numeric_limits<pid_t>::max(), i, i);
    for (int file = 0; file < 20; ++file) test_support::write_file(folder / "fx" / std::to_string(file), "x");
  }
  std::stop_source stop;
  std::jthread removal([&] { plugin::import_package::remove_stale_session_dirs(temp_root(), stop.get_token()); });
  // Stopped once some have gone: wherever the walk is then, what it removed is counted.
  EXPECT_TRUE(test_support::eventually([&] { return names_in(temp_root()).size() < kFolders; },
                                       test_support::kHangGuard, std::chrono::milliseconds(0)));
  stop.request_stop();
  removal.join();

  const size_t gone = kFolders - names_in(temp_root()).size();
  ASSERT_GT(gone, 0u);
  EXPECT_EQ(removal_counts(), std::vector<std::string>{std::to_string(gone)});

  plugin::import_package::remove_stale_session_dirs(temp_root());
  EXPECT_TRUE(names_in(temp_root()).empty());
  if (gone < kFolders) {
    EXPECT_EQ(removal_counts(), std::vector<std::string>{std::to_string(kFolders - gone)});
  }
}

// Stages the session's plugins into one change of the store under `config` and commits it, as
// install_plugins does.
common::Result<std::vector<std::string>> install(plugin::import_package::SessionStore& store,
                                                 const std::string& session_id, const std::vector<std::string>& ids,
                                                 const fs::path& config) {
  auto change = plugin::core::store_change::StoreChange::begin(plugin::core::PluginPaths::for_config_dir(config), {});
  if (!change) return common::fail(change.error());
  auto staged = store.install_from_session(session_id, ids, *change);
  if (!staged) return staged;
  if (auto committed = change->commit(); !committed) return common::fail(committed.error());
  return staged;
}

TEST_F(PackageTest, InstallCopiesTheChosenPluginsAndEndsTheSession) {
  auto store = store_with();
  auto created =
      store->create_import_session("a", make_zip({{"a/manifest.json", test_support::manifest_json("fx.a", "effect")},
                                                  {"a/init.lua", "return {}"},
                                                  {"a/data/cfg.json", "{}"},
                                                  {"b/manifest.json", test_support::manifest_json("fx.b", "effect")},
                                                  {"b/init.lua", "return {}"}}));
  ASSERT_TRUE(created.ok());
  auto config = tmp.path() / "config";
  auto installed = install(*store, created->session_id, {"fx.a", "unknown"}, config);
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(*installed, std::vector<std::string>{"fx.a"});
  EXPECT_TRUE(fs::exists(plugin::core::plugin_install_dir(config, "fx.a") / "init.lua"));
  EXPECT_FALSE(fs::exists(plugin::core::plugin_install_dir(config, "fx.a") / "data"));
  EXPECT_TRUE(fs::exists(plugin::core::plugin_data_dir(config, "fx.a") / "cfg.json"));
  EXPECT_FALSE(fs::exists(plugin::core::plugin_install_dir(config, "fx.b")));
  auto index = plugin::core::registry_index::load_for_base(config);
  EXPECT_EQ(index.plugins.at("fx.a").source, plugin::core::RegistrySource::Package);
  EXPECT_TRUE(names_in(temp_root()).empty());
  auto again = install(*store, created->session_id, {"fx.a"}, config);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Unknown or expired import session: " + created->session_id);
}

// A package installs whole or not at all: the second plugin's data cannot be copied, so the first
// plugin's update is not put in place either, and the session ends all the same.
TEST_F(PackageTest, APackageWhosePluginCannotBeCopiedChangesNoPlugin) {
  auto config = tmp.path() / "config";
  auto store = store_with();
  auto package = [&](const char* version) {
    return make_zip({{"a/manifest.json", test_support::manifest_json("fx.a", "effect")},
                     {"a/init.lua", "return {}"},
                     {"a/version.txt", version},
                     {"b/manifest.json", test_support::manifest_json("fx.b", "effect")},
                     {"b/init.lua", "return {}"},
                     {"b/data/cfg.json", "{}"}});
  };
  auto first = store->create_import_session("a", package("1"));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(install(*store, first->session_id, {"fx.a"}, config).ok());
  // Something that is no folder where fx.b's data folder goes.
  test_support::write_file(plugin::core::plugin_data_dir(config, "fx.b"), "in the way");

  auto second = store->create_import_session("a", package("2"));
  ASSERT_TRUE(second.ok());
  {
    // The staging fails, before the change could be committed (or plugins taken out of service);
    // the change is dropped uncommitted.
    auto change = plugin::core::store_change::StoreChange::begin(plugin::core::PluginPaths::for_config_dir(config), {});
    ASSERT_TRUE(change.ok());
    auto installed = store->install_from_session(second->session_id, {"fx.a", "fx.b"}, *change);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "Failed to copy plugin data: Not a directory (os error 20)");
  }
  EXPECT_EQ(test_support::read_file(plugin::core::plugin_install_dir(config, "fx.a") / "version.txt"), "1");
  EXPECT_FALSE(fs::exists(plugin::core::plugin_install_dir(config, "fx.b")));
  EXPECT_FALSE(plugin::core::registry_index::load_for_base(config).plugins.contains("fx.b"));
  // Nothing staged is left; only the room kept for the next change's record and the last number.
  auto staging = names_in(config / ".plugin-staging");
  std::erase_if(staging, [](const std::string& name) { return name == "spare" || name == "counter"; });
  EXPECT_TRUE(staging.empty()) << testing::PrintToString(staging);
  EXPECT_EQ(install(*store, second->session_id, {"fx.a"}, config).error(),
            "Unknown or expired import session: " + second->session_id);
}

// An entry path that leaves its plugin's folder is refused as an unsafe entry name is: the whole
// package, with the plugin and the reason named.
TEST_F(PackageTest, APluginWhoseEntryPathLeavesItsFolderRefusesThePackage) {
  const std::pair<const char*, const char*> cases[] = {
      {"/etc/evil.lua", "Entry script path '/etc/evil.lua' must stay relative to the plugin directory"},
      {"../good/init.lua", "Entry script path '../good/init.lua' cannot escape the plugin directory"},
      {"lib/../../init.lua", "Entry script path 'lib/../../init.lua' cannot escape the plugin directory"},
  };
  for (const auto& [entry, reason] : cases) {
    auto manifest = nlohmann::json::parse(test_support::manifest_json("fx.evil", "effect"));
    manifest["entry"] = entry;
    auto package = make_zip({{"good/manifest.json", test_support::manifest_json("fx.good", "effect")},
                             {"good/init.lua", "return {}"},
                             {"pack/evil/manifest.json", manifest.dump()},
                             {"pack/evil/init.lua", "return {}"}});
    EXPECT_EQ(refused(package),
              fmt::format("Invalid .corplugin archive: plugin 'fx.evil' in folder 'pack/evil': {}", reason));
  }
}

TEST_F(PackageTest, CancelOfAnUnknownSessionIsSilent) {
  auto store = store_with();
  store->cancel_import_session("pkg-never");
  EXPECT_TRUE(test_support::capture_log().take().empty());
}

}  // namespace
