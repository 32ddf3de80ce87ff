#pragma once
// The shell's log: JSON lines in two files of the log folder. Records whose target begins with
// "webview" go to webview.log, all others to the native log; threshold info; 5 MiB a file, then
// the file is renamed "<stem>_<UTC date>_<time>.log" and at most ten such files are kept.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "logger/log.h"

namespace tevra::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kNativeStem = "TEVRA";
inline constexpr std::string_view kWebviewStem = "webview";
inline constexpr uint64_t kMaxFileBytes = 5 * 1024 * 1024;
inline constexpr size_t kKeptFiles = 10;

// "2026-12-13 9:05:07.4817 +00:00:00".
std::string format_ts(std::chrono::system_clock::time_point time);
// "2026-12-13_09-05-07".
std::string rotation_stamp(std::chrono::system_clock::time_point time);
// "3.0.0-676" -> "3.0.0.676", "3.0.0-dev" -> "3.0.0.dev", "3.0.0-" -> "3.0.0."; else unchanged.
std::string log_version(std::string_view package_version);

// One active file and its rotated siblings. Not thread-safe: the logger locks around it.
class RotatingFile {
 public:
  RotatingFile(std::filesystem::path dir, std::string stem, uint64_t max_bytes, size_t keep, Clock clock);
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;
  ~RotatingFile();

  // Rotates a file that is already full and trims the rotated files to `keep`.
  void start();
  // Appends the line and a line feed, rotating first when the file would grow past the limit.
  common::Status write_line(std::string_view line);
  // The descriptor of the active file (-1 when none is open): the fatal-signal path writes there.
  int fd() const { return fd_; }
  std::filesystem::path path() const;

 private:
  common::Status open_active();
  void rotate();
  void trim_rotated(size_t keep);

  std::filesystem::path dir_;
  std::string stem_;
  uint64_t max_bytes_;
  size_t keep_;
  Clock clock_;
  std::atomic<int> fd_{-1};
  uint64_t size_ = 0;
};

struct Config {
  std::filesystem::path dir;
  std::string app;                    // the brand's desktop.mainBinaryName
  std::string version = "3.0.0-676";  // the package version
  uint64_t max_file_bytes = kMaxFileBytes;
  size_t keep = kKeptFiles;
  Clock clock{};  // empty: the system clock
};

class ShellLogger final : public logger::Log {
 public:
  explicit ShellLogger(Config config);

  bool enabled(logger::Level level, std::string_view target) const override;
  void log(const logger::Record& record) override;
  void flush() override {}

  // The line of a record, without its line feed.
  std::string format(const logger::Record& record) const;
  // Lock-free, for the fatal-signal path.
  int native_fd() const;
  std::filesystem::path native_path() const { return native_.path(); }
  const std::string& app() const { return config_.app; }
  const std::string& version() const { return version_; }

 private:
  Config config_;
  std::string version_;
  mutable std::mutex native_mutex_;
  mutable std::mutex webview_mutex_;
  RotatingFile native_;
  RotatingFile webview_;
};

// Installs the process-wide logger (once).
common::Status init(Config config);
// The installed shell logger, if any.
ShellLogger* installed();

}  // namespace tevra::log
