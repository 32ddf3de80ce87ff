#include "entry/stale_temporaries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/capture_log.h"
#include "support/temp_dir.h"

namespace entry {
namespace {

namespace fs = std::filesystem;

// A write cut short leaves the temporary sibling of a settings file behind, empty or partly
// written. At start those of the files Core writes go, each with a log line; everything else in
// the configuration folder stays, whoever wrote it.
TEST(StaleTemporaries, OnlyTheTemporariesOfCoresOwnFilesGo) {
  test_support::TempDir dir;
  const fs::path config = dir / "config";
  const char* stale[] = {"core.json.tmp",
                         "plugins.json.tmp",
                         "telemetry.json.tmp",
                         "telemetry_crash.json.tmp",
                         "plugins/registry.json.tmp",
                         "devices/Maker_X_Strip__1.json.tmp",
                         "devices/b.json.tmp"};
  const char* kept[] = {
      "core.json",
      "devices/b.json",
      "app.json.tmp",                             // the GUI program's settings file
      "notes.json.tmp",                           // not a file Core writes
      "devices/archive/old.json.tmp",             // the archive only receives finished files
      "devices/b.tmp",                            // not a device file's temporary
      "plugins/0123456789abcdef/state.json.tmp",  // inside a plugin's folder
      "data/0123456789abcdef/cache.json.tmp",     // a plugin's own data
  };
  for (const char* name : stale) test_support::write_file(config / name, "");
  for (const char* name : kept) test_support::write_file(config / name, "{}");
  // A folder with a temporary file's name is not one Core left behind.
  test_support::write_file(config / "devices" / "folder.json.tmp" / "inside", "");
  auto& log = test_support::capture_log();
  log.take_entries();

  remove_stale_temporaries(config);

  for (const char* name : stale) EXPECT_FALSE(fs::exists(config / name)) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(config / name)) << name;
  EXPECT_TRUE(fs::exists(config / "devices" / "folder.json.tmp" / "inside"));
  std::set<std::string> logged;
  for (const auto& entry : log.take_entries()) {
    if (entry.message == "[config] Removed a stale temporary file") logged.insert(entry.fields.at("path"));
  }
  std::set<std::string> expected;
  for (const char* name : stale) expected.insert((config / name).string());
  EXPECT_EQ(logged, expected);
}

}  // namespace
}  // namespace entry
