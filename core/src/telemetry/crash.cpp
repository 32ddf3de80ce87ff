#include "telemetry/crash.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "common/thread_name.h"

namespace telemetry::crash {
namespace {

constexpr std::string_view kTruncatedSuffix = "...(truncated)";
constexpr int kMaxFrames = 64;

common::Status decode_report(const common::json::Value& v, PendingCrashReport& out) {
  return common::json::RecordReader("PendingCrashReport")
      .required("kind", out.kind)
      .required("component", out.component)
      .required("message", out.message)
      .optional("errorCode", out.error_code)
      .optional("location", out.location)
      .optional("stackTrace", out.stack_trace)
      .optional("threadName", out.thread_name)
      .required("capturedAtUnixMs", out.captured_at_unix_ms)
      .read(v);
}

uint64_t unix_ms_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::optional<std::string> current_thread_name() {
  const char* name = common::given_thread_name();
  if (name[0] == '\0') return std::nullopt;
  return common::utf8_lossy(name);
}

// ---- the hook: everything below runs in a signal handler or a terminate handler, so it only
// uses async-signal-safe calls on storage prepared when the hook was installed ----------------

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kPathCapacity = 4096;
constexpr size_t kReportCapacity = 32 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;

struct HookState {
  char report_path[kPathCapacity];
  char temporary_path[kPathCapacity];
  std::atomic<bool> enabled{false};
  std::atomic<bool> crashed{false};
  std::terminate_handler previous_terminate = nullptr;
  struct sigaction previous[kSignalCount];
  char report[kReportCapacity];
  size_t length = 0;
  char alt_stack[kAltStackSize];
};

// Constant-initialised; the crash hook is one per process by nature.
HookState g_hook;
std::once_flag g_install_once;

void put(std::string_view text) {
  const size_t room = kReportCapacity - g_hook.length;
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(g_hook.report + g_hook.length, text.data(), n);
  g_hook.length += n;
}

void put_char(char c) { put(std::string_view(&c, 1)); }

void put_u64(uint64_t value) {
  char digits[24];
  size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put_char(digits[--n]);
}

// Length of the well-formed UTF-8 sequence at `pos`, or 0 when it is ill-formed (the same rule as
// common::utf8_lossy: one replacement character per bad byte).
size_t well_formed_length(const char* s, size_t size, size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return 1;
  size_t len = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || pos + len > size) return 0;
  uint32_t cp = len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[pos + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// A JSON string of the text: at most `limit` characters, bad bytes as U+FFFD, escaped as the
// settings writer escapes.
void put_json_text(const char* s, size_t size, size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  put_char('"');
  size_t characters = 0;
  size_t pos = 0;
  while (pos < size) {
    if (characters == limit) {
      put(kTruncatedSuffix);
      break;
    }
    const size_t len = well_formed_length(s, size, pos);
    if (len == 0) {
      put("\xEF\xBF\xBD");
      pos += 1;
    } else if (len > 1) {
      put(std::string_view(s + pos, len));
      pos += len;
    } else {
      const char c = s[pos++];
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\f': put("\\f"); break;
        case '\n': put("\\n"); break;
        case '\r': put("\\r"); break;
        case '\t': put("\\t"); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            put("\\u00");
            put_char(kHex[(c >> 4) & 0xF]);
            put_char(kHex[c & 0xF]);
          } else {
            put_char(c);
          }
      }
    }
    ++characters;
  }
  put_char('"');
}

void put_hex(uintptr_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[2 * sizeof(uintptr_t)];
  size_t n = 0;
  do {
    digits[n++] = kHex[value & 0xF];
    value >>= 4;
  } while (value != 0);
  put("0x");
  while (n > 0) put_char(digits[--n]);
}

void write_all_or_drop() {
  const int fd = ::open(g_hook.temporary_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  size_t done = 0;
  bool ok = true;
  while (done < g_hook.length) {
    const ssize_t n = ::write(fd, g_hook.report + done, g_hook.length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(g_hook.temporary_path);
    return;
  }
  ::rename(g_hook.temporary_path, g_hook.report_path);
}

// Writes the first crash of the process while reporting is on. The stack trace in the report is
// the hook's own: the frames of the handler, then those of the crashing code.
void write_crash_report(const char* message, size_t message_length) {
  if (!g_hook.enabled.load()) return;
  if (g_hook.crashed.exchange(true)) return;
  const int saved_errno = errno;
  g_hook.length = 0;
  put("{\n  \"kind\": \"panic\",\n  \"component\": \"core\",\n  \"message\": ");
  put_json_text(message, message_length, kMessageLimit);
  // The return addresses as text first, so the stack trace is escaped and cut like any text.
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  char trace[kMaxFrames * 20];
  size_t trace_length = 0;
  {
    // Reuses the report writer on a scratch area: format each address, then copy.
    const size_t mark = g_hook.length;
    for (int i = 0; i < count; ++i) {
      if (i > 0) put_char('\n');
      put_hex(reinterpret_cast<uintptr_t>(frames[i]));
    }
    trace_length = g_hook.length - mark;
    if (trace_length > sizeof trace) trace_length = sizeof trace;
    std::memcpy(trace, g_hook.report + mark, trace_length);
    g_hook.length = mark;
  }
  put(",\n  \"stackTrace\": ");
  put_json_text(trace, trace_length, kStackTraceLimit);
  const char* thread = common::given_thread_name();
  if (thread[0] != '\0') {
    put(",\n  \"threadName\": ");
    put_json_text(thread, std::strlen(thread), kReportCapacity);
  }
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t ms =
      now.tv_sec < 0 ? 0 : static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  put(",\n  \"capturedAtUnixMs\": ");
  put_u64(ms);
  put("\n}");
  write_all_or_drop();
  errno = saved_errno;
}

const char* signal_message(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: return "fatal signal SIGSEGV";
    case SIGBUS: return "fatal signal SIGBUS";
    case SIGFPE: return "fatal signal SIGFPE";
    case SIGILL: return "fatal signal SIGILL";
    case SIGABRT: return "fatal signal SIGABRT";
    default: return "fatal signal";
  }
}

void restore_default_and_reraise(int signal_number) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal_number, &fallback, nullptr);
  // Blocked while this handler runs: delivered with the default action once it returns (a fault
  // also recurs when the instruction runs again).
  ::raise(signal_number);
}

void on_fatal_signal(int signal_number, siginfo_t* info, void* context) {
  const char* message = signal_message(signal_number);
  write_crash_report(message, std::strlen(message));
  size_t index = 0;
  while (index < kSignalCount && kSignals[index] != signal_number) ++index;
  if (index < kSignalCount) {
    const struct sigaction& previous = g_hook.previous[index];
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
      previous.sa_sigaction(signal_number, info, context);
    } else if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler != SIG_DFL &&
               previous.sa_handler != SIG_IGN) {
      previous.sa_handler(signal_number);
    }
  }
  // Whatever ran before, the process must not come back here for the same fault.
  restore_default_and_reraise(signal_number);
}

void on_terminate() {
  std::string_view message = "Unknown panic";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  write_crash_report(message.data(), message.size());
  if (g_hook.previous_terminate != nullptr) g_hook.previous_terminate();
  std::abort();
}

bool copy_path(char* out, const std::filesystem::path& path) {
  const auto& text = path.native();
  if (text.size() + 1 > kPathCapacity) return false;
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

void install_crash_hook(const std::filesystem::path& config_dir) {
  const auto report = config_dir / kFileName;
  if (!copy_path(g_hook.report_path, report) || !copy_path(g_hook.temporary_path, common::temporary_path(report))) {
    return;
  }
  // The first backtrace loads the unwinder; doing it now keeps that out of the handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  stack_t alt{};
  alt.ss_sp = g_hook.alt_stack;
  alt.ss_size = kAltStackSize;
  ::sigaltstack(&alt, nullptr);
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignals[i], &action, &g_hook.previous[i]);
  }
  g_hook.previous_terminate = std::set_terminate(on_terminate);
}

}  // namespace

std::string truncate_report_text(std::string_view text, size_t limit) {
  std::string clean = common::utf8_lossy(text);
  size_t characters = 0;
  size_t pos = 0;
  while (pos < clean.size()) {
    if (characters == limit) {
      clean.resize(pos);
      clean += kTruncatedSuffix;
      return clean;
    }
    pos += common::decode_utf8_at(clean, pos).length;
    ++characters;
  }
  return clean;
}

std::string serialize_crash_report(const PendingCrashReport& report) {
  auto text = [](const std::string& value) { return common::utf8_lossy(value); };
  nlohmann::ordered_json out;
  out["kind"] = text(report.kind);
  out["component"] = text(report.component);
  out["message"] = text(report.message);
  if (report.error_code) out["errorCode"] = text(*report.error_code);
  if (report.location) out["location"] = text(*report.location);
  if (report.stack_trace) out["stackTrace"] = text(*report.stack_trace);
  if (report.thread_name) out["threadName"] = text(*report.thread_name);
  out["capturedAtUnixMs"] = report.captured_at_unix_ms;
  return common::json::dump_pretty(out);
}

std::optional<PendingCrashReport> parse_crash_report(std::string_view text) {
  auto value = common::json::parse(text);
  if (!value || value->kind != common::json::Value::Kind::Object) return std::nullopt;
  PendingCrashReport report;
  if (!decode_report(*value, report)) return std::nullopt;
  return report;
}

std::optional<PendingCrashReport> take_pending_crash_report(const std::filesystem::path& config_dir) {
  const auto path = config_dir / kFileName;
  auto text = common::read_text_file(path);
  if (!text) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return parse_crash_report(*text);
}

nlohmann::json crash_report_properties(const PendingCrashReport& report) {
  auto optional = [](const std::optional<std::string>& value) -> nlohmann::json {
    if (!value) return nullptr;
    return common::utf8_lossy(*value);
  };
  return {{"exception_kind", common::utf8_lossy(report.kind)},
          {"component", common::utf8_lossy(report.component)},
          {"message", common::utf8_lossy(report.message)},
          {"error_code", optional(report.error_code)},
          {"location", optional(report.location)},
          {"stack_trace", optional(report.stack_trace)},
          {"thread_name", optional(report.thread_name)},
          {"captured_at_unix_ms", report.captured_at_unix_ms}};
}

PendingCrashReport crash_report_from_runtime_error(std::string_view component, std::string_view message,
                                                   std::optional<std::string> error_code) {
  PendingCrashReport report;
  report.kind = "runtime_error";
  report.component = common::utf8_lossy(component);
  report.message = truncate_report_text(message, kMessageLimit);
  report.error_code = std::move(error_code);
  report.thread_name = current_thread_name();
  report.captured_at_unix_ms = unix_ms_now();
  return report;
}

PendingCrashReport crash_report_from_panic(std::string_view component, std::string_view message) {
  PendingCrashReport report;
  report.kind = "panic";
  report.component = common::utf8_lossy(component);
  report.message = truncate_report_text(message, kMessageLimit);
  report.stack_trace = truncate_report_text(capture_stack_trace(), kStackTraceLimit);
  report.thread_name = current_thread_name();
  report.captured_at_unix_ms = unix_ms_now();
  return report;
}

std::string capture_stack_trace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0) out.push_back('\n');
    out += fmt::format("{:#x}", reinterpret_cast<uintptr_t>(frames[i]));
  }
  return out;
}

void init_crash_reporting(const std::filesystem::path& config_dir) {
  std::call_once(g_install_once, [&] { install_crash_hook(config_dir); });
}

void set_reporting_enabled(bool enabled) { g_hook.enabled.store(enabled); }

}  // namespace telemetry::crash
