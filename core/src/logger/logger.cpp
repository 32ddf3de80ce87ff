#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace logger {
namespace {

std::mutex& stderr_mutex() {
  static std::mutex m;
  return m;
}

// The installed logger's echo, once there is one; write_stderr goes through it.
std::atomic<LineEcho*>& installed_echo() {
  static std::atomic<LineEcho*> echo{nullptr};
  return echo;
}

std::mutex g_log_dir_mutex;
std::optional<std::filesystem::path> g_log_dir;

// Standard error has nowhere to report its own failure.
void write_all(int fd, std::string_view text) { (void)common::write_all(fd, text); }

std::string trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::optional<LevelFilter> level_from_name(std::string_view name) {
  std::string lower = common::ascii_lower(name);
  if (lower == "off") return LevelFilter::Off;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// JSON string escaping: quotation mark, backslash and control characters; everything else as is.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void append_field_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += fmt::format("{}", v);
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isnan(v)) {
            out += "\"NaN\"";
          } else if (std::isinf(v)) {
            out += v > 0 ? "\"inf\"" : "\"-inf\"";
          } else {
            out += nlohmann::json(v).dump();
          }
        } else {
          append_string(out, v);
        }
      },
      value);
}

// A message that is one JSON value is logged as that value; anything else as a string.
void append_message(std::string& out, std::string_view message) {
  auto first = message.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos &&
      std::string_view("{[\"-0123456789tfn").find(message[first]) != std::string_view::npos) {
    if (auto parsed = common::json::parse(message)) {
      out += common::json::dump_compact(common::json::to_nlohmann(*parsed));
      return;
    }
  }
  append_string(out, message);
}

}  // namespace

LevelFilter LogFilter::max_level() const {
  LevelFilter most = default_level;
  for (const auto& d : directives) most = std::max(most, d.level);
  return most;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  const LogDirective* chosen = nullptr;
  for (const auto& d : directives) {
    bool matches = target == d.target || (target.size() > d.target.size() + 2 && target.starts_with(d.target) &&
                                          target.substr(d.target.size(), 2) == "::");
    // Longest target wins; a later directive wins among equals.
    if (matches && (chosen == nullptr || d.target.size() >= chosen->target.size())) chosen = &d;
  }
  return passes(level, chosen != nullptr ? chosen->level : default_level);
}

common::Result<LogFilter> parse_filter(std::string_view text) {
  LogFilter filter;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string piece = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq != std::string::npos) {
      std::string target = trim(std::string_view(piece).substr(0, eq));
      std::string name = trim(std::string_view(piece).substr(eq + 1));
      auto level = level_from_name(name);
      if (!level) return common::fail(fmt::format("invalid log level '{}'", name));
      filter.directives.push_back(LogDirective{target, *level});
    } else {
      auto level = level_from_name(piece);
      if (!level) return common::fail(fmt::format("invalid log level '{}'", piece));
      filter.default_level = *level;
    }
  }
  return filter;
}

std::string normalize_version(std::string_view version) {
  auto dash = version.find('-');
  if (dash == std::string_view::npos || dash + 1 == version.size()) return std::string(version);
  auto before = version.substr(0, dash);
  auto after = version.substr(dash + 1);
  bool digits = std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (after == "dev" || digits) return fmt::format("{}.{}", before, after);
  return std::string(version);
}

// ---- RotatingLogFile --------------------------------------------------------------------------

common::Result<RotatingLogFile> RotatingLogFile::open(const std::filesystem::path& dir, std::string_view file_stem,
                                                      uint64_t max_bytes, uint64_t max_files) {
  if (auto made = common::create_dirs(dir); !made) return std::move(made).take_error();
  RotatingLogFile file;
  file.dir_ = dir;
  file.path_ = dir / (std::string(file_stem) + ".log");
  file.max_bytes_ = max_bytes;
  file.max_files_ = max_files;
  file.fd_ = ::open(file.path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (file.fd_ < 0) return common::fail(common::os_error_text(errno));
  struct stat st {};
  if (::fstat(file.fd_, &st) != 0) return common::fail(common::os_error_text(errno));
  file.size_ = static_cast<uint64_t>(st.st_size);
  return file;
}

RotatingLogFile::RotatingLogFile(RotatingLogFile&& other) noexcept { *this = std::move(other); }

RotatingLogFile& RotatingLogFile::operator=(RotatingLogFile&& other) noexcept {
  if (this != &other) {
    close_handle();
    fd_ = std::exchange(other.fd_, -1);
    dir_ = std::move(other.dir_);
    path_ = std::move(other.path_);
    size_ = other.size_;
    max_bytes_ = other.max_bytes_;
    max_files_ = other.max_files_;
  }
  return *this;
}

RotatingLogFile::~RotatingLogFile() { close_handle(); }

void RotatingLogFile::close_handle() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::filesystem::path rotated_file_path(const RotatingLogFile& file, uint64_t n) {
  auto name = file.path_.filename().string();
  if (name.empty()) name = "core.log";
  return file.dir_ / fmt::format("{}.{}", name, n);
}

common::Result<void> RotatingLogFile::reopen() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return common::fail(common::os_error_text(errno));
  return {};
}

common::Result<void> RotatingLogFile::rotate() {
  close_handle();
  std::error_code ec;  // failures of the shuffle are ignored
  if (max_files_ > 0) {
    std::filesystem::remove(rotated_file_path(*this, max_files_), ec);
    for (uint64_t n = max_files_; n >= 2; --n) {
      auto from = rotated_file_path(*this, n - 1);
      if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, rotated_file_path(*this, n), ec);
    }
    if (std::filesystem::exists(path_, ec)) std::filesystem::rename(path_, rotated_file_path(*this, 1), ec);
  } else {
    std::filesystem::remove(path_, ec);
  }
  // The old file is archived now, opened or not: should the new one fail to open (out of
  // descriptors), the next lines try to open it again instead of rotating again, which would push
  // an archive out each time.
  size_ = 0;
  return reopen();
}

common::Result<void> RotatingLogFile::write_line(std::string_view line) {
  uint64_t needed = line.size() + 1;
  if (max_bytes_ > 0 && size_ > 0 && size_ + needed > max_bytes_) {
    if (auto r = rotate(); !r) return r;
  } else if (fd_ < 0) {
    if (auto r = reopen(); !r) return r;
  }
  std::string buffer;
  buffer.reserve(needed);
  buffer.append(line);
  buffer.push_back('\n');
  if (auto written = common::write_all(fd_, buffer); !written) return written;
  size_ = size_ > UINT64_MAX - needed ? UINT64_MAX : size_ + needed;
  return {};
}

// ---- CoreLogger -------------------------------------------------------------------------------

CoreLogger::CoreLogger(LogFilter filter, std::string app_name, std::string version, std::optional<RotatingLogFile> file,
                       std::optional<EchoTarget> echo, PluginOutputLimits plugin_output)
    : filter_(std::move(filter)),
      app_name_(std::move(app_name)),
      version_(std::move(version)),
      plugin_output_(std::move(plugin_output)),
      file_(std::move(file)) {
  if (!echo) return;
  auto note = [this](uint64_t dropped) {
    std::vector<Field> fields{Field("dropped", dropped)};
    Record record{Level::Warn,
                  "core_lib::logger",
                  "[logger] Standard error was not read: lines were left out of it (core.log has them)",
                  "core_lib::logger",
                  {},
                  0,
                  fields};
    return format(record) + "\n";
  };
  echo_ = std::make_unique<LineEcho>(echo->fd, std::move(note), echo->max_queued_bytes);
}

bool CoreLogger::enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

std::string CoreLogger::format(const Record& record) const {
  std::string out;
  out.reserve(256);
  out += "{\"app\":";
  append_string(out, app_name_);
  if (!record.file.empty()) {
    out += ",\"file\":";
    append_string(out, record.file);
  }
  if (!record.fields.empty()) {
    std::map<std::string_view, const FieldValue*> sorted;
    for (const auto& f : record.fields) sorted.insert_or_assign(f.key, &f.value);
    out += ",\"kv\":{";
    bool first = true;
    for (const auto& [key, value] : sorted) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, key);
      out.push_back(':');
      append_field_value(out, *value);
    }
    out.push_back('}');
  }
  out += ",\"level\":\"";
  out += level_name(record.level);
  out += '"';
  if (record.line != 0) out += fmt::format(",\"line\":{}", record.line);
  out += ",\"message\":";
  append_message(out, record.message);
  if (!record.module_path.empty()) {
    out += ",\"module\":";
    append_string(out, record.module_path);
  }
  out += fmt::format(",\"pid\":{}", ::getpid());
  out += ",\"target\":";
  append_string(out, record.target);
  out += ",\"thread\":";
  append_string(out, common::thread_name());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  out += fmt::format(",\"ts_unix_ms\":{}", ms < 0 ? 0 : ms);
  out += ",\"version\":";
  append_string(out, version_);
  out.push_back('}');
  return out;
}

void CoreLogger::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  if (record.plugin.empty()) {
    write(format(record));
  } else if (auto line = bounded_line(record)) {
    write(std::move(*line));
  }
}

std::optional<std::string> CoreLogger::bounded_line(const Record& record) {
  const std::string message = plugin_output_.cut(record.message);
  std::vector<Field> fields;
  fields.reserve(record.fields.size());
  for (const auto& field : record.fields) {
    if (const auto* text = std::get_if<std::string>(&field.value)) {
      fields.emplace_back(field.key, plugin_output_.cut(*text));
    } else {
      fields.push_back(field);
    }
  }
  Record cut = record;
  cut.message = message;
  cut.fields = fields;
  std::string line = format(cut);
  auto dropped = plugin_output_.admit(record.plugin, line.size() + 1);
  if (!dropped) return std::nullopt;
  if (*dropped > 0) {
    std::string note = dropped_note(record.plugin, *dropped);
    plugin_output_.charge(record.plugin, note.size() + 1);
    write(std::move(note));
  }
  return line;
}

std::string CoreLogger::dropped_note(std::string_view plugin, uint64_t dropped) const {
  std::vector<Field> fields{Field("plugin", plugin), Field("dropped", dropped)};
  Record record{Level::Warn,
                "core_lib::logger",
                "[logger] A plugin wrote more than its share of the log: lines were left out",
                "core_lib::logger",
                {},
                0,
                fields};
  return format(record);
}

void CoreLogger::write(std::string line) {
  if (echo_) echo_->write(line + "\n");
  std::lock_guard guard(file_mutex_);
  if (!file_) return;
  if (auto r = file_->write_line(line); !r) {
    auto text = fmt::format("[{}][logger] failed to write log file: {}\n", app_name_, r.error());
    if (echo_) {
      echo_->write(std::move(text));
    } else {
      write_stderr(text);
    }
  }
}

void CoreLogger::flush() {
  for (const auto& [plugin, dropped] : plugin_output_.take_unreported()) write(dropped_note(plugin, dropped));
  if (echo_) (void)echo_->drain(kEchoFlushLimit);
  std::lock_guard guard(file_mutex_);
}

void write_stderr(std::string_view text) {
  if (LineEcho* echo = installed_echo().load(std::memory_order_acquire)) {
    echo->write(std::string(text));
    (void)echo->drain(kEchoFlushLimit);
    return;
  }
  std::lock_guard guard(stderr_mutex());
  write_all(STDERR_FILENO, text);
}

common::Result<void> init(const LoggerConfig& config) {
  std::string filter_text = config.default_filter;
  if (const char* env = std::getenv(kFilterVariable)) {
    std::string_view value(env);
    if (common::valid_utf8(value)) filter_text = value;
  }
  auto parsed = parse_filter(filter_text);
  if (!parsed) parsed = parse_filter(config.default_filter);
  LogFilter filter = parsed ? *parsed : LogFilter{};

  std::optional<RotatingLogFile> file;
  if (config.log_dir) {
    auto opened = RotatingLogFile::open(*config.log_dir, config.file_stem, config.max_file_bytes, config.max_files);
    if (opened) {
      file.emplace(std::move(*opened));
    } else {
      write_stderr(fmt::format("[{}][logger] failed to open log file: {}\n", config.app_name, opened.error()));
    }
  }
  {
    std::lock_guard guard(g_log_dir_mutex);
    g_log_dir = file ? config.log_dir : std::nullopt;
  }
  auto max = filter.max_level();
  auto echo = config.echo_to_stderr ? std::optional<EchoTarget>(EchoTarget{}) : std::nullopt;
  auto logger = std::make_unique<CoreLogger>(std::move(filter), config.app_name, normalize_version(config.version),
                                             std::move(file), echo, config.plugin_output);
  LineEcho* installed_line_echo = logger->echo();
  if (auto installed = set_logger(std::move(logger)); !installed) return installed;
  // The installed logger is never destroyed, so neither is its echo.
  installed_echo().store(installed_line_echo, std::memory_order_release);
  set_max_level(max);
  return {};
}

std::optional<std::filesystem::path> log_dir() {
  std::lock_guard guard(g_log_dir_mutex);
  return g_log_dir;
}

}  // namespace logger
