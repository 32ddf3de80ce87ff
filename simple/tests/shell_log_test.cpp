#include "lib/shell_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/thread_name.h"
#include "platform/spawn.h"
#include "support/temp_dir.h"

namespace tevra::log {
namespace {

using namespace std::chrono;
using test_support::TempDir;

system_clock::time_point fixed_time() {
  return sys_days{year{2026} / 12 / 13} + hours(9) + minutes(5) + seconds(7) + nanoseconds(481700000);
}

logger::Record record(logger::Level level, std::string_view target, std::string_view message,
                      std::span<const logger::Field> fields = {}) {
  return logger::Record{level, target, message, {}, {}, 0, fields};
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::string text = std::filesystem::exists(file) ? test_support::read_file(file) : "";
  size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

TEST(ShellLogFormat, TimestampsAndVersion) {
  EXPECT_EQ(format_ts(fixed_time()), "2026-12-13 9:05:07.4817 +00:00:00");
  EXPECT_EQ(format_ts(sys_days{year{2026} / 1 / 2} + hours(23)), "2026-01-02 23:00:00.0 +00:00:00");
  EXPECT_EQ(rotation_stamp(fixed_time()), "2026-12-13_09-05-07");
  EXPECT_EQ(log_version("3.0.0-676"), "3.0.0.676");
  EXPECT_EQ(log_version("3.0.0-dev"), "3.0.0.dev");
  EXPECT_EQ(log_version("3.0.0-"), "3.0.0.");
  EXPECT_EQ(log_version("3.0.0-rc1"), "3.0.0-rc1");
  EXPECT_EQ(log_version("3.0.0"), "3.0.0");
}

TEST(ShellLogFormat, LineByteForByte) {
  TempDir dir;
  common::set_thread_name("main");
  ShellLogger log(Config{.dir = dir.path(), .app = "TEVRA", .clock = fixed_time});
  logger::Field fields[] = {{"err", "boom"}, {"count", 3}, {"ratio", 0.5}, {"bad", std::nan("")}, {"flag", true}};
  logger::Record r{logger::Level::Warn, "tevra::core", "[core] failed", "tevra::core", "simple/lib/x.cpp", 12, fields};
  EXPECT_EQ(log.format(r), fmt::format("{{\"app\":\"TEVRA\",\"file\":\"simple/lib/x.cpp\",\"kv\":{{\"bad\":\"NaN\","
                                       "\"count\":3,\"err\":\"boom\",\"flag\":true,\"ratio\":0.5}},\"level\":\"WARN\","
                                       "\"line\":12,\"message\":\"[core] failed\",\"module\":\"tevra::core\","
                                       "\"pid\":{},\"target\":\"tevra::core\",\"thread\":\"main\","
                                       "\"ts\":\"2026-12-13 9:05:07.4817 +00:00:00\",\"version\":\"3.0.0.676\"}}",
                                       ::getpid()));
  // Without fields, file, line or module those keys are left out.
  EXPECT_EQ(log.format(record(logger::Level::Info, "webview", "hello")),
            fmt::format("{{\"app\":\"TEVRA\",\"level\":\"INFO\",\"message\":\"hello\",\"pid\":{},\"target\":"
                        "\"webview\",\"thread\":\"main\",\"ts\":\"2026-12-13 9:05:07.4817 +00:00:00\","
                        "\"version\":\"3.0.0.676\"}}",
                        ::getpid()));
}

TEST(ShellLogFormat, MessagesThatAreJsonStayJson) {
  TempDir dir;
  ShellLogger log(Config{.dir = dir.path(), .app = "TEVRA", .clock = fixed_time});
  struct Case {
    std::string text;
    nlohmann::json expected;
  };
  for (const auto& c : std::vector<Case>{{"42", 42},
                                         {"{\"msg\":\"a\",\"ctx\":{\"b\":1}}", {{"msg", "a"}, {"ctx", {{"b", 1}}}}},
                                         {"hello", "hello"},
                                         {"  true \n", true},
                                         {"[1,", "[1,"},
                                         {"42 43", "42 43"},
                                         {"", ""}}) {
    auto line = nlohmann::json::parse(log.format(record(logger::Level::Info, "t", c.text)));
    EXPECT_EQ(line["message"], c.expected) << c.text;
  }
}

TEST(ShellLogFiles, RoutesByTargetAndDropsDebug) {
  TempDir dir;
  {
    ShellLogger log(Config{.dir = dir.path(), .app = "TEVRA", .clock = fixed_time});
    log.log(record(logger::Level::Info, "webview", "page"));
    log.log(record(logger::Level::Error, "webview:src/app.ts:3", "located"));
    log.log(record(logger::Level::Warn, "webviewer::x", "prefix only"));
    log.log(record(logger::Level::Info, "tevra", "native"));
    log.log(record(logger::Level::Info, "WebView", "case matters"));
    log.log(record(logger::Level::Debug, "tevra", "dropped"));
    log.log(record(logger::Level::Trace, "webview", "dropped"));
  }
  auto messages = [](const std::filesystem::path& file) {
    std::vector<std::string> out;
    for (const auto& l : lines_of(file)) out.push_back(nlohmann::json::parse(l)["message"]);
    return out;
  };
  EXPECT_EQ(messages(dir / "webview.log"), (std::vector<std::string>{"page", "located", "prefix only"}));
  EXPECT_EQ(messages(dir / "TEVRA.log"), (std::vector<std::string>{"native", "case matters"}));
}

TEST(ShellLogFiles, NothingLoggedLeavesNoFile) {
  TempDir dir;
  { ShellLogger log(Config{.dir = dir / "logs", .app = "TEVRA"}); }
  EXPECT_FALSE(std::filesystem::exists(dir / "logs" / "TEVRA.log"));
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(ShellLogFiles, RotatesWithBakInTheSameSecond) {
  TempDir dir;
  ShellLogger log(Config{.dir = dir.path(), .app = "TEVRA", .max_file_bytes = 600, .clock = fixed_time});
  std::string filler(300, 'a');
  for (int i = 0; i < 6; ++i) log.log(record(logger::Level::Info, "tevra", fmt::format("{}{}", i, filler)));
  // Lines of ~500 bytes: every write after the first rotates, all within one second.
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"TEVRA.log", "TEVRA_2026-12-13_09-05-07.log", "TEVRA_2026-12-13_09-05-07.log.bak"}));
  auto newest = lines_of(dir / "TEVRA_2026-12-13_09-05-07.log");
  ASSERT_EQ(newest.size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(newest[0])["message"].get<std::string>().starts_with("4"));
  auto active = lines_of(dir / "TEVRA.log");
  ASSERT_EQ(active.size(), 1u);
  EXPECT_TRUE(nlohmann::json::parse(active[0])["message"].get<std::string>().starts_with("5"));
}

TEST(ShellLogFiles, KeepsTenRotatedFiles) {
  TempDir dir;
  auto now = fixed_time();
  ShellLogger log(Config{.dir = dir.path(), .app = "TEVRA", .max_file_bytes = 600, .clock = [&] { return now; }});
  std::string filler(300, 'a');
  for (int i = 0; i < 15; ++i) {
    now += seconds(1);
    log.log(record(logger::Level::Info, "webview", filler));
  }
  auto names = names_in(dir.path());
  EXPECT_EQ(names.size(), 11u);
  EXPECT_TRUE(names.count("webview.log"));
  // The oldest rotations went; the newest (14 rotations, the last at 09:05:22) stayed.
  EXPECT_FALSE(names.count("webview_2026-12-13_09-05-12.log"));
  EXPECT_TRUE(names.count("webview_2026-12-13_09-05-13.log"));
  EXPECT_TRUE(names.count("webview_2026-12-13_09-05-22.log"));
}

TEST(ShellLogFiles, AFullFileIsRotatedAtStartAndExtrasTrimmed) {
  TempDir dir;
  test_support::write_file(dir / "TEVRA.log", std::string(700, 'x'));
  for (int s = 10; s < 22; ++s) test_support::write_file(dir / fmt::format("TEVRA_2026-01-01_00-00-{}.log", s), "");
  test_support::write_file(dir / "TEVRA_notes.log", "unrelated");
  { ShellLogger log(Config{.dir = dir.path(), .app = "TEVRA", .max_file_bytes = 600, .clock = fixed_time}); }
  auto names = names_in(dir.path());
  EXPECT_TRUE(names.count("TEVRA_2026-12-13_09-05-07.log"));
  EXPECT_TRUE(names.count("TEVRA_notes.log"));
  EXPECT_FALSE(names.count("TEVRA_2026-01-01_00-00-12.log"));
  EXPECT_TRUE(names.count("TEVRA_2026-01-01_00-00-13.log"));
  EXPECT_EQ(test_support::read_file(dir / "TEVRA.log"), "");
}

// ---- the panic record, from a separate process --------------------------------------------------

nlohmann::json panic_record(const std::string& mode, int& exit_code) {
  TempDir dir;
  auto pid = platform::spawn_process(PANIC_PROBE, {dir.path().string(), mode},
                                     platform::SpawnOptions{.stderr_fd = platform::kInherit});
  EXPECT_TRUE(pid.ok());
  int status = 0;
  ::waitpid(*pid, &status, 0);
  exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  auto lines = lines_of(dir / "TEVRA.log");
  EXPECT_EQ(lines.size(), 1u) << mode;
  return lines.empty() ? nlohmann::json() : nlohmann::json::parse(lines.back());
}

TEST(PanicRecord, OneRecordThenExitOne) {
  struct Case {
    std::string mode;
    std::string payload;
    bool located;
  };
  for (const auto& c : std::vector<Case>{{"panic", "formatted 42", true},
                                         {"throw", "escaped exception", false},
                                         {"throw_other", "unknown panic payload", false},
                                         {"segv", "fatal signal SIGSEGV", false}}) {
    int code = 0;
    auto rec = panic_record(c.mode, code);
    EXPECT_EQ(code, 1) << c.mode;
    EXPECT_EQ(rec["level"], "ERROR") << c.mode;
    EXPECT_EQ(rec["message"], "panic") << c.mode;
    EXPECT_EQ(rec["kv"]["panic"], c.payload) << c.mode;
    EXPECT_EQ(rec["version"], "3.0.0.676") << c.mode;
    EXPECT_TRUE(rec["ts"].get<std::string>().ends_with(" +00:00:00")) << c.mode;
    if (c.located) {
      EXPECT_TRUE(rec["kv"]["file"].get<std::string>().ends_with("panic_probe.cpp")) << rec.dump();
      EXPECT_GT(rec["kv"]["line"].get<int>(), 0);
      EXPECT_GT(rec["kv"]["column"].get<int>(), 0);
    }
  }
}

}  // namespace
}  // namespace tevra::log
