#pragma once
// The real core executable as a child process with its standard output and error captured.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/hang_guard.h"
#include "support/threads.h"

namespace blackbox {

class CoreProcess {
 public:
  explicit CoreProcess(const std::vector<std::string>& args);
  // Runs `launcher` (searched on PATH) with the core executable and `args` after its own words.
  CoreProcess(const std::vector<std::string>& args, const std::vector<std::string>& launcher);
  // Another build of Core (such as one with a test brand compiled in).
  CoreProcess(const std::vector<std::string>& args, const std::vector<std::string>& launcher,
              const std::string& executable);
  ~CoreProcess();  // kills the process if it still runs
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;

  // The next line on standard output (without its line feed); nothing at its end or time-out.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout = test_support::kHangGuard);
  // The exit code once the process ended; nothing when it still runs after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = test_support::kHangGuard);
  void signal(int signal_number);
  pid_t pid() const { return pid_; }
  // Closes the test's end of the standard error pipe: Core's next write there finds no reader.
  void close_stderr_reader();

  // Everything written to standard output / error so far (after wait_exit: all of it).
  const std::string& stdout_text();
  const std::string& stderr_text();

 private:
  void drain(bool block_until_eof);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  size_t out_read_ = 0;
  std::optional<int> exit_code_;
};

// "CORE_PORT=<port>" -> port.
std::optional<uint16_t> parse_port_line(const std::string& line);

// The JSON records of a core.log, in order.
std::vector<nlohmann::json> read_log(const std::string& path);
// Whether some record of the core.log at `path` mentions `text` within `timeout` (0: looks once).
bool log_mentions(const std::string& path, const std::string& text,
                  std::chrono::milliseconds timeout = test_support::kHangGuard);
// Index of the first record with this message at or after `from`; nothing when absent.
std::optional<size_t> find_message(const std::vector<nlohmann::json>& log, const std::string& message, size_t from = 0);

using test_support::thread_names;
using test_support::threads_become;
using test_support::threads_named;
// How many descriptors the process has open.
size_t open_descriptors(pid_t pid);
// The process's resident memory in bytes (VmRSS); 0 when it cannot be read.
size_t resident_bytes(pid_t pid);
// Whether the process has a handler of its own for `signal_number`.
bool catches_signal(pid_t pid, int signal_number);
// The processor time the process used over `window`, in cores (1: one core busy all the while).
double cores_busy(pid_t pid, std::chrono::milliseconds window);

}  // namespace blackbox
