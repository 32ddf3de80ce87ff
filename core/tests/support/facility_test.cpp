// The facilities tests start tell a program that is missing (the test skips) from one that is
// installed and does not start (the test fails with the reason), and start one again that fails
// once. Each case runs with PATH on a folder of its own that holds the real programs, stand-ins
// that fail, or nothing under their names.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "support/capture_servers.h"
#include "support/desktop.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::NotStarted;

// What a case puts on PATH under a program's name.
enum class Program { Real, Fails, FailsOnce };

struct Case {
  std::string name;
  std::map<std::string, Program> programs;  // the rest are missing
  std::function<std::optional<NotStarted>()> start;
  std::string missing;      // the program reported missing; empty: none
  std::string reason_part;  // in the reason given; empty: it starts
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::optional<NotStarted> desktop(bool with_bus) {
  auto started = test_support::Desktop::start(with_bus);
  if (auto* not_started = std::get_if<NotStarted>(&started)) return *not_started;
  const auto& running = std::get<test_support::Desktop>(started);
  // Started means usable.
  EXPECT_FALSE(running.display().empty());
  EXPECT_EQ(running.bus_address().empty(), !with_bus);
  return std::nullopt;
}

std::optional<NotStarted> pulse() {
  test_support::PulseServer server;
  if (!server.not_started()) {
    EXPECT_EQ(server.pactl({"info"}), 0);
  }
  return server.not_started();
}

// A stand-in that says why it stops, as the real servers do, and fails; with `once`, only the
// first time, and after that it is the real program.
std::string failing_script(const fs::path& marker, const fs::path& real, bool once) {
  std::string script = "#!/bin/sh\n";
  if (once) script += "if [ -e '" + marker.string() + "' ]; then exec '" + real.string() + "' \"$@\"; fi\n";
  script += ": > '" + marker.string() + "'\necho 'Fatal server error: no listening sockets' >&2\nexit 1\n";
  return script;
}

class FacilityStart : public ::testing::TestWithParam<Case> {};

TEST_P(FacilityStart, MissingSkipsFailingFailsWithItsReason) {
  const Case& c = GetParam();
  test_support::TempDir dir;
  const fs::path bin = dir / "bin";
  fs::create_directory(bin);
  for (const auto& [name, program] : c.programs) {
    auto real = test_support::find_program(name);
    // Only a real program that the case runs must be there.
    if (!real && program != Program::Fails) GTEST_SKIP() << name << " is not installed";
    if (program == Program::Real) {
      fs::create_symlink(*real, bin / name);
    } else {
      test_support::write_file(bin / name,
                               failing_script(dir / (name + ".ran"), real.value_or(""), program == Program::FailsOnce));
      fs::permissions(bin / name, fs::perms::owner_all);
    }
  }
  std::optional<NotStarted> not_started;
  {
    test_support::ScopedEnv path("PATH", bin.string());
    not_started = c.start();
  }
  if (c.reason_part.empty()) {
    EXPECT_FALSE(not_started) << not_started->reason;
    return;
  }
  ASSERT_TRUE(not_started);
  EXPECT_EQ(not_started->missing, c.missing);
  EXPECT_NE(not_started->reason.find(c.reason_part), std::string::npos) << not_started->reason;
}

INSTANTIATE_TEST_SUITE_P(
    Facilities, FacilityStart,
    ::testing::Values(
        Case{"display_missing", {}, [] { return desktop(false); }, "Xvfb", "Xvfb is not installed"},
        Case{"display_fails",
             {{"Xvfb", Program::Fails}},
             [] { return desktop(false); },
             "",
             "Xvfb did not start: Fatal server error: no listening sockets"},
        // As when a test starting beside it takes the display number it picked.
        Case{"display_fails_once", {{"Xvfb", Program::FailsOnce}}, [] { return desktop(false); }, "", ""},
        Case{"bus_missing",
             {{"Xvfb", Program::Real}},
             [] { return desktop(true); },
             "dbus-daemon",
             "dbus-daemon is not installed"},
        Case{"bus_fails",
             {{"Xvfb", Program::Real}, {"dbus-daemon", Program::Fails}},
             [] { return desktop(true); },
             "",
             "dbus-daemon did not start"},
        Case{"bus_fails_once",
             {{"Xvfb", Program::Real}, {"dbus-daemon", Program::FailsOnce}},
             [] { return desktop(true); },
             "",
             ""},
        Case{"sound_missing", {{"pulseaudio", Program::Real}}, pulse, "pactl", "pactl is not installed"},
        Case{"sound_fails",
             {{"pulseaudio", Program::Fails}, {"pactl", Program::Real}},
             pulse,
             "",
             "pulseaudio did not start: Fatal server error: no listening sockets"},
        Case{"sound_fails_once", {{"pulseaudio", Program::FailsOnce}, {"pactl", Program::Real}}, pulse, "", ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
