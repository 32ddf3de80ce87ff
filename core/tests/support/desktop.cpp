#include "support/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

extern char** environ;

namespace test_support {

ReportingChild::ReportingChild(ReportingChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ReportingChild::~ReportingChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

std::optional<std::pair<ReportingChild, std::string>> ReportingChild::start(std::vector<std::string> args) {
  if (::access(args.at(0).c_str(), X_OK) != 0) return std::nullopt;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  const int child_fd = 3;
  for (auto& arg : args) {
    if (auto at = arg.find("{fd}"); at != std::string::npos) arg.replace(at, 4, std::to_string(child_fd));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report[1], child_fd);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ReportingChild child;
  const int spawned = posix_spawn(&child.pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(report[1]);
  if (spawned != 0) {
    child.pid_ = -1;
    ::close(report[0]);
    return std::nullopt;
  }
  std::string line;
  for (;;) {
    pollfd fd{report[0], POLLIN, 0};
    if (::poll(&fd, 1, 10000) <= 0) break;
    char c;
    if (::read(report[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  ::close(report[0]);
  if (line.empty()) return std::nullopt;
  return std::make_pair(std::move(child), std::move(line));
}

std::optional<Desktop> Desktop::start(const std::filesystem::path& dir, bool with_bus) {
  Desktop desktop;
  auto xvfb = ReportingChild::start({"/usr/bin/Xvfb", "-displayfd", "{fd}", "-nolisten", "tcp", "-screen", "0",
                                     "640x480x24", "-ardelay", "150", "-arinterval", "30"});
  if (!xvfb) return std::nullopt;
  desktop.xvfb_ = std::move(xvfb->first);
  desktop.display_ = ":" + xvfb->second;
  if (with_bus) {
    const std::string address = "unix:path=" + (dir / "session-bus").string();
    auto bus = ReportingChild::start(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + address, "--print-address={fd}"});
    if (!bus) return std::nullopt;
    desktop.bus_.emplace(std::move(bus->first));
    desktop.bus_address_ = bus->second;
  }
  return desktop;
}

void Desktop::export_environment() const {
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  if (!bus_address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  // No accessibility bus and no settings daemon: the toolkit would start them through the bus,
  // and they outlive the test with a socket in the home folder that the next test then meets.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
}

}  // namespace test_support
