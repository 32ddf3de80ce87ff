#include "blackbox/core_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace blackbox {

CoreProcess::CoreProcess(const std::vector<std::string>& args) : CoreProcess(args, {}) {}

CoreProcess::CoreProcess(const std::vector<std::string>& args, const std::vector<std::string>& launcher)
    : CoreProcess(args, launcher, CORE_EXECUTABLE) {}

CoreProcess::CoreProcess(const std::vector<std::string>& args, const std::vector<std::string>& launcher,
                         const std::string& executable) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Core starts with nothing of the test's open, so every descriptor it holds is its own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<std::string> argv_text = launcher;
  argv_text.push_back(executable);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

CoreProcess::~CoreProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void CoreProcess::drain(bool block_until_eof) {
  for (;;) {
    if (out_fd_ < 0 && err_fd_ < 0) return;
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, block_until_eof ? 5000 : 0);
    if (n <= 0) return;
    bool any_open = false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) {
        any_open = any_open || fds[i].fd >= 0;
        continue;
      }
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(got));
        any_open = true;
      } else {
        int& fd = i == 0 ? out_fd_ : err_fd_;
        ::close(fd);
        fd = -1;
      }
    }
    if (!any_open && block_until_eof) return;
  }
}

std::optional<std::string> CoreProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lf = out_.find('\n', out_read_);
    if (lf != std::string::npos) {
      std::string line = out_.substr(out_read_, lf - out_read_);
      out_read_ = lf + 1;
      return line;
    }
    if (out_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    pollfd pfd{out_fd_, POLLIN, 0};
    ::poll(&pfd, 1, 50);
    drain(false);
  }
}

std::optional<int> CoreProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_code_) return exit_code_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    drain(false);
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drain(true);
      return exit_code_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void CoreProcess::signal(int signal_number) { ::kill(pid_, signal_number); }

void CoreProcess::close_stderr_reader() {
  drain(false);
  if (err_fd_ >= 0) ::close(err_fd_);
  err_fd_ = -1;
}

const std::string& CoreProcess::stdout_text() {
  drain(false);
  return out_;
}

const std::string& CoreProcess::stderr_text() {
  drain(false);
  return err_;
}

std::optional<uint16_t> parse_port_line(const std::string& line) {
  const std::string prefix = "CORE_PORT=";
  if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size()) return std::nullopt;
  unsigned long value = 0;
  for (char c : line.substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::vector<nlohmann::json> read_log(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_discarded()) records.push_back(std::move(record));
  }
  return records;
}

bool log_mentions(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& record : read_log(path)) {
      if (record.dump().find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

std::optional<size_t> find_message(const std::vector<nlohmann::json>& log, const std::string& message, size_t from) {
  for (size_t i = from; i < log.size(); ++i) {
    if (log[i].value("message", "") == message) return i;
  }
  return std::nullopt;
}

size_t open_descriptors(pid_t pid) {
  std::error_code error;
  const std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", error);
  if (error) return 0;
  return static_cast<size_t>(std::distance(fds, std::filesystem::directory_iterator()));
}

size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VmRSS:")) continue;
    return static_cast<size_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;  // in kB
  }
  return 0;
}

namespace {

// The process's user and system time so far, in clock ticks; 0 when it cannot be read.
uint64_t cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The fields after the name in parentheses, which may hold blanks: state is the third field.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return utime + stime;
}

}  // namespace

bool catches_signal(pid_t pid, int signal_number) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const uint64_t caught = std::stoull(line.substr(7), nullptr, 16);
    return ((caught >> (signal_number - 1)) & 1u) != 0;
  }
  return false;
}

double cores_busy(pid_t pid, std::chrono::milliseconds window) {
  const uint64_t before = cpu_ticks(pid);
  const auto from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const uint64_t after = cpu_ticks(pid);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  return static_cast<double>(after - before) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds;
}

}  // namespace blackbox
