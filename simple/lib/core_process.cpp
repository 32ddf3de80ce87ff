#include "lib/core_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "lib/args.h"
#include "logger/log.h"
#include "platform/spawn.h"

namespace tevra::core {
namespace {

constexpr std::string_view kTarget = "tevra::core";

std::string_view strip_exe(std::string_view name) {
  if (name.size() >= 4 && common::ascii_lower(name.substr(name.size() - 4)) == ".exe") {
    name.remove_suffix(4);
  }
  return name;
}

}  // namespace

void CoreProcess::set_child(std::optional<CoreChild> child) {
  std::lock_guard lock(mutex_);
  child_ = std::move(child);
}

std::optional<CoreChild> CoreProcess::take_child() {
  std::lock_guard lock(mutex_);
  return std::exchange(child_, std::nullopt);
}

std::optional<std::string> CoreProcess::reap_if_exited() {
  std::lock_guard lock(mutex_);
  if (!child_ || child_->pid() <= 0) return std::nullopt;
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(child_->pid(), &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;
  child_.reset();
  if (r < 0) return fmt::format("not waitable: {}", common::os_error_text(errno));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("exit code {}", WEXITSTATUS(status));
}

std::optional<pid_t> CoreProcess::child_pid() {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

common::Result<std::string> read_core_handshake(int fd) {
  std::string pending;
  std::array<char, 8192> buffer{};
  bool eof = false;
  for (;;) {
    auto lf = pending.find('\n');
    if (lf == std::string::npos && !eof) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return common::fail(fmt::format("Failed to read core stdout: {}", common::os_error_text(errno)));
      }
      if (n == 0) {
        eof = true;
      } else {
        pending.append(buffer.data(), static_cast<size_t>(n));
      }
      continue;
    }
    if (lf == std::string::npos && pending.empty()) {
      return common::fail("core exited before reporting handshake data");
    }
    std::string line = lf == std::string::npos ? std::exchange(pending, {}) : pending.substr(0, lf + 1);
    if (lf != std::string::npos) pending.erase(0, lf + 1);
    auto trimmed = common::trim_unicode(line);
    if (!trimmed.starts_with(kPortPrefix)) continue;
    auto port = parse_port(trimmed.substr(kPortPrefix.size()));
    if (!port) return common::fail(fmt::format("Invalid port announced by core: {}", port.error()));
    return core_address(*port);
  }
}

std::filesystem::path expected_core_path(const std::filesystem::path& dir, std::string_view core_binary_name) {
  return dir / std::string(strip_exe(core_binary_name));
}

std::optional<std::filesystem::path> find_core_binary(const std::filesystem::path& dir,
                                                      std::string_view core_binary_name) {
  auto exact = expected_core_path(dir, core_binary_name);
  if (common::metadata_readable(exact)) return exact;
  // Names on Windows ignore case, and brands name Core that way ("Core" for `core`).
  auto wanted = common::ascii_lower(strip_exe(core_binary_name));
  std::error_code ec;
  std::optional<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (common::ascii_lower(name) != wanted) continue;
    // Of several spellings the first in byte order wins, so the choice never depends on the
    // order the folder lists them in.
    if (!found || name < found->filename().string()) found = it->path();
  }
  return found;
}

std::vector<std::string> core_arguments(const LaunchSettings& s, const std::filesystem::path& exe_path) {
  return {"--config-dir",
          s.config_dir.string(),
          "--log-dir",
          s.core_log_dir.string(),
          "--bundled-plugins-only",
          "--disable-pause-mode",
          "--brand-exe",
          exe_path.string(),
          "--brand-id",
          s.brand_id,
          "--brand-name",
          s.brand_name};
}

void terminate_core_child(CoreChild& child) {
  if (child.pid() <= 0) return;
  ::kill(child.pid(), SIGKILL);
  int status = 0;
  while (::waitpid(child.pid(), &status, 0) < 0 && errno == EINTR) {
  }
}

std::string core_address(uint16_t port) { return fmt::format("ws://127.0.0.1:{}", port); }

std::optional<std::string> running_core_address(std::chrono::milliseconds timeout, uint16_t port) {
  auto reply = send_core_control(ControlCommand::Ping, timeout, port);
  if (!reply || !reply->ok || !reply->ws_port) return std::nullopt;
  return core_address(*reply->ws_port);
}

common::Result<CoreStart> spawn_core_or_attach(const LaunchSettings& settings) {
  if (auto url = running_core_address(settings.ping_timeout, settings.control_port)) {
    logger::info(kTarget, "[core] attached to existing core", {{"ws_url", *url}});
    return CoreStart{*url, std::nullopt};
  }

  std::filesystem::path exe = settings.exe_path;
  if (exe.empty()) {
    auto current = platform::current_executable();
    if (!current) return common::fail(fmt::format("Cannot determine current exe: {}", common::os_error_text(errno)));
    exe = *current;
  }
  if (!exe.has_parent_path()) return common::fail("Cannot determine exe directory");
  auto dir = exe.parent_path();
  auto core_path = find_core_binary(dir, settings.core_binary_name);
  if (!core_path) {
    return common::fail(
        fmt::format("core not found at {}", expected_core_path(dir, settings.core_binary_name).string()));
  }
  logger::info(kTarget, "[core] Spawning core", {{"path", core_path->string()}});

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return common::fail(fmt::format("Failed to spawn core: {}", common::os_error_text(errno)));
  }
  auto reader = std::make_shared<common::UniqueFd>(pipe_fds[0]);
  common::UniqueFd writer(pipe_fds[1]);
  auto pid = platform::spawn_process(*core_path, core_arguments(settings, exe),
                                     platform::SpawnOptions{.stdin_fd = platform::kInherit,
                                                            .stdout_fd = writer.get(),
                                                            .stderr_fd = platform::kInherit,
                                                            .working_dir = std::nullopt});
  writer.close();
  if (!pid) return common::fail(fmt::format("Failed to spawn core: {}", pid.error()));
  CoreChild child(*pid);

  // One message, an address or an error; the reader may outlive this wait and then finds nobody
  // listening, which is fine.
  auto promise = std::make_shared<std::promise<common::Result<std::string>>>();
  auto outcome = promise->get_future();
  try {
    std::thread([promise, reader] {
      common::set_thread_name("core-stdout-handshake");
      auto result = read_core_handshake(reader->get());
      reader->close();
      promise->set_value(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    return common::fail(fmt::format("Failed to spawn core handshake reader thread: {}", e.what()));
  }

  if (outcome.wait_for(settings.handshake_timeout) != std::future_status::ready) {
    terminate_core_child(child);
    return common::fail(
        fmt::format("Timed out waiting for core handshake (CORE_PORT) after {}ms", settings.handshake_timeout.count()));
  }
  auto url = outcome.get();
  if (!url) {
    terminate_core_child(child);
    return std::move(url).take_error();
  }
  logger::info(kTarget, "[core] core started", {{"ws_url", *url}});
  return CoreStart{std::move(*url), std::move(child)};
}

}  // namespace tevra::core
