#pragma once
// Attaching to a running Core or starting one and reading its "CORE_PORT=" line; the Core child
// this shell owns and its forced stop.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "lib/core_control.h"

namespace tevra::core {

// A Core process this shell started. Dropping it releases the handle and leaves Core running.
class CoreChild {
 public:
  explicit CoreChild(pid_t pid) : pid_(pid) {}
  CoreChild(CoreChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  CoreChild& operator=(CoreChild&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

struct CoreStart {
  std::string ws_url;              // "ws://127.0.0.1:<port>"
  std::optional<CoreChild> child;  // only when this shell started Core
};

// The Core this shell owns, shared by start-up, the close handling and the front-end switch.
class CoreProcess {
 public:
  void set_child(std::optional<CoreChild> child);
  std::optional<CoreChild> take_child();
  // When the held child has ended: reaps it (no zombie is left), empties the record and gives how
  // it ended ("exit code N" or "signal N"). Nothing while it runs or when none is held. Under the
  // record's lock, so a child taken meanwhile is never waited for here.
  std::optional<std::string> reap_if_exited();
  // The held child's process id, if any.
  std::optional<pid_t> child_pid();

 private:
  std::mutex mutex_;
  std::optional<CoreChild> child_;
};

inline constexpr std::string_view kPortPrefix = "CORE_PORT=";

// Reads Core's standard output until the first "CORE_PORT=" line (trimmed); earlier lines are
// skipped. Gives the address, or the error text of a bad port, a read error or the end of output.
common::Result<std::string> read_core_handshake(int fd);

// Core's executable in `dir`: `core_binary_name` less a trailing ".exe" (any case) exactly, else
// the one entry whose name matches it ignoring ASCII case. Nothing when neither exists.
std::optional<std::filesystem::path> find_core_binary(const std::filesystem::path& dir,
                                                      std::string_view core_binary_name);
// What "core not found at" names: the exact path that was looked for.
std::filesystem::path expected_core_path(const std::filesystem::path& dir, std::string_view core_binary_name);

// Core's WebSocket address on the loopback: "ws://127.0.0.1:<port>".
std::string core_address(uint16_t port);

// How long a ping waits for Core before taking it as absent.
inline constexpr std::chrono::milliseconds kPingTimeout{500};

// The address of the Core that answers a ping on the control socket with {"ok":true} and its
// port; nothing when none does. Silent: an absent Core is an ordinary answer.
std::optional<std::string> running_core_address(std::chrono::milliseconds timeout, uint16_t port = kControlPort);

struct LaunchSettings {
  std::filesystem::path config_dir;
  std::filesystem::path core_log_dir;
  std::chrono::milliseconds handshake_timeout{8000};
  std::chrono::milliseconds ping_timeout = kPingTimeout;
  uint16_t control_port = kControlPort;
  // Tevra's own executable; empty: the running one.
  std::filesystem::path exe_path{};
  std::string brand_id;
  std::string brand_name;
  std::string core_binary_name;
};

// The argument vector Core is started with (after its path).
std::vector<std::string> core_arguments(const LaunchSettings& settings, const std::filesystem::path& exe_path);

common::Result<CoreStart> spawn_core_or_attach(const LaunchSettings& settings);

// SIGKILL, then waits for it; errors of both ignored.
void terminate_core_child(CoreChild& child);

}  // namespace tevra::core
