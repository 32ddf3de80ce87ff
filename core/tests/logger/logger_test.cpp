#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/json.h"
#include "common/thread_name.h"
#include "support/descriptor_limit.h"
#include "support/hang_guard.h"
#include "support/temp_dir.h"

namespace logger {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

TEST(LogFilterText, ParsesLevelsAndDirectives) {
  struct Case {
    const char* text;
    LevelFilter default_level;
    size_t directives;
  };
  for (auto c : {Case{"", LevelFilter::Info, 0}, Case{" , info ,, ", LevelFilter::Info, 0},
                 Case{"debug", LevelFilter::Debug, 0}, Case{"ERROR", LevelFilter::Error, 0},
                 Case{"Error", LevelFilter::Error, 0}, Case{"warn,core_lib::runtime=trace", LevelFilter::Warn, 1},
                 Case{"trace,off", LevelFilter::Off, 0}, Case{"a = debug , b=off", LevelFilter::Info, 2}}) {
    auto f = parse_filter(c.text);
    ASSERT_TRUE(f.ok()) << c.text;
    EXPECT_EQ(f->default_level, c.default_level) << c.text;
    EXPECT_EQ(f->directives.size(), c.directives) << c.text;
  }
  EXPECT_EQ(parse_filter("verbose").error(), "invalid log level 'verbose'");
  EXPECT_EQ(parse_filter("core_lib= loud ").error(), "invalid log level 'loud'");
}

TEST(LogFilterCheck, LongestMatchingTargetWins) {
  auto f = *parse_filter("info,core_lib::manager=debug,core_lib::manager::runner=warn");
  EXPECT_TRUE(f.enabled(Level::Debug, "core_lib::manager::devices"));
  EXPECT_FALSE(f.enabled(Level::Debug, "core_lib::manager::runner"));
  EXPECT_FALSE(f.enabled(Level::Info, "core_lib::manager::runner"));
  EXPECT_TRUE(f.enabled(Level::Warn, "core_lib::manager::runner"));
  EXPECT_FALSE(f.enabled(Level::Debug, "core_lib::managerial"));  // not a path continuation
  EXPECT_TRUE(f.enabled(Level::Info, "core_lib::managerial"));
  EXPECT_EQ(f.max_level(), LevelFilter::Debug);
  // Between equal targets the later directive wins.
  auto later = *parse_filter("x=error,x=trace");
  EXPECT_TRUE(later.enabled(Level::Trace, "x"));
}

TEST(VersionText, NormalisesOnlyDigitsAndDev) {
  EXPECT_EQ(normalize_version("3.0.0-676"), "3.0.0.676");
  EXPECT_EQ(normalize_version("3.0.0-dev"), "3.0.0.dev");
  EXPECT_EQ(normalize_version("3.0.0-beta"), "3.0.0-beta");
  EXPECT_EQ(normalize_version("3.0.0-"), "3.0.0-");
  EXPECT_EQ(normalize_version("3.0.0"), "3.0.0");
}

CoreLogger make_logger(std::optional<RotatingLogFile> file = std::nullopt,
                       std::optional<EchoTarget> echo = std::nullopt, std::string_view filter = "info") {
  return CoreLogger(*parse_filter(filter), "Core", "3.0.0.676", std::move(file), echo);
}

TEST(LogLine, MembersInFixedOrder) {
  common::set_thread_name("line-test");
  auto logger = make_logger();
  std::vector<Field> fields = {{"b", 1}, {"a", "x"}};
  Record r{Level::Info,
           "core_lib::runtime::ui_launcher",
           "[ui_launcher] UI process launched",
           "core_lib::runtime::ui_launcher",
           "core/src/runtime/ui_launcher.cpp",
           42,
           fields};
  auto line = logger.format(r);
  auto parsed = common::json::parse(line);
  ASSERT_TRUE(parsed.ok()) << line;
  std::vector<std::string> keys;
  for (const auto& m : parsed->members) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "file", "kv", "level", "line", "message", "module", "pid", "target",
                                            "thread", "ts_unix_ms", "version"}));
  EXPECT_TRUE(line.starts_with(
      R"({"app":"Core","file":"core/src/runtime/ui_launcher.cpp","kv":{"a":"x","b":1},"level":"INFO","line":42,)"
      R"("message":"[ui_launcher] UI process launched","module":"core_lib::runtime::ui_launcher","pid":)"))
      << line;
  EXPECT_NE(line.find(R"("thread":"line-test","ts_unix_ms":)"), std::string::npos);
  EXPECT_TRUE(line.ends_with(R"(,"version":"3.0.0.676"})"));
}

TEST(LogLine, MessagesThatAreJsonStayJson) {
  auto logger = make_logger();
  auto message_of = [&](std::string_view message) {
    auto line = logger.format(Record{Level::Warn, "t", message, {}, {}, 0, {}});
    auto start = line.find(R"("message":)") + 10;
    return line.substr(start, line.find(R"(,"pid":)") - start);
  };
  EXPECT_EQ(message_of("[main] Shutdown requested"), R"("[main] Shutdown requested")");
  EXPECT_EQ(message_of("42"), "42");
  EXPECT_EQ(message_of(" true "), "true");
  EXPECT_EQ(message_of(R"({"b":1,"a":[null]})"), R"({"a":[null],"b":1})");
  EXPECT_EQ(message_of("say \"hi\"\n\x01"), R"("say \"hi\"\n\u0001")");
}

TEST(LogLine, FieldValuesAndNoKvWithoutFields) {
  auto logger = make_logger();
  std::vector<Field> fields = {{"max", std::numeric_limits<uint64_t>::max()},
                               {"nan", std::nan("")},
                               {"neg", -5},
                               {"flag", true},
                               {"ratio", 0.5},
                               {"neg", -6}};
  auto line = logger.format(Record{Level::Error, "t", "m", {}, {}, 0, fields});
  EXPECT_NE(line.find(R"("kv":{"flag":true,"max":18446744073709551615,"nan":"NaN","neg":-6,"ratio":0.5})"),
            std::string::npos)
      << line;
  auto bare = logger.format(Record{Level::Error, "t", "m", {}, {}, 0, {}});
  EXPECT_EQ(bare.find("\"kv\""), std::string::npos);
  EXPECT_EQ(bare.find("\"file\""), std::string::npos);
  EXPECT_EQ(bare.find("\"line\""), std::string::npos);
  EXPECT_TRUE(bare.starts_with(R"({"app":"Core","level":"ERROR","message":"m","pid":)")) << bare;
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(CoreLoggerSinks, EchoesToStderrAndAppendsToTheFileWithTheLevelFilter) {
  TempDir dir;
  auto file = RotatingLogFile::open(dir / "logs", "core", 5 * 1024 * 1024, 10);
  ASSERT_TRUE(file.ok()) << file.error();
  auto logger = make_logger(std::move(*file), EchoTarget{}, "info");
  {
    StderrCapture capture(dir / "stderr.txt");
    logger.log(Record{Level::Info, "t", "kept", {}, {}, 0, {}});
    logger.log(Record{Level::Debug, "t", "dropped", {}, {}, 0, {}});
    logger.flush();
  }
  auto stderr_text = read_file(dir / "stderr.txt");
  auto file_text = read_file(dir / "logs" / "core.log");
  EXPECT_EQ(stderr_text, file_text);
  EXPECT_NE(file_text.find("\"message\":\"kept\""), std::string::npos);
  EXPECT_EQ(file_text.find("dropped"), std::string::npos);
  EXPECT_EQ(std::count(file_text.begin(), file_text.end(), '\n'), 1);
  EXPECT_EQ(file_text.find('\r'), std::string::npos);
}

// A pipe shrunk to one page, so that it fills after a few lines; nobody reads it until the test
// calls read_all.
class StalledPipe {
 public:
  StalledPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    (void)::fcntl(write_, F_SETPIPE_SZ, 4096);
  }
  ~StalledPipe() {
    ::close(read_);
    close_write_end();
  }
  int write_end() const { return write_; }
  void close_write_end() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // The reader comes back: reads on a thread of its own until the writing end is closed.
  void start_reading() {
    reader_ = std::async(std::launch::async, [this] {
      std::string text;
      char buffer[4096];
      for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
      return text;
    });
  }
  std::string text() { return reader_.get(); }

 private:
  int read_ = -1;
  int write_ = -1;
  std::future<std::string> reader_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "a line without its line feed";
  return lines;
}

TEST(CoreLoggerSinks, AnUnreadEchoNeverHoldsACallerAndTheFileKeepsEveryLine) {
  TempDir dir;
  StalledPipe pipe;
  constexpr size_t kRecords = 2000;
  auto file = RotatingLogFile::open(dir / "logs", "core", 5 * 1024 * 1024, 10);
  ASSERT_TRUE(file.ok()) << file.error();
  auto logger = make_logger(std::move(*file), EchoTarget{pipe.write_end(), 16 * 1024});

  // Far more than the pipe and the queue hold, while nobody reads.
  auto logging = std::async(std::launch::async, [&] {
    for (size_t i = 0; i < kRecords; ++i)
      logger.log(Record{Level::Info, "t", fmt::format("line {}", i), {}, {}, 0, {}});
  });
  const bool returned = logging.wait_for(test_support::kHangGuard) == std::future_status::ready;

  pipe.start_reading();
  ASSERT_TRUE(returned) << "logging waited for the reader of standard error";
  logging.get();
  ASSERT_TRUE(logger.echo()->drain(test_support::kHangGuard)) << "the echo was not written once the reader came back";
  pipe.close_write_end();

  // The reader gets whole lines in order, and notes that count the lines it missed.
  uint64_t dropped = 0;
  size_t echoed = 0;
  int64_t last = -1;
  for (const auto& line : lines_of(pipe.text())) {
    auto parsed = common::json::parse(line);
    ASSERT_TRUE(parsed) << line;
    auto record = common::json::to_nlohmann(*parsed);
    if (record["level"] == "WARN") {
      EXPECT_NE(record["message"].get<std::string>().find("Standard error was not read"), std::string::npos);
      dropped += record["kv"]["dropped"].get<uint64_t>();
      continue;
    }
    const int64_t n = std::stoll(record["message"].get<std::string>().substr(5));
    EXPECT_GT(n, last) << line;
    last = n;
    ++echoed;
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(echoed + dropped, kRecords);

  auto file_lines = lines_of(read_file(dir / "logs" / "core.log"));
  ASSERT_EQ(file_lines.size(), kRecords);
  EXPECT_NE(file_lines.back().find(fmt::format("\"message\":\"line {}\"", kRecords - 1)), std::string::npos);
}

TEST(PluginOutput, TextsAreCutAtACharacterBoundary) {
  PluginOutputBound bound(PluginOutputLimits{.max_text_bytes = 8, .bytes_per_second = 1000, .now = {}});
  const std::pair<std::string, std::string> cases[] = {
      {"short", "short"},
      {"12345678", "12345678"},
      {"123456789", "12345678 [... 1 bytes cut]"},
      {"1234567\xC3\xA9", "1234567 [... 2 bytes cut]"},  // a two-byte character across the limit
      {"12345678\xC3\xA9", "12345678 [... 2 bytes cut]"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(bound.cut(text), expected) << text;
}

// A plugin that prints without pause: both sinks get the same lines, every text of the plugin's
// cut short, no more of them than its budget holds, and a count of the lines left out. Core's own
// lines and another plugin's are not touched by it.
TEST(CoreLoggerSinks, APluginsFloodIsCutAndBoundedAlikeInBothSinksWithACountOfWhatWasLeftOut) {
  TempDir dir;
  auto file = RotatingLogFile::open(dir / "logs", "core", 5 * 1024 * 1024, 10);
  ASSERT_TRUE(file.ok()) << file.error();
  auto now = std::chrono::steady_clock::now();
  PluginOutputLimits limits{.max_text_bytes = 100, .bytes_per_second = 4000, .now = [&now] { return now; }};
  CoreLogger logger(*parse_filter("info"), "Core", "3.0.0.676", std::move(*file), EchoTarget{}, limits);
  const std::string long_text(10000, 'x');
  auto plugin_line = [&](std::string_view plugin) {
    std::vector<Field> fields{Field("plugin", plugin), Field("msg", long_text), Field("n", 7)};
    logger.log(Record{Level::Info, "t", "[plugins] lua print", {}, {}, 0, fields, plugin});
  };
  constexpr int kFlood = 1000;
  {
    StderrCapture capture(dir / "stderr.txt");
    for (int i = 0; i < kFlood; ++i) plugin_line("p.loud");
    for (int i = 0; i < 3; ++i) plugin_line("p.quiet");
    logger.log(Record{Level::Info, "t", long_text, {}, {}, 0, {}});
    now += std::chrono::seconds(2);
    plugin_line("p.loud");  // the budget is back: the count of the lines left out comes first
    for (int i = 0; i < kFlood; ++i) plugin_line("p.loud");
    logger.flush();  // the count of the second flood, with nothing of the plugin's after it
  }
  const auto stderr_text = read_file(dir / "stderr.txt");
  EXPECT_EQ(stderr_text, read_file(dir / "logs" / "core.log"));

  std::vector<std::string> order;  // "loud", "quiet", "core", "note <count>"
  size_t loud_bytes_before_the_wait = 0;
  for (const auto& line : lines_of(stderr_text)) {
    auto parsed = common::json::parse(line);
    ASSERT_TRUE(parsed) << line;
    auto record = common::json::to_nlohmann(*parsed);
    if (!record.contains("kv")) {
      EXPECT_EQ(record["message"], long_text) << "Core's own line is whole";
      order.push_back("core");
    } else if (record["level"] == "WARN") {
      EXPECT_EQ(record["kv"]["plugin"], "p.loud") << line;
      order.push_back("note " + record["kv"]["dropped"].dump());
    } else {
      EXPECT_EQ(record["kv"]["msg"], std::string(100, 'x') + " [... 9900 bytes cut]") << line;
      EXPECT_EQ(record["kv"]["n"], 7);
      const bool loud = record["kv"]["plugin"] == "p.loud";
      if (loud && std::find(order.begin(), order.end(), "core") == order.end()) {
        loud_bytes_before_the_wait += line.size() + 1;
      }
      order.push_back(loud ? "loud" : "quiet");
    }
  }
  const auto first_quiet = std::find(order.begin(), order.end(), "quiet");
  const auto admitted = static_cast<int>(std::count(order.begin(), first_quiet, "loud"));
  EXPECT_GT(admitted, 0);
  EXPECT_LE(loud_bytes_before_the_wait, 4000u);
  // After the wait the budget is full again; the count it brought is charged to it too.
  const auto second = static_cast<int>(std::count(first_quiet, order.end(), "loud"));
  EXPECT_GE(second, 1);
  EXPECT_LE(second, admitted);
  std::vector<std::string> expected(static_cast<size_t>(admitted), "loud");
  for (const char* rest : {"quiet", "quiet", "quiet", "core"}) expected.push_back(rest);
  expected.push_back(fmt::format("note {}", kFlood - admitted));
  for (int i = 0; i < second; ++i) expected.push_back("loud");
  expected.push_back(fmt::format("note {}", kFlood + 1 - second));
  EXPECT_EQ(order, expected);
}

// A plugin's texts reach the log from several places (what it prints, the errors its hooks raise,
// its device's log): all of them are cut alike and drawn from one budget, with one count of the
// lines left out.
TEST(CoreLoggerSinks, EverySourceOfAPluginsTextsSharesItsBound) {
  TempDir dir;
  auto file = RotatingLogFile::open(dir / "logs", "core", 5 * 1024 * 1024, 10);
  ASSERT_TRUE(file.ok()) << file.error();
  auto now = std::chrono::steady_clock::now();
  constexpr uint64_t kBudget = 4000;
  PluginOutputLimits limits{.max_text_bytes = 100, .bytes_per_second = kBudget, .now = [&now] { return now; }};
  CoreLogger logger(*parse_filter("info"), "Core", "3.0.0.676", std::move(*file), std::nullopt, limits);
  const std::string long_text(10000, 'x');
  struct Source {
    Level level;
    std::string message;
    const char* key;  // the field that holds the text; none: the message holds it
  };
  const Source sources[] = {
      {Level::Info, "[plugins] lua print", "msg"},
      {Level::Warn, "[plugins] Lua effect tick failed", "err"},
      {Level::Error, "[plugins] device error", "msg"},
      {Level::Warn, "[runner] Failed to create segment runtime", "err"},
      {Level::Warn, "[extensions] [p] Lua callback 'on_start' error: " + long_text, nullptr},
  };
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    for (const auto& source : sources) {
      std::vector<Field> fields{Field("plugin", "p")};
      if (source.key) fields.emplace_back(source.key, long_text);
      logger.log(Record{source.level, "t", source.message, {}, {}, 0, fields, "p"});
    }
  }
  logger.flush();

  size_t written = 0, bytes = 0;
  uint64_t dropped = 0;
  std::set<std::string> seen;
  for (const auto& line : lines_of(read_file(dir / "logs" / "core.log"))) {
    EXPECT_EQ(line.find(std::string(101, 'x')), std::string::npos) << "a text longer than the cut: " << line;
    auto parsed = common::json::parse(line);
    ASSERT_TRUE(parsed) << line;
    auto record = common::json::to_nlohmann(*parsed);
    if (record["message"] == "[logger] A plugin wrote more than its share of the log: lines were left out") {
      dropped += record["kv"]["dropped"].get<uint64_t>();
      continue;
    }
    ++written;
    bytes += line.size() + 1;
    seen.insert(record["message"].get<std::string>().substr(0, 20));
  }
  EXPECT_LE(bytes, kBudget);
  EXPECT_EQ(seen.size(), std::size(sources)) << "the first lines of each source go out";
  EXPECT_EQ(written + dropped, kRounds * std::size(sources));
}

TEST(LogRotation, ExistingOversizedFileIsUntouchedUntilTheFirstLine) {
  TempDir dir;
  const std::string big(6 * 1024 * 1024, 'x');
  write_file(dir / "core.log", big);
  auto file = RotatingLogFile::open(dir.path(), "core", 5 * 1024 * 1024, 10);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->size(), big.size());
  EXPECT_EQ(read_file(dir / "core.log").size(), big.size());
  ASSERT_TRUE(file->write_line("first").ok());
  EXPECT_EQ(read_file(dir / "core.log.1").size(), big.size());
  EXPECT_EQ(read_file(dir / "core.log"), "first\n");
}

TEST(LogRotation, RotatesWhenTheNextLineWouldPassTheLimit) {
  TempDir dir;
  auto file = RotatingLogFile::open(dir.path(), "core", 5 * 1024 * 1024, 10);
  ASSERT_TRUE(file.ok());
  const std::string line(1024 * 1024 - 1, 'a');  // with its line feed exactly 1 MiB
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(file->write_line(line).ok());
  EXPECT_EQ(file->size(), 5u * 1024 * 1024);
  EXPECT_FALSE(std::filesystem::exists(dir / "core.log.1"));  // exactly full is allowed
  ASSERT_TRUE(file->write_line("b").ok());
  EXPECT_EQ(std::filesystem::file_size(dir / "core.log.1"), 5u * 1024 * 1024);
  EXPECT_EQ(read_file(dir / "core.log"), "b\n");
}

TEST(LogRotation, ShiftsArchivesDropsTheOldestAndSkipsGaps) {
  TempDir dir;
  for (int n = 1; n <= 10; ++n) {
    if (n != 4) write_file(dir / ("core.log." + std::to_string(n)), "archive " + std::to_string(n));
  }
  write_file(dir / "core.log", "current\n");
  auto file = RotatingLogFile::open(dir.path(), "core", 8, 10);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->write_line("next").ok());
  EXPECT_EQ(read_file(dir / "core.log"), "next\n");
  EXPECT_EQ(read_file(dir / "core.log.1"), "current\n");
  EXPECT_EQ(read_file(dir / "core.log.2"), "archive 1");
  EXPECT_EQ(read_file(dir / "core.log.4"), "archive 3");
  EXPECT_FALSE(std::filesystem::exists(dir / "core.log.5"));  // the gap moved up
  EXPECT_EQ(read_file(dir / "core.log.10"), "archive 9");
  EXPECT_FALSE(std::filesystem::exists(dir / "core.log.11"));
}

TEST(LogRotation, OneLongLineIsWrittenWholeAndTheNextRotates) {
  TempDir dir;
  auto file = RotatingLogFile::open(dir.path(), "core", 16, 0);
  ASSERT_TRUE(file.ok());
  const std::string long_line(40, 'z');
  ASSERT_TRUE(file->write_line(long_line).ok());
  EXPECT_EQ(read_file(dir / "core.log"), long_line + "\n");
  ASSERT_TRUE(file->write_line("n").ok());  // no archives kept: the old file is deleted
  EXPECT_EQ(read_file(dir / "core.log"), "n\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "core.log.1"));
}

// Out of descriptors, a rotation moves core.log aside but cannot open a new one. Until it can, the
// lines are missing from the file; they must not rotate again, each time pushing the oldest
// archive out, and the first line once descriptors are back starts the new core.log.
TEST(LogRotation, AFileThatCannotBeReopenedAfterARotationLosesNoArchive) {
  TempDir dir;
  for (int n = 1; n <= 10; ++n) write_file(dir / fmt::format("core.log.{}", n), fmt::format("archive {}", n));
  write_file(dir / "core.log", "current\n");
  // The file's descriptor lies above the limit set below, so the rotation's close frees none that
  // the reopen could take.
  std::vector<common::UniqueFd> below;
  for (int i = 0; i < 4; ++i) below.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto file = RotatingLogFile::open(dir.path(), "core", 10, 10);  // the first line rotates
  ASSERT_TRUE(file.ok());
  below.clear();
  int written = 0;  // counted, not asserted, while out of descriptors: a failure report needs some
  {
    test_support::DescriptorLimit none(0);
    for (int i = 0; i < 12; ++i) written += file->write_line(fmt::format("line {}", i)).ok() ? 1 : 0;
  }
  EXPECT_EQ(written, 0);
  ASSERT_TRUE(file->write_line("back").ok());
  EXPECT_EQ(read_file(dir / "core.log"), "back\n");
  ASSERT_TRUE(std::filesystem::exists(dir / "core.log.1"));
  EXPECT_EQ(read_file(dir / "core.log.1"), "current\n");
  for (int n = 2; n <= 10; ++n) {
    const auto archive = dir / fmt::format("core.log.{}", n);
    ASSERT_TRUE(std::filesystem::exists(archive)) << archive;
    EXPECT_EQ(read_file(archive), fmt::format("archive {}", n - 1));
  }
}

TEST(LoggerInit, UnusableLogFolderFallsBackToStderrAndASecondInitFails) {
  TempDir dir;
  write_file(dir / "file", "x");
  ::setenv(kFilterVariable, "verbose", 1);  // invalid: silently replaced by the default
  LoggerConfig config;
  config.log_dir = dir / "file" / "logs";
  config.app_name = "Core";
  config.version = "3.0.0-676";
  {
    StderrCapture capture(dir / "stderr.txt");
    ASSERT_TRUE(init(config).ok());
    info("core_lib::test", "after init");
    debug("core_lib::test", "not shown");
    flush();
  }
  ::unsetenv(kFilterVariable);
  auto text = read_file(dir / "stderr.txt");
  EXPECT_TRUE(text.starts_with("[Core][logger] failed to open log file: ")) << text;
  EXPECT_NE(text.find("\"message\":\"after init\""), std::string::npos);
  EXPECT_EQ(text.find("not shown"), std::string::npos);
  EXPECT_FALSE(log_dir().has_value());
  EXPECT_FALSE(init(config).ok());
}

}  // namespace
}  // namespace logger
