#include "api/commands/commands.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "lib/system_info.h"
#include "logger/log.h"
#include "platform/opener.h"
#include "platform/spawn.h"

namespace tevra::commands {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tevra::api::commands";

common::Error argument_error(std::string_view command, std::string_view key, std::string_view reason) {
  return common::fail(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

common::Result<Json> open_dir(const std::filesystem::path& dir, std::string_view create_error) {
  if (auto made = common::create_dirs(dir); !made) return common::fail(fmt::format("{}{}", create_error, made.error()));
  if (auto opened = platform::open_in_explorer(dir); !opened) {
    return common::fail(fmt::format("Failed to open directory: {}", opened.error()));
  }
  return Json(nullptr);
}

bool non_negative_integer(const nlohmann::json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}

AppConfigContext app_context(CommandContext& ctx) {
  return AppConfigContext{ctx.config_dir, ctx.settings, ctx.autostart, ctx.app_config_saves};
}

common::Result<std::string> running_path(CommandContext& ctx) {
  if (!ctx.exe_path.empty()) return ctx.exe_path.string();
  return current_frontend_path();
}

bool core_answers(uint16_t port) {
  auto reply = core::send_core_control(core::ControlCommand::Ping, 200ms, port);
  return reply.ok();
}

common::Result<Json> switch_to_advanced_ui(CommandContext& ctx) {
  auto own = running_path(ctx);
  if (!own) return std::move(own).take_error();
  std::filesystem::path own_path = *own;
  if (!own_path.has_parent_path()) return common::fail("Cannot determine frontend executable directory");
  auto target = own_path.parent_path() / kAdvancedUiName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(target, ec)) {
    return common::fail(fmt::format("Advanced UI executable not found: {}", target.string()));
  }
  auto app = app_context(ctx);
  if (auto synced = sync_frontend_path(app, target.string()); !synced) return std::move(synced).take_error();
  if (auto scheduled = schedule_launch_after_exit(target); !scheduled) {
    (void)sync_frontend_path(app, *own);
    return common::fail(fmt::format("Failed to schedule frontend launch helper: {}", scheduled.error()));
  }

  std::optional<core::CoreChild> child;
  if (ctx.core_process) child = ctx.core_process->take_child();
  std::optional<std::string> outcome;
  bool go_on = true;
  if (auto asked = core::request_core_shutdown(1s, ctx.control_port); !asked) {
    if (child) {
      logger::warn(kTarget, "[core] graceful shutdown failed during frontend switch; terminating owned core child",
                   {{"err", asked.error()}});
      core::terminate_core_child(*child);
      child.reset();
    } else if (core_answers(ctx.control_port)) {
      outcome = asked.error();
      go_on = false;
    }
  }
  if (go_on && child) {
    auto deadline = std::chrono::steady_clock::now() + 8s;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(child->pid(), &status, WNOHANG);
      if (r == child->pid()) break;
      if (r < 0 && errno != EINTR) {
        outcome = fmt::format("Failed while waiting for core process to exit: {}", common::os_error_text(errno));
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        core::terminate_core_child(*child);
        break;
      }
      std::this_thread::sleep_for(120ms);
    }
  }
  if (go_on && !outcome) {
    auto deadline = std::chrono::steady_clock::now() + 8s;
    while (core_answers(ctx.control_port)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        outcome = "Timed out waiting for core to stop";
        break;
      }
      std::this_thread::sleep_for(120ms);
    }
  }
  child.reset();
  if (outcome) {
    (void)sync_frontend_path(app, *own);
    return common::fail(*outcome);
  }
  ctx.host.exit(0);
  return Json(nullptr);
}

}  // namespace

common::Status schedule_launch_after_exit(const std::filesystem::path& target) {
  // Everything the child needs is prepared here: after fork only system calls are safe.
  std::string program = target.string();
  std::string folder = target.parent_path().string();
  char* const argv[] = {program.data(), nullptr};
  pid_t parent = ::getpid();
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return common::fail(common::os_error_text(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(null_fd);
    return common::fail(common::os_error_text(e));
  }
  if (pid == 0) {
    ::setsid();
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
    if (pidfd >= 0) {
      pollfd pfd{pidfd, POLLIN, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      // No pidfds: the helper is reparented when the shell ends.
      timespec pause{0, 50'000'000};
      while (::getppid() == parent) ::nanosleep(&pause, nullptr);
    }
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program.c_str(), argv);
    ::_exit(127);
  }
  ::close(null_fd);
  return {};
}

common::Result<RegionArgs> parse_region_args(const nlohmann::json& args) {
  constexpr std::string_view kName = "select_screen_region";
  if (!args.is_object() || !args.contains("displayIndex")) {
    return argument_error(kName, "displayIndex", "missing required key displayIndex");
  }
  const auto& index = args["displayIndex"];
  if (!non_negative_integer(index)) return argument_error(kName, "displayIndex", "expected an unsigned integer");
  RegionArgs out;
  out.display_index = index.get<uint64_t>();
  for (auto [key, field] : {std::pair{"displayWidth", &out.display_width}, {"displayHeight", &out.display_height}}) {
    if (!args.contains(key) || args[key].is_null()) continue;
    const auto& v = args[key];
    if (!non_negative_integer(v) || v.get<uint64_t>() > std::numeric_limits<uint32_t>::max()) {
      return argument_error(kName, key, "expected an unsigned 32-bit integer or null");
    }
    *field = v.get<uint32_t>();
  }
  return out;
}

common::Result<nlohmann::ordered_json> invoke_command(CommandContext& ctx, std::string_view name,
                                                      const nlohmann::json& args) {
  if (name == "get_core_ws_connection") {
    if (!ctx.ws_url)
      return common::fail("state not managed for field `connection` on command `get_core_ws_connection`");
    return Json{{"wsUrl", *ctx.ws_url}};
  }
  if (name == "get_app_config") {
    auto app = app_context(ctx);
    return to_json(get_app_config(app));
  }
  if (name == "set_app_config") {
    if (!args.is_object() || !args.contains("config"))
      return argument_error(name, "config", "missing required key config");
    auto config = app_config_from_json(args.at("config"));
    if (!config) return argument_error(name, "config", config.error());
    auto app = app_context(ctx);
    auto applied = set_app_config(app, *config);
    if (!applied) return std::move(applied).take_error();
    return to_json(*applied);
  }
  if (name == "get_system_info") return to_json(read_system_info());
  if (name == "get_shell_config_dir") return Json(ctx.config_dir.string());
  if (name == "open_shell_config_dir") return open_dir(ctx.config_dir, "Failed to create shell config dir: ");
  if (name == "open_logs_dir") return open_dir(ctx.log_dir, "Failed to create log dir: ");
  if (name == "execute_window_close_action") {
    if (!args.is_object() || !args.contains("action"))
      return argument_error(name, "action", "missing required key action");
    auto action = parse_close_behavior(args.at("action"));
    if (!action) return argument_error(name, "action", action.error());
    if (*action == WindowCloseBehavior::Ask) return common::fail("window close request cannot be resolved with 'ask'");
    CloseContext close{ctx.host, ctx.core_process, ctx.control_port};
    if (auto done = apply_window_close_action(*action, close); !done) return std::move(done).take_error();
    return Json(nullptr);
  }
  if (name == "switch_to_advanced_ui") return switch_to_advanced_ui(ctx);
  if (name == "select_screen_region") {
    return common::fail("command select_screen_region answers asynchronously through the window's bridge");
  }
  return common::fail(fmt::format("command {} not found", name));
}

}  // namespace tevra::commands
