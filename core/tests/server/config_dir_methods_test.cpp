// open_core_config_dir over a real WebSocket: the folder is created and handed to the desktop's
// folder opener found on PATH, as one argument and without a shell.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "server/device_rpc_fixture.h"

namespace {

using server_test::DeviceRpcTest;

// Points PATH at one folder for the test's lifetime.
class ScopedPath {
 public:
  explicit ScopedPath(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() {
    if (saved_) {
      ::setenv("PATH", saved_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> saved_;
};

class ConfigDirMethodsTest : public DeviceRpcTest {
 protected:
  // A folder opener that records its arguments, one a line.
  std::filesystem::path fake_opener() {
    auto bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    auto script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << record().string()
                          << ".tmp\"\n/bin/mv \"" << record().string() << ".tmp\" \"" << record().string() << "\"\n";
    ::chmod(script.c_str(), 0755);
    return bin;
  }
  std::filesystem::path record() { return dir.path() / "opened.txt"; }
};

TEST_F(ConfigDirMethodsTest, CreatesTheFolderAndHandsItToTheOpenerAsOneArgument) {
  // A folder name a shell would act on must reach the opener unchanged.
  ctx->config_dir = dir.path() / "my config; touch pwned" / "$(id)";
  start();
  ScopedPath path(fake_opener());
  EXPECT_TRUE(result("open_core_config_dir").is_null());
  EXPECT_TRUE(std::filesystem::is_directory(ctx->config_dir));
  for (int i = 0; i < 1000 && !std::filesystem::exists(record()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(record());
  std::stringstream lines;
  lines << in.rdbuf();
  EXPECT_EQ(lines.str(), ctx->config_dir.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path() / "pwned"));
}

TEST_F(ConfigDirMethodsTest, FailuresNameWhatFailed) {
  std::ofstream(dir.path() / "file") << "x";
  ctx->config_dir = dir.path() / "file" / "config";
  start();
  ScopedPath path(fake_opener());
  EXPECT_EQ(error("open_core_config_dir", nlohmann::json::object()).rfind("Failed to create config dir: ", 0), 0u);

  ctx->config_dir = dir.path() / "config";
  ScopedPath empty(dir.path() / "nothing-here");
  EXPECT_EQ(error("open_core_config_dir", nlohmann::json::object()),
            "Failed to open directory: No such file or directory (os error 2)");
}

}  // namespace
