#pragma once
// Programs that tests start and talk to: a private session bus, and children driven through
// their standard input and output.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/facility.h"
#include "support/hang_guard.h"

namespace test_support {

// Where `program` is found on PATH; nothing when it is not installed.
std::optional<std::filesystem::path> find_program(const std::string& program);
inline bool program_installed(const std::string& program) { return find_program(program).has_value(); }

// The end of what a child wrote to the file `fd` (its standard error), on one line, to say why it
// did not start.
std::string last_words(int fd);

// A child with pipes on its standard input and output; killed and collected at destruction.
class PipedChild {
 public:
  // `env` entries are added to (or replace those of) the test's environment.
  PipedChild(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});
  ~PipedChild();
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool write_line(const std::string& line);
  // The next line of output (without its end); nothing at the end of the output or after
  // `timeout_ms` without one.
  std::optional<std::string> read_line(
      int timeout_ms = static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
  // Sends a line and waits for the child's "ok".
  bool command(const std::string& line);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// A private D-Bus session daemon on a unix:path address in a temporary folder, or on the socket
// path given (so a test can start a daemon again where clients look for it); dbus-daemon is
// looked up on PATH and tried a few times.
class SessionBus {
 public:
  explicit SessionBus(std::string socket_path = {});
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  bool available() const { return !address_.empty(); }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }
  // Why no daemon runs: dbus-daemon missing, or its reason for not starting; nothing when it runs.
  const std::optional<NotStarted>& not_started() const { return not_started_; }
  // Kills the daemon (SIGKILL) under its clients, as a crash would.
  void stop() { daemon_.reset(); }
  // Stops the daemon with SIGSTOP: connecting still works (the kernel queues the connections),
  // but nothing is answered, not even the hand-shake.
  void freeze();
  // The connections the daemon has taken, and those it has not yet taken, on its socket (read
  // with ss, in this network namespace); nothing when they cannot be read.
  std::optional<size_t> connections() const;
  std::optional<size_t> queued_connections() const;

 private:
  std::string socket_path_;
  std::string dir_;
  std::optional<PipedChild> daemon_;
  std::string address_;
  std::string error_;
  std::optional<NotStarted> not_started_;
};

// An avahi-daemon of its own, on `bus_address` as its system bus, in private network and mount
// namespaces: mDNS on the loopback interface only, its runtime folder on a private /run. Needs
// root (the daemon hands that folder to its own user).
class AvahiDaemon {
 public:
  explicit AvahiDaemon(const std::string& bus_address);
  ~AvahiDaemon();
  AvahiDaemon(const AvahiDaemon&) = delete;
  AvahiDaemon& operator=(const AvahiDaemon&) = delete;

  bool available() const { return error_.empty(); }
  // What was missing when it is not available.
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::optional<PipedChild> daemon_;
  std::string error_;
};

}  // namespace test_support
