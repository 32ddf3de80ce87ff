#include "manager/store/device_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

namespace manager::store {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes a file, creating its folders first.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, bytes);
}

PersistedDeviceConfig config_with(std::vector<PersistedIdentityAlias> aliases, std::vector<std::string> paths = {},
                                  std::optional<std::string> nickname = std::nullopt) {
  PersistedDeviceConfig config;
  config.device.identity_aliases = std::move(aliases);
  config.device.device_path_history = std::move(paths);
  config.device.nickname = std::move(nickname);
  return config;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a device alone with its identity tells the merge.
DeviceConfigMergeRequest request_of(DeviceIdentity identity, std::string device_path, std::string active_controller_id,
                                    std::optional<std::string> preferred_controller_id) {
  return {.identities = {std::move(identity)},
          .device_path = std::move(device_path),
          .active_controller_id = std::move(active_controller_id),
          .preferred_controller_id = std::move(preferred_controller_id),
          .location = "",
          .others = {},
          .bound_id = std::nullopt};
}

// Stores a file directly and indexes it as a preload would, with the given age.
void store_file(DeviceConfigIndex& index, const fs::path& config_dir, const std::string& key,
                const PersistedDeviceConfig& config, std::chrono::seconds age) {
  fs::path path = config_dir / "devices" / (key + ".json");
  fs::create_directories(path.parent_path());
  write_file(path, config.write_pretty());
  auto modified = fs::file_time_type::clock::now() - age;
  fs::last_write_time(path, modified);
  index.entries[key] = StoredDeviceConfig{config, key, path, modified};
}

TEST(DeviceStorePaths, FileNamesNeverLeaveTheDevicesFolder) {
  TempDir dir;
  auto path = device_config_path(dir.path(), "../x");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir.path() / "devices" / "___x.json");
  EXPECT_EQ(*device_config_path(dir.path(), "Maker X/Strip #1"), dir.path() / "devices" / "Maker_X_Strip__1.json");
  EXPECT_TRUE(fs::is_directory(dir.path() / "devices"));
}

TEST(DeviceStoreWrite, WritesPrettyTextThroughTemporaryFile) {
  TempDir dir;
  auto config = config_with({{"Acme-Strip-0001", "Acme", "Strip", "0001"}});
  auto path = write_device_config_file(dir.path(), "Acme-Strip-0001", config);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(read_file(*path), config.write_pretty());
  EXPECT_EQ(names_in(dir.path() / "devices"), std::vector<std::string>{"Acme-Strip-0001.json"});
}

// The old file stays; the index holds the settings that could not be written, for a later merge
// and the next put.
TEST(DeviceStoreWrite, FailedRenameKeepsOldFileAndIndexesTheNewSettingsUnwritten) {
  TempDir dir;
  DeviceConfigIndex index;
  ASSERT_TRUE(put_device_config(dir.path(), index, "X", config_with({}, {}, "old")).ok());
  std::string old_text = read_file(dir / "devices/X.json");
  // A non-empty folder in the way of the temporary file's rename.
  fs::remove(dir / "devices/X.json");
  fs::create_directories(dir / "devices/X.json/blocker");
  auto status = put_device_config(dir.path(), index, "X", config_with({}, {}, "new"));
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error(), StartsWith("Failed to move device config '"));
  EXPECT_THAT(status.error(), HasSubstr("X.json.tmp' -> '"));
  // The temporary file of the failed write does not stay behind.
  EXPECT_FALSE(fs::exists(dir / "devices/X.json.tmp"));
  EXPECT_EQ(index.entries.at("X").config.device.nickname, "new");
  EXPECT_FALSE(index.entries.at("X").written);
  EXPECT_THAT(old_text, HasSubstr("\"nickname\": \"old\""));
}

TEST(DeviceStoreRead, MissingFileGivesNothingAndCreatesNoFile) {
  TempDir dir;
  auto read = read_device_config(dir.path(), "Nope-Nope-unknown");
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->has_value());
  EXPECT_TRUE(names_in(dir.path() / "devices").empty());
}

TEST(DeviceStoreRead, ReadsAndNormalisesWithoutRewriting) {
  TempDir dir;
  const std::string text = R"({"device":{"devicePathHistory":[" COM3 "]},"effects":{}})";
  write_file(dir / "devices/Acme-S-1.json", text);
  auto read = read_device_config(dir.path(), "Acme-S-1");
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->device.identity_aliases.at(0).device_id, "Acme-S-1");
  EXPECT_EQ((*read)->device.device_path_history, std::vector<std::string>{"COM3"});
  EXPECT_EQ(read_file(dir / "devices/Acme-S-1.json"), text);
  write_file(dir / "devices/Bad.json", "{");
  auto bad = read_device_config(dir.path(), "Bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error(), StartsWith("Failed to parse device config '"));
}

TEST(DeviceStorePreload, MissingOrEmptyFolderGivesEmptyIndex) {
  TempDir dir;
  auto load = load_device_configs(dir.path());
  ASSERT_TRUE(load.ok());
  EXPECT_TRUE(load->entries.empty());
  EXPECT_TRUE(fs::is_directory(dir / "devices"));
}

TEST(DeviceStorePreload, CorruptFileIsSkippedAndLeftByteForByte) {
  TempDir dir;
  auto good = config_with({{"A", "", "", ""}});
  write_file(dir / "devices/A.json", good.write_pretty());
  write_file(dir / "devices/B.json", "{");
  write_file(dir / "devices/A.json.tmp", "garbage");
  write_file(dir / "devices/C.JSON", good.write_pretty());
  write_file(dir / "devices/notes.txt", "x");
  write_file(dir / "devices/archive/1-Old.json", good.write_pretty());

  auto load = load_device_configs(dir.path());
  ASSERT_TRUE(load.ok()) << load.error();
  ASSERT_EQ(load->entries.size(), 1u);
  EXPECT_EQ(load->entries[0].key, "A");
  EXPECT_EQ(load->entries[0].config, good);
  ASSERT_EQ(load->unreadable.size(), 1u);
  EXPECT_EQ(load->unreadable[0].path, dir / "devices/B.json");
  EXPECT_THAT(load->unreadable[0].error, StartsWith("Failed to parse device config '"));
  EXPECT_EQ(read_file(dir / "devices/B.json"), "{");

  // The store keeps the good file and, before writing over the bad one, moves it aside intact.
  DeviceConfigStore store(dir.path());
  EXPECT_TRUE(store.entry("A").has_value());
  EXPECT_FALSE(store.entry("B").has_value());
  EXPECT_EQ(read_file(dir / "devices/B.json"), "{");
  ASSERT_TRUE(store.put("B", config_with({{"B", "", "", ""}})).ok());
  std::vector<std::string> archived = names_in(dir / "devices/archive");
  auto set_aside = std::find_if(archived.begin(), archived.end(),
                                [](const std::string& n) { return n.find("-B.unreadable.json") != std::string::npos; });
  ASSERT_NE(set_aside, archived.end());
  EXPECT_EQ(read_file(dir / "devices/archive" / *set_aside), "{");
  EXPECT_TRUE(PersistedDeviceConfig::from_json_text(read_file(dir / "devices/B.json")).ok());
}

TEST(DeviceStoreMerge, NewestIdentityMatchWinsAndOthersAreArchived) {
  TempDir dir;
  DeviceConfigIndex index;
  const DeviceIdentity identity{"Acme", "Strip", "0001"};
  store_file(index, dir.path(), "K1",
             config_with({{"Acme-Strip-0001", "", "", ""}, {"Old-Alias-x", "", "", ""}}, {"COM4"}, "from K1"),
             std::chrono::seconds(100));
  store_file(index, dir.path(), "K2", config_with({{"Acme-Strip-0001", "", "", ""}}, {"COM5"}, "from K2"),
             std::chrono::seconds(10));
  // Matches by path only: left alone because identity matches exist.
  store_file(index, dir.path(), "P", config_with({{"P", "", "", ""}}, {"COM7"}), std::chrono::seconds(1));

  PersistedDeviceConfig exported = config_with({}, {}, "live");
  auto merged = merge_and_archive_device_configs(dir.path(), index, request_of(identity, "COM7", "ctl", std::nullopt),
                                                 "Acme-Strip-0001", exported);
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->key, "K2");
  EXPECT_EQ(merged->config.device.nickname, "from K2");
  std::vector<PersistedIdentityAlias> aliases = {
      {"Acme-Strip-0001", "", "", ""}, {"Acme-Strip-0001", "Acme", "Strip", "0001"}, {"Old-Alias-x", "", "", ""}};
  EXPECT_EQ(merged->config.device.identity_aliases, aliases);
  EXPECT_EQ(merged->config.device.device_path_history, (std::vector<std::string>{"COM4", "COM5", "COM7"}));
  EXPECT_EQ(merged->config.device.last_seen_device_path, "COM7");
  EXPECT_EQ(merged->config.device.last_seen_controller_id, "ctl");
  EXPECT_EQ(read_file(dir / "devices/K2.json"), merged->config.write_pretty());

  EXPECT_EQ(index.entries.count("K1"), 0u);
  EXPECT_EQ(index.entries.count("P"), 1u);
  EXPECT_FALSE(fs::exists(dir / "devices/K1.json"));
  EXPECT_TRUE(fs::exists(dir / "devices/P.json"));
  auto archived = names_in(dir / "devices/archive");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_THAT(archived[0], ::testing::MatchesRegex("[0-9]+-K1\\.json"));
}

TEST(DeviceStoreMerge, PathMatchIsUsedWithoutIdentityMatch) {
  TempDir dir;
  DeviceConfigIndex index;
  auto stored = config_with({{"Other-Id-1", "", "", ""}}, {"COM1"});
  stored.device.last_seen_device_path = "linux-usb;vid=1a86;pid=fe07;mi=00;usb=1-2";
  stored.device.preferred_controller_id = "kept";
  store_file(index, dir.path(), "Other-Id-1", stored, std::chrono::seconds(5));
  auto merged = merge_and_archive_device_configs(
      dir.path(), index,
      request_of(DeviceIdentity{"New", "Id", ""}, "linux-usb;vid=1a86;pid=fe07;mi=01;usb=1-2", "", std::nullopt),
      "New-Id-unknown", PersistedDeviceConfig{});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->key, "Other-Id-1");
  EXPECT_EQ(merged->config.device.preferred_controller_id, "kept");
  EXPECT_EQ(merged->config.device.last_seen_controller_id, "");
  EXPECT_THAT(read_file(dir / "devices/Other-Id-1.json"), HasSubstr("\"lastSeenControllerId\": \"\""));
  EXPECT_FALSE(fs::exists(dir / "devices/New-Id-unknown.json"));
}

TEST(DeviceStoreMerge, NoMatchStoresTheExportUnderTheDeviceId) {
  TempDir dir;
  DeviceConfigIndex index;
  PersistedDeviceConfig exported = config_with({}, {}, "live");
  auto merged = merge_and_archive_device_configs(
      dir.path(), index, request_of(DeviceIdentity{"Acme", "Strip", ""}, " COM3 ", "ctl", "chosen"),
      "Acme-Strip-unknown", exported);
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->key, "Acme-Strip-unknown");
  EXPECT_EQ(merged->config.device.nickname, "live");
  EXPECT_EQ(merged->config.device.preferred_controller_id, "chosen");
  EXPECT_EQ(merged->config.device.device_path_history, std::vector<std::string>{"COM3"});
  EXPECT_EQ(index.entries.at("Acme-Strip-unknown").path, dir / "devices/Acme-Strip-unknown.json");
}

TEST(DeviceStoreMerge, SecondaryDeletedByHandCountsAsArchived) {
  TempDir dir;
  DeviceConfigIndex index;
  const DeviceIdentity identity{"Acme", "Strip", "1"};
  store_file(index, dir.path(), "Gone", config_with({{"Acme-Strip-1", "", "", ""}}), std::chrono::seconds(50));
  store_file(index, dir.path(), "Here", config_with({{"Acme-Strip-1", "", "", ""}}), std::chrono::seconds(5));
  fs::remove(dir / "devices/Gone.json");
  auto merged = merge_and_archive_device_configs(dir.path(), index, request_of(identity, "COM1", "c", std::nullopt),
                                                 "Acme-Strip-1", PersistedDeviceConfig{});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->key, "Here");
  EXPECT_EQ(index.entries.count("Gone"), 0u);
  // The next merge no longer trips over it either.
  EXPECT_TRUE(merge_and_archive_device_configs(dir.path(), index, request_of(identity, "COM1", "c", std::nullopt),
                                               "Acme-Strip-1", PersistedDeviceConfig{})
                  .ok());
}

TEST(DeviceStoreMerge, ArchiveNamesTakeTheFirstFreeCounter) {
  TempDir dir;
  DeviceConfigIndex index;
  const DeviceIdentity identity{"Maker", "Strip", "0001"};
  store_file(index, dir.path(), "Maker-Strip-0001", config_with({{"Maker-Strip-0001", "", "", ""}}),
             std::chrono::seconds(50));
  store_file(index, dir.path(), "Newer", config_with({{"Maker-Strip-0001", "", "", ""}}), std::chrono::seconds(5));
  // Take the short name and counter 1 for this second and the next few.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  for (int64_t s = now.count(); s < now.count() + 5; ++s) {
    write_file(dir / "devices/archive" / (std::to_string(s) + "-Maker-Strip-0001.json"), "x");
    write_file(dir / "devices/archive" / (std::to_string(s) + "-Maker-Strip-0001-1.json"), "x");
  }
  ASSERT_TRUE(merge_and_archive_device_configs(dir.path(), index, request_of(identity, "", "", std::nullopt),
                                               "Maker-Strip-0001", PersistedDeviceConfig{})
                  .ok());
  auto archived = names_in(dir / "devices/archive");
  auto counted = std::count_if(archived.begin(), archived.end(),
                               [](const std::string& n) { return n.ends_with("-Maker-Strip-0001-2.json"); });
  EXPECT_EQ(counted, 1);
}

TEST(DeviceStoreMerge, ArchiveNameCannotLeaveTheArchiveFolder) {
  TempDir dir;
  DeviceConfigIndex index;
  store_file(index, dir.path(), "odd", config_with({{"Acme-Strip-1", "", "", ""}}), std::chrono::seconds(50));
  // An index key that is not a file stem (put accepts any device id).
  auto entry = index.entries.extract("odd");
  entry.key() = "../../escape";
  entry.mapped().key = "../../escape";
  index.entries.insert(std::move(entry));
  store_file(index, dir.path(), "Newer", config_with({{"Acme-Strip-1", "", "", ""}}), std::chrono::seconds(5));
  ASSERT_TRUE(merge_and_archive_device_configs(dir.path(), index,
                                               request_of(DeviceIdentity{"Acme", "Strip", "1"}, "", "", std::nullopt),
                                               "Acme-Strip-1", PersistedDeviceConfig{})
                  .ok());
  auto archived = names_in(dir / "devices/archive");
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_THAT(archived[0], ::testing::MatchesRegex("[0-9]+-______escape\\.json"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"devices"}));
}

TEST(DeviceStoreMerge, HandNamedPrimaryIsWrittenUnderItsFileIdAndKept) {
  TempDir dir;
  DeviceConfigIndex index;
  store_file(index, dir.path(), "my strip", config_with({{"Acme-Strip-1", "", "", ""}}), std::chrono::seconds(5));
  auto merged = merge_and_archive_device_configs(dir.path(), index,
                                                 request_of(DeviceIdentity{"Acme", "Strip", "1"}, "", "", std::nullopt),
                                                 "Acme-Strip-1", PersistedDeviceConfig{});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->key, "my strip");
  EXPECT_TRUE(fs::exists(dir / "devices/my_strip.json"));
  EXPECT_TRUE(fs::exists(dir / "devices/my strip.json"));
}

TEST(DeviceStoreMerge, SecondaryWhoseFileIsThePrimaryFileIsNotArchived) {
  TempDir dir;
  DeviceConfigIndex index;
  // "my_strip" and "my strip" share one file name once sanitised.
  store_file(index, dir.path(), "my_strip", config_with({{"Acme-Strip-1", "", "", ""}}, {}, "older"),
             std::chrono::seconds(50));
  store_file(index, dir.path(), "my strip", config_with({{"Acme-Strip-1", "", "", ""}}, {}, "newer"),
             std::chrono::seconds(5));
  auto merged = merge_and_archive_device_configs(dir.path(), index,
                                                 request_of(DeviceIdentity{"Acme", "Strip", "1"}, "", "", std::nullopt),
                                                 "Acme-Strip-1", PersistedDeviceConfig{});
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->key, "my strip");
  ASSERT_TRUE(fs::exists(dir / "devices/my_strip.json"));
  EXPECT_THAT(read_file(dir / "devices/my_strip.json"), HasSubstr("newer"));
  EXPECT_EQ(index.entries.count("my_strip"), 0u);
}

// A merge whose writes fail (a full disk refuses a new file as the folder or file in its way here
// does) still gives the stored configuration. What it could not write stays as it was: a merged
// file that could not be written leaves every file and index entry alone, and a file that could
// not be archived stays in its place and in the index, to be folded in again by the next merge.
struct UnwritableMergeCase {
  std::string name;
  std::string blocked;  // under "devices", made a folder (a ".tmp" name) or a file
  bool merged_written;
};

class DeviceStoreUnwritableMerge : public ::testing::TestWithParam<UnwritableMergeCase> {};

TEST_P(DeviceStoreUnwritableMerge, GivesTheStoredConfigurationAndLeavesWhatItCouldNotWrite) {
  TempDir dir;
  DeviceConfigIndex index;
  const DeviceIdentity identity{"Acme", "Strip", "0001"};
  store_file(index, dir.path(), "K1", config_with({{"Acme-Strip-0001", "", "", ""}}, {"COM4"}, "from K1"),
             std::chrono::seconds(100));
  store_file(index, dir.path(), "K2", config_with({{"Acme-Strip-0001", "", "", ""}}, {"COM5"}, "from K2"),
             std::chrono::seconds(10));
  const std::string k2_before = read_file(dir / "devices/K2.json");
  const fs::path blocked = dir / "devices" / GetParam().blocked;
  if (blocked.extension() == ".tmp") {
    fs::create_directories(blocked);
  } else {
    write_file(blocked, "in the way");
  }
  const auto files_before = names_in(dir / "devices");

  auto merged = merge_and_archive_device_configs(dir.path(), index, request_of(identity, "COM7", "ctl", std::nullopt),
                                                 "Acme-Strip-0001", config_with({}, {}, "live"));
  ASSERT_TRUE(merged.ok()) << merged.error();
  EXPECT_EQ(merged->key, "K2");
  EXPECT_EQ(merged->config.device.nickname, "from K2");
  EXPECT_EQ(merged->config.device.device_path_history, (std::vector<std::string>{"COM4", "COM5", "COM7"}));
  EXPECT_EQ(names_in(dir / "devices"), files_before);
  EXPECT_EQ(index.entries.at("K1").config.device.nickname, "from K1");
  EXPECT_EQ(read_file(dir / "devices/K2.json"), GetParam().merged_written ? merged->config.write_pretty() : k2_before);
  // Unwritten, the merged configuration still stands for the device in the index: a later merge
  // finds it, and the next put of the device writes it.
  EXPECT_EQ(index.entries.at("K2").config, merged->config);
  EXPECT_EQ(index.entries.at("K2").written, GetParam().merged_written);
}

INSTANTIATE_TEST_SUITE_P(Blocked, DeviceStoreUnwritableMerge,
                         ::testing::Values(UnwritableMergeCase{"MergedFile", "K2.json.tmp", false},
                                           UnwritableMergeCase{"ArchiveFolder", "archive", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace manager::store
