#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace test_support {

std::optional<std::filesystem::path> find_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::string last_words(int fd) {
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  // Its lines joined, the end kept: servers say why they stop last.
  std::string words;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!words.empty()) words += " / ";
    words += line;
  }
  constexpr size_t kKept = 400;
  if (words.size() > kKept) words = "..." + words.substr(words.size() - kKept);
  return words.empty() ? "it said nothing" : words;
}

PipedChild::PipedChild(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) return;
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [key, value] : env) env_text.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(to_child[1]);
    ::close(from_child[0]);
    return;
  }
  in_ = to_child[1];
  out_ = from_child[0];
}

PipedChild::~PipedChild() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool PipedChild::write_line(const std::string& line) {
  std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> PipedChild::read_line(int timeout_ms) {
  for (;;) {
    size_t eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char chunk[512];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

bool PipedChild::command(const std::string& line) { return write_line(line) && read_line() == "ok"; }

SessionBus::SessionBus(std::string socket_path) {
  auto program = find_program("dbus-daemon");
  if (!program) {
    not_started_ = program_missing("dbus-daemon");
    error_ = not_started_->reason;
    return;
  }
  if (socket_path.empty()) {
    char pattern[] = "/tmp/session-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      not_started_ = did_not_start(std::string("no folder for the session bus: ") + std::strerror(errno));
      error_ = not_started_->reason;
      return;
    }
    dir_ = pattern;
    socket_path = dir_ + "/bus";
  }
  socket_path_ = socket_path;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    daemon_.emplace(program->string(),
                    std::vector<std::string>{"--session", "--nofork", "--nosyslog",
                                             "--address=unix:path=" + socket_path, "--print-address=1"});
    // The bound only keeps a daemon that never answers from holding the test up for good.
    auto line = daemon_->started() ? daemon_->read_line(20'000) : std::nullopt;
    if (line && !line->empty()) {
      address_ = *line;
      not_started_.reset();
      error_.clear();
      return;
    }
    daemon_.reset();
    // Its own words went to the test's standard error.
    not_started_ = did_not_start("dbus-daemon did not start: it printed no address (see its error above)");
    error_ = not_started_->reason;
  }
}

SessionBus::~SessionBus() {
  daemon_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void SessionBus::freeze() {
  if (daemon_ && daemon_->started()) ::kill(daemon_->pid(), SIGSTOP);
}

namespace {

// The unix stream sockets on `path` as ss lists them, each as {state, receive queue}.
std::optional<std::vector<std::pair<std::string, size_t>>> unix_sockets_on(const std::string& path) {
  std::FILE* ss = ::popen("ss -xanH 2>/dev/null", "r");
  if (ss == nullptr) return std::nullopt;
  std::vector<std::pair<std::string, size_t>> found;
  char line[4096];
  while (std::fgets(line, sizeof line, ss) != nullptr) {
    // Netid State Recv-Q Send-Q Local-Address Port Peer-Address Port
    std::istringstream fields(line);
    std::string netid, state, local;
    size_t receive_queue = 0, send_queue = 0;
    if (fields >> netid >> state >> receive_queue >> send_queue >> local && netid == "u_str" && local == path) {
      found.emplace_back(state, receive_queue);
    }
  }
  if (::pclose(ss) != 0) return std::nullopt;
  return found;
}

}  // namespace

std::optional<size_t> SessionBus::connections() const {
  auto sockets = unix_sockets_on(socket_path_);
  if (!sockets) return std::nullopt;
  return std::count_if(sockets->begin(), sockets->end(), [](const auto& s) { return s.first == "ESTAB"; });
}

std::optional<size_t> SessionBus::queued_connections() const {
  auto sockets = unix_sockets_on(socket_path_);
  if (!sockets) return std::nullopt;
  // A listening socket's receive queue is the connections waiting to be accepted.
  for (const auto& [state, queue] : *sockets) {
    if (state == "LISTEN") return queue;
  }
  return std::nullopt;
}

AvahiDaemon::AvahiDaemon(const std::string& bus_address) {
  for (const char* program : {"/usr/sbin/avahi-daemon", "/usr/bin/unshare", "/usr/sbin/ip"}) {
    if (::access(program, X_OK) != 0) {
      error_ = std::string(program) + " is not installed";
      return;
    }
  }
  if (::geteuid() != 0) {
    error_ = "avahi-daemon needs root to set up its runtime folder";
    return;
  }
  char pattern[] = "/tmp/avahi-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = std::strerror(errno);
    return;
  }
  dir_ = pattern;
  std::ofstream(dir_ + "/avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=lo\nenable-dbus=yes\n"
                                         "ratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n"
                                         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
  const std::string script =
      "/usr/sbin/ip link set lo up && /usr/sbin/ip link set lo multicast on && mount -t tmpfs none /run && "
      "mkdir -p /run/avahi-daemon || exit 3; exec /usr/sbin/avahi-daemon --no-drop-root --no-chroot --no-rlimits "
      "--no-proc-title -f " +
      dir_ + "/avahi.conf 2>&1";
  daemon_.emplace("/usr/bin/unshare", std::vector<std::string>{"-nm", "/bin/sh", "-c", script},
                  std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address}});
  std::string said;
  while (daemon_->started()) {
    auto line = daemon_->read_line(20'000);
    if (!line) break;
    if (line->find("Server startup complete") != std::string::npos) return;
    said += *line + "; ";
  }
  error_ = "avahi-daemon did not start: " + said;
}

AvahiDaemon::~AvahiDaemon() {
  daemon_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace test_support
