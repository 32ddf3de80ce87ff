#include "lib/shell_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "common/thread_name.h"

namespace tevra::log {
namespace {

std::tm utc(std::chrono::system_clock::time_point time) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm out{};
  ::gmtime_r(&seconds, &out);
  return out;
}

std::string_view level_name(logger::Level level) {
  switch (level) {
    case logger::Level::Error: return "ERROR";
    case logger::Level::Warn: return "WARN";
    case logger::Level::Info: return "INFO";
    case logger::Level::Debug: return "DEBUG";
    case logger::Level::Trace: return "TRACE";
  }
  return "INFO";
}

nlohmann::json field_json(const logger::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(v)) return v;
          if (std::isnan(v)) return "NaN";
          return v > 0 ? "inf" : "-inf";
        } else {
          return v;
        }
      },
      value);
}

// A message that is one JSON value is kept as that value; anything else as its text.
nlohmann::json message_json(std::string_view message) {
  auto first = message.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos &&
      std::string_view("{[\"-0123456789tfn").find(message[first]) != std::string_view::npos) {
    if (auto parsed = common::json::parse_nlohmann(message)) return std::move(*parsed);
  }
  return std::string(message);
}

bool is_rotated_name(std::string_view name, std::string_view stem) {
  // <stem>_YYYY-MM-DD_HH-MM-SS.log, optionally followed by ".bak"
  if (!name.starts_with(stem) || name.size() < stem.size() + 1 + 19 + 4) return false;
  name.remove_prefix(stem.size());
  if (name.front() != '_') return false;
  name.remove_prefix(1);
  auto stamp = name.substr(0, 19);
  for (size_t i = 0; i < stamp.size(); ++i) {
    bool sep = i == 4 || i == 7 || i == 13 || i == 16;
    if (i == 10) {
      if (stamp[i] != '_') return false;
    } else if (sep ? stamp[i] != '-' : (stamp[i] < '0' || stamp[i] > '9')) {
      return false;
    }
  }
  auto rest = name.substr(19);
  return rest == ".log" || rest == ".log.bak";
}

}  // namespace

std::string format_ts(std::chrono::system_clock::time_point time) {
  auto tm = utc(time);
  auto since = time.time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
  if (nanos < 0) nanos += 1'000'000'000;
  std::string fraction = fmt::format("{:09}", nanos);
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} +00:00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

std::string rotation_stamp(std::chrono::system_clock::time_point time) {
  auto tm = utc(time);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string log_version(std::string_view package_version) {
  auto dash = package_version.find('-');
  if (dash == std::string_view::npos) return std::string(package_version);
  auto before = package_version.substr(0, dash);
  auto after = package_version.substr(dash + 1);
  if (after == "dev") return fmt::format("{}.dev", before);
  if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fmt::format("{}.{}", before, after);
  }
  return std::string(package_version);
}

// ---- RotatingFile ----------------------------------------------------------------------------

RotatingFile::RotatingFile(std::filesystem::path dir, std::string stem, uint64_t max_bytes, size_t keep, Clock clock)
    : dir_(std::move(dir)), stem_(std::move(stem)), max_bytes_(max_bytes), keep_(keep), clock_(std::move(clock)) {}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_.exchange(-1));
}

std::filesystem::path RotatingFile::path() const { return dir_ / (stem_ + ".log"); }

common::Status RotatingFile::open_active() {
  if (auto made = common::create_dirs(dir_); !made) return made;
  int fd = ::open(path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return common::fail(common::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return common::fail(common::os_error_text(e));
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  return {};
}

void RotatingFile::start() {
  // The active file is opened on the first write, so a process that logs nothing leaves no file.
  std::error_code ec;
  auto size = std::filesystem::file_size(path(), ec);
  if (!ec && size >= max_bytes_) {
    rotate();
    return;
  }
  trim_rotated(keep_);
}

void RotatingFile::trim_rotated(size_t keep) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (is_rotated_name(name, stem_)) names.push_back(std::move(name));
  }
  // Oldest first: the stamp orders them, and a ".bak" is older than the file of the same stamp.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    auto base = [](const std::string& n) { return n.ends_with(".bak") ? n.substr(0, n.size() - 4) : n; };
    auto ka = base(a), kb = base(b);
    if (ka != kb) return ka < kb;
    return a.ends_with(".bak") && !b.ends_with(".bak");
  });
  while (names.size() > keep) {
    std::filesystem::remove(dir_ / names.front(), ec);
    names.erase(names.begin());
  }
}

void RotatingFile::rotate() {
  if (fd_ >= 0) ::close(fd_.exchange(-1));
  std::error_code ec;
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  auto target = dir_ / fmt::format("{}_{}.log", stem_, rotation_stamp(now));
  if (std::filesystem::exists(target, ec)) {
    std::filesystem::rename(target, target.string() + ".bak", ec);
  }
  trim_rotated(keep_ > 0 ? keep_ - 1 : 0);
  std::filesystem::rename(path(), target, ec);
  (void)open_active();
}

common::Status RotatingFile::write_line(std::string_view line) {
  uint64_t needed = line.size() + 1;
  if (fd_ < 0) {
    if (auto opened = open_active(); !opened) return opened;
  }
  if (size_ > 0 && size_ + needed > max_bytes_) {
    rotate();
    if (fd_ < 0) return common::fail("log file could not be reopened");
  }
  std::string buffer;
  buffer.reserve(needed);
  buffer.append(line);
  buffer.push_back('\n');
  if (auto written = common::write_all(fd_, buffer); !written) return written;
  size_ += needed;
  return {};
}

// ---- ShellLogger -----------------------------------------------------------------------------

ShellLogger::ShellLogger(Config config)
    : config_(std::move(config)),
      version_(log_version(config_.version)),
      native_(config_.dir, std::string(kNativeStem), config_.max_file_bytes, config_.keep, config_.clock),
      webview_(config_.dir, std::string(kWebviewStem), config_.max_file_bytes, config_.keep, config_.clock) {
  native_.start();
  webview_.start();
}

bool ShellLogger::enabled(logger::Level level, std::string_view) const {
  return logger::passes(level, logger::LevelFilter::Info);
}

std::string ShellLogger::format(const logger::Record& record) const {
  auto now = config_.clock ? config_.clock() : std::chrono::system_clock::now();
  nlohmann::json line = nlohmann::json::object();  // keys sorted: the required order
  line["ts"] = format_ts(now);
  line["app"] = config_.app;
  line["version"] = version_;
  line["pid"] = ::getpid();
  line["level"] = level_name(record.level);
  line["target"] = record.target;
  if (!record.module_path.empty()) line["module"] = record.module_path;
  if (!record.file.empty()) line["file"] = record.file;
  if (record.line != 0) line["line"] = record.line;
  const auto& thread = common::thread_name();
  if (!thread.starts_with("ThreadId(")) line["thread"] = thread;
  if (!record.fields.empty()) {
    nlohmann::json kv = nlohmann::json::object();
    for (const auto& field : record.fields) kv[field.key] = field_json(field.value);
    line["kv"] = std::move(kv);
  }
  line["message"] = message_json(record.message);
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ShellLogger::log(const logger::Record& record) {
  if (!enabled(record.level, record.target)) return;
  std::string line = format(record);
  bool webview = record.target.substr(0, kWebviewStem.size()) == kWebviewStem;
  std::lock_guard lock(webview ? webview_mutex_ : native_mutex_);
  (void)(webview ? webview_ : native_).write_line(line);
}

int ShellLogger::native_fd() const { return native_.fd(); }

namespace {
std::atomic<ShellLogger*> g_installed{nullptr};
}  // namespace

common::Status init(Config config) {
  auto owned = std::make_unique<ShellLogger>(std::move(config));
  ShellLogger* raw = owned.get();
  if (auto set = logger::set_logger(std::move(owned)); !set) return set;
  logger::set_max_level(logger::LevelFilter::Info);
  g_installed.store(raw);
  return {};
}

ShellLogger* installed() { return g_installed.load(); }

}  // namespace tevra::log
