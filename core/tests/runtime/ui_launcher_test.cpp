#include "runtime/ui_launcher.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace runtime::ui_launcher {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A GUI stand-in: records its working directory and arguments in `record`.
void write_fake_gui(const fs::path& path, const fs::path& record) {
  fs::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > '" + record.string() + ".tmp'\nmv '" +
                       record.string() + ".tmp' '" + record.string() + "'\n");
  fs::permissions(path, fs::perms::owner_all);
}

std::string wait_for_record(const fs::path& record) {
  test_support::eventually([&] { return fs::exists(record); });
  return fs::exists(record) ? read_file(record) : std::string();
}

class UiLauncherTest : public ::testing::Test {
 protected:
  fs::path config() const { return dir_ / "config"; }
  fs::path beside_core() const { return dir_ / "bin"; }
  fs::path default_gui() const { return beside_core() / kDefaultFrontendName; }
  void write_app_json(const std::string& text) {
    fs::create_directories(config());
    write_file(config() / "app.json", text);
  }
  UiLauncher launcher() const { return UiLauncher(config(), 5123, beside_core()); }

  TempDir dir_;
};

TEST_F(UiLauncherTest, OpensTheDefaultGuiInItsOwnFolderWithThePort) {
  write_fake_gui(default_gui(), dir_ / "record");
  ASSERT_TRUE(launcher().open_ui());
  EXPECT_EQ(wait_for_record(dir_ / "record"), fs::canonical(beside_core()).string() + "\n--ws-port\n5123\n");
}

TEST_F(UiLauncherTest, FrontendPathIsTrimmedAndWinsOverTheDefault) {
  write_fake_gui(default_gui(), dir_ / "default-record");
  auto custom = dir_ / "custom dir" / "gui";
  write_fake_gui(custom, dir_ / "record");
  write_app_json(R"({"frontendPath": "  )" + custom.string() + R"(  ", "other": 1})");
  ASSERT_TRUE(launcher().request_ui_shutdown());
  EXPECT_EQ(wait_for_record(dir_ / "record"), fs::canonical(custom.parent_path()).string() + "\n--core-shutdown-ui\n");
  EXPECT_FALSE(fs::exists(dir_ / "default-record"));
}

TEST_F(UiLauncherTest, UnusableFrontendPathFallsBackToTheDefault) {
  write_fake_gui(default_gui(), dir_ / "record");
  fs::create_directories(dir_ / "folder");
  write_file(dir_ / "plain-file", "data");
  const std::string cases[] = {
      R"({"frontendPath":"gui"})",                                        // relative
      R"({"frontendPath":")" + (dir_ / "folder").string() + R"("})",      // a folder
      R"({"frontendPath":")" + (dir_ / "missing").string() + R"("})",     // missing
      R"({"frontendPath":")" + (dir_ / "plain-file").string() + R"("})",  // not executable
      R"({"frontendPath":null})",
      R"({"frontendPath":""})",
      R"({})",
      R"({"frontendPath":5})",
      "",  // unparsable
  };
  for (const auto& text : cases) {
    fs::remove(dir_ / "record");
    write_app_json(text);
    ASSERT_TRUE(launcher().open_ui()) << text;
    EXPECT_NE(wait_for_record(dir_ / "record"), "") << text;
  }
}

TEST_F(UiLauncherTest, NoCandidateNamesTheAppConfig) {
  auto launched = launcher().open_ui();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error(), "Failed to resolve frontend path from '" + (config() / "app.json").string() +
                                  "' and no launchable frontend executable was found");
}

TEST_F(UiLauncherTest, CandidatesThatCannotStartAreAllReported) {
  // Executable bit set, but neither a script nor a program: the exec fails.
  fs::create_directories(beside_core());
  write_file(default_gui(), "garbage");
  fs::permissions(default_gui(), fs::perms::owner_all);
  auto other = dir_ / "other-gui";
  write_file(other, "garbage");
  fs::permissions(other, fs::perms::owner_all);
  write_app_json(R"({"frontendPath":")" + other.string() + R"("})");

  auto launched = launcher().open_ui();
  ASSERT_FALSE(launched);
  const std::string& err = launched.error();
  EXPECT_EQ(err.rfind("Failed to launch frontend executable(s): '" + other.string() + "': Failed to launch UI '", 0),
            0u)
      << err;
  EXPECT_NE(err.find("; '" + default_gui().string() + "': "), std::string::npos) << err;
}

TEST_F(UiLauncherTest, TheSameFileIsTriedOnlyOnce) {
  fs::create_directories(beside_core());
  write_file(default_gui(), "garbage");
  fs::permissions(default_gui(), fs::perms::owner_all);
  // The same file through a ".." step.
  write_app_json(R"({"frontendPath":")" + (beside_core() / ".." / "bin" / kDefaultFrontendName).string() + R"("})");
  auto launched = launcher().open_ui();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().find("; "), std::string::npos) << launched.error();
}

TEST(UiLauncherCandidates, PushUniqueComparesCanonicalFormsWithoutAsciiCase) {
  TempDir dir;
  write_file(dir / "a", "x");
  std::vector<fs::path> list;
  push_unique_candidate(list, dir / "a");
  push_unique_candidate(list, dir.path() / "." / "a");
  EXPECT_EQ(list.size(), 1u);
  push_unique_candidate(list, dir / "A");  // a missing file compared as written, case aside
  EXPECT_EQ(list.size(), 1u);
  push_unique_candidate(list, dir / "b");
  EXPECT_EQ(list.size(), 2u);
}

TEST(UiLauncherCandidates, LaunchableMeansARegularFileWithAnExecuteBit) {
  TempDir dir;
  write_file(dir / "exe", "x");
  fs::permissions(dir / "exe", fs::perms::owner_exec | fs::perms::owner_read);
  write_file(dir / "plain", "x");
  fs::create_symlink(dir / "exe", dir / "link");
  EXPECT_TRUE(is_launchable_executable(dir / "exe"));
  EXPECT_TRUE(is_launchable_executable(dir / "link"));
  EXPECT_FALSE(is_launchable_executable(dir / "plain"));
  EXPECT_FALSE(is_launchable_executable(dir.path()));
  EXPECT_FALSE(is_launchable_executable(dir / "missing"));
}

}  // namespace
}  // namespace runtime::ui_launcher
