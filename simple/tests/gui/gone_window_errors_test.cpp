// X errors that a request of the toolkit's meets after another program destroyed the window: a
// program of its own (the probe) on the private display, since the toolkit's handler ends the
// process that gets an error it does not expect.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/gui_env.h"
#include "platform/spawn.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

struct Case {
  std::string scenario;  // see gone_window_probe.cpp
  bool carries_on;
  std::string error;      // the (first) X error the requests meet
  int request_code = 18;  // the request that meets it (ChangeProperty)
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.scenario; }

struct Outcome {
  std::optional<int> exit_code;  // nothing: the probe did not end on its own
  std::string output;
};

Outcome run_probe(const test_support::TempDir& dir, const std::string& scenario) {
  auto output_path = dir / "output.txt";
  int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  auto pid = platform::spawn_process(GONE_WINDOW_PROBE, {scenario, (dir / "logs").string()},
                                     platform::SpawnOptions{.stdout_fd = out, .stderr_fd = out});
  ::close(out);
  Outcome outcome;
  if (!pid.ok()) {
    outcome.output = pid.error();
    return outcome;
  }
  int status = 0;
  if (!test_support::eventually([&] { return ::waitpid(*pid, &status, WNOHANG) == *pid; })) {
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, &status, 0);
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
  }
  outcome.output = test_support::read_file(output_path);
  return outcome;
}

// The shell's log records of X errors it outlived.
std::vector<nlohmann::json> outlived_errors(const test_support::TempDir& dir) {
  std::vector<nlohmann::json> out;
  auto path = dir / "logs" / "TEVRA.log";
  if (!std::filesystem::exists(path)) return out;
  std::istringstream lines(test_support::read_file(path));
  for (std::string line; std::getline(lines, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded() &&
        record["message"] == "[window] X error about a window destroyed by another program; ignored") {
      out.push_back(std::move(record));
    }
  }
  return out;
}

class GoneWindowErrors : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { REQUIRE_STARTED(tevra_gui::display_not_started()); }
};

// An error about the destroyed window (or a window of the program that went with it) is outlived,
// however the toolkit stands when it comes; any other error still ends the program as before.
TEST_P(GoneWindowErrors, OnlyErrorsAboutTheDestroyedWindowAreOutlived) {
  const Case& c = GetParam();
  test_support::TempDir dir;
  Outcome outcome = run_probe(dir, c.scenario);
  if (c.carries_on) {
    EXPECT_EQ(outcome.exit_code, 0) << outcome.output;
    EXPECT_NE(outcome.output.find("carried on"), std::string::npos) << outcome.output;
    auto logged = outlived_errors(dir);
    ASSERT_EQ(logged.size(), 1u) << outcome.output;
    EXPECT_EQ(logged[0]["level"], "WARN");
    EXPECT_EQ(logged[0]["kv"]["error"], c.error);
    EXPECT_EQ(logged[0]["kv"]["request_code"], c.request_code);
  } else {
    EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
    EXPECT_NE(outcome.output.find("The error was '" + c.error), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.find("carried on"), std::string::npos) << outcome.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, GoneWindowErrors,
    ::testing::Values(Case{"after-destroy", true, "BadWindow"}, Case{"during-trap", true, "BadWindow"},
                      Case{"other-thread-before-seen", true, "BadWindow"},
                      Case{"child-after-destroy", true, "BadWindow"}, Case{"foreign-gone", false, "BadWindow"},
                      Case{"focus-unmapped", false, "BadMatch"}, Case{"drawing-before-seen", true, "BadDrawable", 53},
                      Case{"freed-pixmap-later", false, "BadDrawable"},
                      // A window the program destroyed itself is its own fault to use.
                      Case{"own-destroy-then-fault", false, "BadWindow"},
                      // The loss is over once idle, even when the program destroyed the window too.
                      Case{"gone-then-own-destroy-then-fault", false, "BadDrawable"},
                      // ... and so it stays once the toolkit has read its destroy event and let go
                      // of it, whatever loss is being dealt with meanwhile.
                      Case{"own-destroy-read-during-fallout", false, "BadWindow"},
                      Case{"own-destroy-got-during-fallout", false, "BadWindow"},
                      Case{"own-destroy-read-before-fallout", false, "BadWindow"}),
    [](const ::testing::TestParamInfo<Case>& info) {
      std::string name;
      for (char ch : info.param.scenario) name += ch == '-' ? '_' : ch;
      return name;
    });

}  // namespace
