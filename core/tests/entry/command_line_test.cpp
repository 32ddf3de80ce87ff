#include "entry/command_line.h"

#include <gtest/gtest.h>

namespace entry {
namespace {

TEST(CommandLineTest, ReadsValuesFlagsAndSkipsEverythingElse) {
  auto parsed = parse_command_line({"--config-dir", "a", "--unknown", "--log-dir=x", "--log-dir",
                                    "--bundled-plugins-only", "--brand-exe", "", "--config-dir", "b",
                                    "--disable-pause-mode", "--bundled-plugins-only", "--CONFIG-DIR"});
  ASSERT_TRUE(std::holds_alternative<CoreCommandLine>(parsed));
  CoreCommandLine expected;
  expected.config_dir = "b";                    // the last value wins
  expected.log_dir = "--bundled-plugins-only";  // a value may look like an option
  expected.brand_exe = "";
  expected.disable_pause_mode = true;
  expected.bundled_plugins_only = true;  // from its second appearance
  EXPECT_EQ(std::get<CoreCommandLine>(parsed), expected);
}

TEST(CommandLineTest, AValueOptionGivenLastNamesItself) {
  for (const char* option :
       {"--config-dir", "--log-dir", "--branding-config", "--tray-icon", "--brand-id", "--brand-name", "--brand-exe"}) {
    auto parsed = parse_command_line({"--disable-pause-mode", option});
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << option;
    EXPECT_EQ(std::get<std::string>(parsed), std::string(option) + " requires a value");
  }
}

}  // namespace
}  // namespace entry
