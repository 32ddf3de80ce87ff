#pragma once
// Crash reports: failures of Core sent as "app_exception_event". A crash that ends the process
// (an exception escaping a thread, or a fatal signal) is written by the crash hook to
// telemetry_crash.json and sent by the next telemetry session; failures that Core survives are
// reported at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace telemetry::crash {

inline constexpr std::string_view kFileName = "telemetry_crash.json";
inline constexpr size_t kMessageLimit = 1024;
inline constexpr size_t kStackTraceLimit = 8192;

struct PendingCrashReport {
  std::string kind;       // "panic" or "runtime_error"
  std::string component;  // "core", "core-runtime", "extension.<id>"
  std::string message;
  std::optional<std::string> error_code;
  std::optional<std::string> location;
  std::optional<std::string> stack_trace;
  std::optional<std::string> thread_name;
  uint64_t captured_at_unix_ms = 0;

  bool operator==(const PendingCrashReport&) const = default;
};

// The first `limit` characters (Unicode scalar values, not bytes) followed by "...(truncated)"
// when the text is longer; ill-formed UTF-8 becomes U+FFFD first.
std::string truncate_report_text(std::string_view text, size_t limit);

// Two-space indent, keys in the record's order, absent fields left out, no final line break.
std::string serialize_crash_report(const PendingCrashReport& report);
// `kind`, `component`, `message` and `capturedAtUnixMs` required; the others may be null.
std::optional<PendingCrashReport> parse_crash_report(std::string_view text);

// Reads and deletes the pending report. An unreadable file stays; one that does not parse is
// deleted and gives nothing.
std::optional<PendingCrashReport> take_pending_crash_report(const std::filesystem::path& config_dir);

// The properties of "app_exception_event".
nlohmann::json crash_report_properties(const PendingCrashReport& report);

PendingCrashReport crash_report_from_runtime_error(std::string_view component, std::string_view message,
                                                   std::optional<std::string> error_code);
// With a stack trace of the reporting thread, taken now.
PendingCrashReport crash_report_from_panic(std::string_view component, std::string_view message);

// The return addresses of the calling thread's stack, one "0x..." a line.
std::string capture_stack_trace();

// Installs the crash hook for the process (only the first call does anything): a terminate
// handler for exceptions that escape a thread, and handlers of SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT on an alternate stack. The hook writes only while reporting is on
// (set_reporting_enabled), and only the first crash of the process is written. The previous
// terminate handler or signal action runs afterwards; without one the signal's default action ends
// the process.
void init_crash_reporting(const std::filesystem::path& config_dir);

// Whether the hook writes reports; follows the telemetry switch of the running session.
void set_reporting_enabled(bool enabled);

}  // namespace telemetry::crash
