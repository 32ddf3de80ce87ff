#include "lib/panic.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/shell_log.h"
#include "logger/log.h"

namespace tevra {
namespace {

constexpr std::string_view kTarget = "tevra::panic";
std::atomic<bool> g_hook_installed{false};
std::atomic<bool> g_panicking{false};

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void report_and_exit(std::string_view payload, std::string_view file, uint32_t line, uint32_t column) {
  if (g_hook_installed.load()) {
    logger::error(kTarget, "panic", {{"panic", payload}, {"file", file}, {"line", line}, {"column", column}});
    logger::flush();
  } else {
    write_stderr(fmt::format("panicked at {}:{}:{}:\n{}\n", file, line, column, payload));
  }
  std::_Exit(1);
}

// ---- the fatal-signal record, built without allocation or locks ------------------------------

// The pieces of the record that do not change, prepared when the hook is installed.
char g_prefix[512];  // {"app":...,"kv":{"column":0,"file":"<signal>","line":0,"panic":"
size_t g_prefix_len = 0;
char g_middle[512];  // ..."},"level":"ERROR","message":"panic","pid":N,"target":"...","ts":"
size_t g_middle_len = 0;
char g_native_path[4096];  // where the native log file lives, for a file not yet opened
char g_suffix[256];        // ","version":"..."}\n
size_t g_suffix_len = 0;

struct Buffer {
  char data[2048];
  size_t len = 0;
  void put(const char* text, size_t n) {
    for (size_t i = 0; i < n && len < sizeof data; ++i) data[len++] = text[i];
  }
  void put(const char* text) { put(text, strlen(text)); }
  void digits(uint64_t value, int width) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < width) tmp[n++] = '0';
    while (n > 0) put(&tmp[--n], 1);
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

void put_ts(Buffer& out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  int64_t secs = now.tv_sec;
  int64_t days = secs / 86400;
  int64_t rest = secs % 86400;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  out.digits(static_cast<uint64_t>(y), 4);
  out.put("-");
  out.digits(m, 2);
  out.put("-");
  out.digits(d, 2);
  out.put(" ");
  out.digits(static_cast<uint64_t>(rest / 3600), 1);
  out.put(":");
  out.digits(static_cast<uint64_t>(rest / 60 % 60), 2);
  out.put(":");
  out.digits(static_cast<uint64_t>(rest % 60), 2);
  out.put(".");
  char frac[10];
  uint64_t ns = static_cast<uint64_t>(now.tv_nsec);
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + ns % 10);
    ns /= 10;
  }
  int n = 9;
  while (n > 1 && frac[n - 1] == '0') --n;
  out.put(frac, static_cast<size_t>(n));
  out.put(" +00:00:00");
}

void on_fatal_signal(int signal_number) {
  if (!g_panicking.exchange(true)) {
    Buffer out;
    out.put(g_prefix, g_prefix_len);
    out.put("fatal signal ");
    const char* name = sigabbrev_np(signal_number);
    out.put("SIG");
    out.put(name != nullptr ? name : "?");
    out.put(g_middle, g_middle_len);
    put_ts(out);
    out.put(g_suffix, g_suffix_len);
    int fd = -1;
    if (auto* shell_logger = log::installed()) fd = shell_logger->native_fd();
    if (fd < 0 && g_native_path[0] != '\0') {
      fd = ::open(g_native_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    const char* p = out.data;
    size_t left = out.len;
    while (left > 0) {
      ssize_t n = ::write(fd >= 0 ? fd : STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::_exit(1);
}

// The record is serialised once with markers where the signal's name and the time go, and cut
// at the markers; the handler only copies the pieces around its own text.
void prepare_signal_record() {
  std::string app = "TEVRA";
  std::string version;
  if (auto* shell_logger = log::installed()) {
    app = shell_logger->app();
    version = shell_logger->version();
    auto path = shell_logger->native_path().string();
    if (path.size() < sizeof g_native_path) memcpy(g_native_path, path.c_str(), path.size() + 1);
  }
  nlohmann::json record = {
      {"app", app},        {"kv", {{"column", 0}, {"file", "<signal>"}, {"line", 0}, {"panic", "@@PANIC@@"}}},
      {"level", "ERROR"},  {"message", "panic"},
      {"pid", ::getpid()}, {"target", kTarget},
      {"ts", "@@TS@@"},    {"version", version},
  };
  std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto panic_at = text.find("@@PANIC@@");
  auto ts_at = text.find("@@TS@@");
  auto copy = [](char* dest, size_t cap, std::string_view piece) {
    size_t n = piece.size() < cap ? piece.size() : cap;
    memcpy(dest, piece.data(), n);
    return n;
  };
  std::string_view all = text;
  g_prefix_len = copy(g_prefix, sizeof g_prefix, all.substr(0, panic_at));
  g_middle_len = copy(g_middle, sizeof g_middle, all.substr(panic_at + 9, ts_at - panic_at - 9));
  g_suffix_len = copy(g_suffix, sizeof g_suffix, all.substr(ts_at + 6));
}

void on_terminate() {
  if (g_panicking.exchange(true)) std::_Exit(1);
  std::string payload(exception_payload(std::current_exception()));
  report_and_exit(payload, "<unknown>", 0, 0);
}

}  // namespace

std::string_view exception_payload(std::exception_ptr error) {
  static thread_local std::string text;
  if (!error) return "unknown panic payload";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
    return text;
  } catch (...) {
  }
  return "unknown panic payload";
}

void panic(std::string_view message, const std::source_location& where) {
  if (g_panicking.exchange(true)) std::_Exit(1);
  report_and_exit(message, where.file_name(), where.line(), where.column());
}

void install_panic_hook() {
  prepare_signal_record();
  std::set_terminate(on_terminate);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(s, &action, nullptr);
  g_hook_installed.store(true);
}

}  // namespace tevra
