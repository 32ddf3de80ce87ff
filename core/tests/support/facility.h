#pragma once
// Why a facility a test starts (an X server, a session bus, a sound server) is not running. A
// program it needs that is not installed skips the test, naming the program; one that is installed
// and still does not start (a display number taken by a test starting beside it, a slow machine)
// is tried again by the facility, and then fails the test with the reason.

#include <string>

namespace test_support {

struct NotStarted {
  std::string missing;  // the program that is not installed; empty when it is and did not start
  std::string reason;   // for the test's output, e.g. "Xvfb did not start: <its last words>"
};

inline NotStarted program_missing(const std::string& program) { return {program, program + " is not installed"}; }
inline NotStarted did_not_start(const std::string& reason) { return {{}, reason}; }

// How often a facility is started before it is given up.
inline constexpr int kStartAttempts = 3;

}  // namespace test_support

// In a test or its SetUp (GoogleTest's header included), with a std::optional<NotStarted> or a
// NotStarted pointer: skips the test when a program is missing, fails it when the facility did not
// start, goes on when it is empty.
#define REQUIRE_STARTED(not_started)                                               \
  switch (0)                                                                       \
  case 0:                                                                          \
  default:                                                                         \
    if (const auto& facility_not_started = (not_started); !facility_not_started) { \
    } else if (!facility_not_started->missing.empty())                             \
      GTEST_SKIP() << facility_not_started->reason;                                \
    else                                                                           \
      FAIL() << facility_not_started->reason
