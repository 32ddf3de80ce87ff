#include "telemetry/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace {

using telemetry::config::load_telemetry_config;
using telemetry::config::TelemetryConfig;
using test_support::read_file;
using test_support::write_file;

const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

std::string expected_text(const std::string& id, bool enabled) {
  return "{\n  \"distinctId\": \"" + id + "\",\n  \"enabled\": " + (enabled ? "true" : "false") + "\n}";
}

class TelemetryConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { log_->take_entries(); }
  std::vector<std::string> warnings() { return log_->take(logger::Level::Warn); }

  test_support::TempDir dir_;
  test_support::CaptureLog* log_ = &test_support::capture_log();
};

// What a file on disk turns into: the record read, the file afterwards, and the warning.
struct LoadCase {
  const char* name;
  std::optional<std::string> bytes;  // nothing: no file
  bool keeps_identity;
  bool enabled;
  bool warns;
};

class TelemetryConfigLoadTest : public TelemetryConfigTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(TelemetryConfigLoadTest, ReadsOrReplacesTheFile) {
  const auto& c = GetParam();
  const auto path = dir_ / "telemetry.json";
  if (c.bytes) write_file(path, *c.bytes);
  auto record = load_telemetry_config(dir_.path());
  EXPECT_EQ(record.enabled, c.enabled);
  if (c.keeps_identity) {
    EXPECT_EQ(record.distinct_id, "0b3e5a8f-1c2d-4e5f-8a9b-0c1d2e3f4a5b");
    EXPECT_EQ(read_file(path), *c.bytes) << "a good file is never rewritten";
  } else {
    EXPECT_TRUE(std::regex_match(record.distinct_id, kUuidV4)) << record.distinct_id;
    EXPECT_EQ(read_file(path), expected_text(record.distinct_id, c.enabled));
  }
  auto logged = warnings();
  if (c.warns) {
    EXPECT_EQ(logged, std::vector<std::string>{"[telemetry] Failed to parse telemetry config, creating new one"});
  } else {
    EXPECT_TRUE(logged.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, TelemetryConfigLoadTest,
    ::testing::Values(
        LoadCase{"Missing", std::nullopt, false, true, false},
        LoadCase{"Valid", "{\"distinctId\":\"0b3e5a8f-1c2d-4e5f-8a9b-0c1d2e3f4a5b\",\"enabled\":false}", true, false,
                 false},
        LoadCase{"ExtraKey",
                 "{\"enabled\": true, \"extra\": [1], \"distinctId\": \"0b3e5a8f-1c2d-4e5f-8a9b-0c1d2e3f4a5b\"}", true,
                 true, false},
        // A damaged file keeps telemetry off: only a missing file means a fresh install.
        LoadCase{"DistinctIdAlone", "{\"distinctId\":\"0b3e5a8f-1c2d-4e5f-8a9b-0c1d2e3f4a5b\"}", false, false, true},
        LoadCase{"RepeatedKey", "{\"distinctId\":\"a\",\"enabled\":true,\"enabled\":true}", false, false, true},
        LoadCase{"WrongType", "{\"distinctId\":\"a\",\"enabled\":\"yes\"}", false, false, true},
        LoadCase{"ArrayForm", "[\"0b3e5a8f-1c2d-4e5f-8a9b-0c1d2e3f4a5b\", true]", false, false, true},
        LoadCase{"NotUtf8", "{\"distinctId\":\"\xff\xfe\",\"enabled\":true}", false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelemetryConfigTest, ExtraKeyIsGoneAfterTheNextSave) {
  write_file(dir_ / "telemetry.json", "{\"distinctId\":\"id-1\",\"enabled\":true,\"extra\":1}");
  auto record = load_telemetry_config(dir_.path());
  record.enabled = false;
  ASSERT_TRUE(telemetry::config::save_telemetry_config(dir_.path(), record));
  EXPECT_EQ(read_file(dir_ / "telemetry.json"), expected_text("id-1", false));
}

TEST_F(TelemetryConfigTest, ReadOnlyFolderStillGivesARecordAndNamesTheTemporaryFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0555), 0);
  auto record = load_telemetry_config(dir_.path());
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_TRUE(record.enabled);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry.json"));
  auto entries = log_->take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[telemetry] Failed to save initial config");
  EXPECT_EQ(entries[0].fields["err"], "Failed to create telemetry config '" + (dir_ / "telemetry.json.tmp").string() +
                                          "': Permission denied (os error 13)");
}

// The same failure as a read-only folder, also for root: the temporary file cannot be created.
TEST_F(TelemetryConfigTest, BlockedTemporaryFileStillGivesARecord) {
  std::filesystem::create_directory(dir_ / "telemetry.json.tmp");
  auto record = load_telemetry_config(dir_.path());
  EXPECT_TRUE(record.enabled);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry.json"));
  auto entries = log_->take_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "[telemetry] Failed to save initial config");
  EXPECT_EQ(entries[0].fields["err"], "Failed to create telemetry config '" + (dir_ / "telemetry.json.tmp").string() +
                                          "': Is a directory (os error 21)");
}

}  // namespace
