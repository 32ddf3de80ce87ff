#include "telemetry/crash.h"

#include <sys/wait.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/thread_name.h"
#include "support/temp_dir.h"

namespace {

namespace crash = telemetry::crash;
using test_support::read_file;
using test_support::write_file;

std::string repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

struct TruncateCase {
  const char* name;
  std::string text;
  std::string expected;
};

class TruncateTest : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateTest, CutsByCharacter) {
  EXPECT_EQ(crash::truncate_report_text(GetParam().text, crash::kMessageLimit), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Texts, TruncateTest,
                         ::testing::Values(TruncateCase{"Long", repeat("a", 2000),
                                                        repeat("a", 1024) + "...(truncated)"},
                                           TruncateCase{"Exact", repeat("a", 1024), repeat("a", 1024)},
                                           TruncateCase{"TwoByteCharacters", repeat("\xC3\xA9", 1500),
                                                        repeat("\xC3\xA9", 1024) + "...(truncated)"},
                                           TruncateCase{"BadBytes", "ok\xff", "ok\xEF\xBF\xBD"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CrashReportFileTest, WritesAndReadsTheRecord) {
  crash::PendingCrashReport report{"runtime_error", "core-runtime", "boom \"x\"\n", std::nullopt,
                                   "src/a.cpp:1:2", std::nullopt,   "core-runtime", 1700000000123};
  const std::string text = crash::serialize_crash_report(report);
  EXPECT_EQ(
      text,
      "{\n  \"kind\": \"runtime_error\",\n  \"component\": \"core-runtime\",\n  \"message\": \"boom \\\"x\\\"\\n\",\n"
      "  \"location\": \"src/a.cpp:1:2\",\n  \"threadName\": \"core-runtime\",\n"
      "  \"capturedAtUnixMs\": 1700000000123\n}");
  EXPECT_EQ(crash::parse_crash_report(text), report);
}

TEST(CrashReportFileTest, ExtraKeysAndNullsParse) {
  auto parsed = crash::parse_crash_report(
      R"({"kind":"panic","component":"core","message":"m","location":null,"x":[1],"capturedAtUnixMs":5})");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->location);
  EXPECT_EQ(crash::crash_report_properties(*parsed), (nlohmann::json{{"exception_kind", "panic"},
                                                                     {"component", "core"},
                                                                     {"message", "m"},
                                                                     {"error_code", nullptr},
                                                                     {"location", nullptr},
                                                                     {"stack_trace", nullptr},
                                                                     {"thread_name", nullptr},
                                                                     {"captured_at_unix_ms", 5}}));
}

TEST(CrashReportFileTest, TakingDeletesEvenAnUnparsableReport) {
  test_support::TempDir dir;
  write_file(dir / "telemetry_crash.json", R"({"kind":"panic"})");
  EXPECT_FALSE(crash::take_pending_crash_report(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry_crash.json"));
  EXPECT_FALSE(crash::take_pending_crash_report(dir.path())) << "nothing left to take";
}

TEST(CrashReportFileTest, ImmediateReportsCarryTheReportingThread) {
  std::optional<crash::PendingCrashReport> report;
  std::thread([&] {
    common::set_thread_name("ext-demo");
    report = crash::crash_report_from_panic("extension.demo", repeat("x", 1100));
  }).join();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kind, "panic");
  EXPECT_EQ(report->thread_name, "ext-demo");
  EXPECT_EQ(report->message.size(), 1024u + 14u);
  ASSERT_TRUE(report->stack_trace);
  EXPECT_TRUE(std::regex_match(*report->stack_trace, std::regex("0x[0-9a-f]+(\n0x[0-9a-f]+)*")));
  auto runtime = crash::crash_report_from_runtime_error("core-runtime", "bind failed", std::nullopt);
  EXPECT_EQ(runtime.kind, "runtime_error");
  EXPECT_FALSE(runtime.stack_trace);
  EXPECT_FALSE(runtime.thread_name) << "the test's thread was never named";
}

// ---- the hook, in child processes ----------------------------------------------------------

enum class Crash { EscapingException, Segfault };

struct HookCase {
  const char* name;
  Crash crash;
  bool reporting;
  const char* thread;  // "" for an unnamed thread
  std::string expected_message;
};

[[noreturn]] void crash_child(const std::filesystem::path& dir, const HookCase& c) {
  crash::init_crash_reporting(dir);
  crash::set_reporting_enabled(c.reporting);
  std::thread worker([&c] {
    if (*c.thread != '\0') common::set_thread_name(c.thread);
    if (c.crash == Crash::EscapingException) throw std::runtime_error(repeat("\xC3\xA9", 2000));
    std::raise(SIGSEGV);
  });
  worker.join();
  std::_Exit(0);
}

bool ended_abnormally(int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); }

class CrashHookTest : public ::testing::TestWithParam<HookCase> {};

TEST_P(CrashHookTest, WritesTheFirstCrashWhileReportingIsOn) {
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto& c = GetParam();
  test_support::TempDir dir;
  // A report from an earlier run stays when nothing new is written.
  const std::string earlier = R"({"kind":"panic","component":"core","message":"old","capturedAtUnixMs":1})";
  write_file(dir / "telemetry_crash.json", earlier);
  EXPECT_EXIT(crash_child(dir.path(), c), ended_abnormally, "");
  const std::string text = read_file(dir / "telemetry_crash.json");
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry_crash.json.tmp"));
  if (!c.reporting) {
    EXPECT_EQ(text, earlier);
    return;
  }
  auto report = crash::parse_crash_report(text);
  ASSERT_TRUE(report) << text;
  ASSERT_TRUE(report->stack_trace);
  EXPECT_TRUE(std::regex_match(*report->stack_trace, std::regex("0x[0-9a-f]+(\n0x[0-9a-f]+)*")));
  std::string thread_line = *c.thread == '\0' ? "" : fmt::format("  \"threadName\": \"{}\",\n", c.thread);
  std::string stack = std::regex_replace(*report->stack_trace, std::regex("\n"), "\\n");
  EXPECT_EQ(text, fmt::format("{{\n  \"kind\": \"panic\",\n  \"component\": \"core\",\n  \"message\": \"{}\",\n"
                              "  \"stackTrace\": \"{}\",\n{}  \"capturedAtUnixMs\": {}\n}}",
                              c.expected_message, stack, thread_line, report->captured_at_unix_ms));
  EXPECT_GT(report->captured_at_unix_ms, 1'600'000'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Crashes, CrashHookTest,
                         ::testing::Values(
                             // The terminate handler writes the exception; the abort that follows keeps that report.
                             HookCase{"EscapingExceptionUnnamedThread", Crash::EscapingException, true, "",
                                      repeat("\xC3\xA9", 1024) + "...(truncated)"},
                             HookCase{"SegfaultNamedThread", Crash::Segfault, true, "ext-demo", "fatal signal SIGSEGV"},
                             HookCase{"EscapingExceptionWhileOff", Crash::EscapingException, false, "", ""},
                             HookCase{"SegfaultWhileOff", Crash::Segfault, false, "ext-demo", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
