#pragma once
// Core's logger: JSON lines appended to core.log (rotated into core.log.1 .. core.log.N) and
// echoed to standard error, behind the facade of logger/log.h. The file gets every line before the
// caller goes on; the echo never holds a caller up (logger/line_echo.h). What plugins write is
// bounded per plugin before it goes to either (logger/plugin_output.h).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "logger/line_echo.h"
#include "logger/log.h"
#include "logger/plugin_output.h"

namespace logger {

// Environment variable that overrides the default filter, e.g. "warn,core_lib::runtime=trace".
inline constexpr const char* kFilterVariable = "CORE_LOG";

struct LoggerConfig {
  std::optional<std::filesystem::path> log_dir;
  std::string default_filter = "info";
  std::string app_name;
  std::string version;
  std::string file_stem = "core";
  uint64_t max_file_bytes = 5 * 1024 * 1024;
  uint64_t max_files = 10;
  bool echo_to_stderr = true;
  PluginOutputLimits plugin_output;
};

struct LogDirective {
  std::string target;
  LevelFilter level;
};

struct LogFilter {
  LevelFilter default_level = LevelFilter::Info;
  std::vector<LogDirective> directives;

  // The most verbose level any record may pass with.
  LevelFilter max_level() const;
  bool enabled(Level level, std::string_view target) const;
};

common::Result<LogFilter> parse_filter(std::string_view text);

// "3.0.0-676" -> "3.0.0.676", "3.0.0-dev" -> "3.0.0.dev"; anything else unchanged.
std::string normalize_version(std::string_view version);

class RotatingLogFile {
 public:
  // Opens (creating) dir/<stem>.log for appending; the error is the system's text.
  static common::Result<RotatingLogFile> open(const std::filesystem::path& dir, std::string_view file_stem,
                                              uint64_t max_bytes, uint64_t max_files);
  RotatingLogFile(RotatingLogFile&& other) noexcept;
  RotatingLogFile& operator=(RotatingLogFile&& other) noexcept;
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;
  ~RotatingLogFile();

  // Appends one line and its line feed, rotating first when the line would overflow the file.
  // The error is the system's text; the line is then missing from the file. A file that could not
  // be opened again after a rotation is opened by a later line, without another rotation.
  common::Result<void> write_line(std::string_view line);

  const std::filesystem::path& path() const { return path_; }
  uint64_t size() const { return size_; }

 private:
  RotatingLogFile() = default;
  common::Result<void> rotate();
  common::Result<void> reopen();
  void close_handle();

  int fd_ = -1;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  uint64_t size_ = 0;
  uint64_t max_bytes_ = 0;
  uint64_t max_files_ = 0;

  friend std::filesystem::path rotated_file_path(const RotatingLogFile& file, uint64_t n);
};

// Archive n of the file: "core.log.<n>" beside it; archive 1 is the newest.
std::filesystem::path rotated_file_path(const RotatingLogFile& file, uint64_t n);

// Where the echo goes: standard error in Core, a pipe in tests.
struct EchoTarget {
  int fd = 2;
  size_t max_queued_bytes = LineEcho::kDefaultMaxQueuedBytes;
};

// How long flush waits for the reader of the echo.
inline constexpr std::chrono::milliseconds kEchoFlushLimit{2000};

class CoreLogger final : public Log {
 public:
  // No echo without a target.
  CoreLogger(LogFilter filter, std::string app_name, std::string version, std::optional<RotatingLogFile> file,
             std::optional<EchoTarget> echo, PluginOutputLimits plugin_output = {});

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;
  // Reports the plugins' lines left out so far, then waits for the echo's reader, at most
  // kEchoFlushLimit.
  void flush() override;

  // The JSON line of a record, without its line feed.
  std::string format(const Record& record) const;
  // Null without an echo.
  LineEcho* echo() { return echo_.get(); }

 private:
  // A plugin's record cut and measured against its budget; nothing when it is left out.
  std::optional<std::string> bounded_line(const Record& record);
  // The warning that `dropped` lines of the plugin were left out, as a line.
  std::string dropped_note(std::string_view plugin, uint64_t dropped) const;
  // Echoes the line and appends it to the file.
  void write(std::string line);

  LogFilter filter_;
  std::string app_name_;
  std::string version_;
  PluginOutputBound plugin_output_;
  std::mutex file_mutex_;
  std::optional<RotatingLogFile> file_;
  // Last: its thread formats notes with the members above.
  std::unique_ptr<LineEcho> echo_;
};

// Sets up the process-wide logger; the error is the facade's when one is installed already.
common::Result<void> init(const LoggerConfig& config);

// The folder of the open core.log; nothing before init or when no file could be opened.
std::optional<std::filesystem::path> log_dir();

// Writes text to standard error in line with the echo, so lines never interleave; once the logger
// runs, waits for the reader at most kEchoFlushLimit.
void write_stderr(std::string_view text);

}  // namespace logger
