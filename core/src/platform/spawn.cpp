#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/thread_name.h"

extern char** environ;

namespace platform {
namespace {

// RAII for the two posix_spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t actions{};
  int init_error = posix_spawn_file_actions_init(&actions);
  ~FileActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes{};
  int init_error = posix_spawnattr_init(&attributes);
  ~SpawnAttributes() {
    if (init_error == 0) posix_spawnattr_destroy(&attributes);
  }
};

// Core ignores SIGPIPE, and an ignored signal stays ignored across exec: the child gets the
// default back.
int restore_default_sigpipe(posix_spawnattr_t& attributes) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (int e = posix_spawnattr_setsigdefault(&attributes, &defaults); e != 0) return e;
  return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
}

// What Core sets in its environment for itself only, each with the variable that keeps the user's
// own entry ("NO_AT_BRIDGE=0"), or empty when there was none: a child gets that back.
struct OwnSetting {
  std::string_view name;
  std::string_view value;
  std::string_view users;
};
// The toolkit's accessibility bridge stays out; the toolkit draws nothing with GL.
constexpr OwnSetting kBridgeOut{"NO_AT_BRIDGE", "1", "CORE_USERS_NO_AT_BRIDGE"};
constexpr OwnSetting kGlOff{"GDK_GL", "disable", "CORE_USERS_GDK_GL"};
constexpr OwnSetting kOwnSettings[] = {kBridgeOut, kGlOff};

bool names(const char* entry, std::string_view name) {
  std::string_view text(entry);
  return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
}

// A value of the user's that already is Core's stays as it is, and nothing is kept.
void set_for_core_only(const OwnSetting& setting) {
  const char* users = std::getenv(setting.name.data());
  if (users != nullptr && std::string_view(users) == setting.value) return;
  const std::string users_entry = users != nullptr ? std::string(setting.name) + "=" + users : std::string();
  ::setenv(setting.users.data(), users_entry.c_str(), 1);
  ::setenv(setting.name.data(), setting.value.data(), 1);
}

// The environment a child starts with: Core's own, with the user's settings where Core changed
// them for itself. The entries point into Core's environment, which nothing changes once threads
// run.
std::vector<char*> child_environment() {
  auto changed = [](const char* entry) {
    return std::any_of(std::begin(kOwnSettings), std::end(kOwnSettings), [entry](const OwnSetting& setting) {
      return std::getenv(setting.users.data()) != nullptr &&
             (names(entry, setting.name) || names(entry, setting.users));
    });
  };
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!changed(*entry)) env.push_back(*entry);
  }
  for (const auto& setting : kOwnSettings) {
    char* users_entry = std::getenv(setting.users.data());
    if (users_entry != nullptr && *users_entry != '\0') env.push_back(users_entry);
  }
  env.push_back(nullptr);
  return env;
}

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Collects the child behind `pidfd` if it has ended: true once it is reaped, false while it runs.
common::Result<bool> reap_if_ended(int pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
    return common::fail(common::os_error_text(errno));
  }
  return info.si_pid != 0;
}

}  // namespace

void keep_accessibility_bridge_out() { set_for_core_only(kBridgeOut); }

void keep_toolkit_gl_out() { set_for_core_only(kGlOff); }

common::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir) {
  return spawn_process(program, args, SpawnOptions{.working_dir = working_dir});
}

common::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const SpawnOptions& options) {
  FileActions fa;
  if (fa.init_error != 0) return common::fail(common::os_error_text(fa.init_error));
  const int streams[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  for (int fd = 0; fd <= 2; ++fd) {
    int e = 0;
    if (streams[fd] == kNullDevice) {
      e = posix_spawn_file_actions_addopen(&fa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (streams[fd] >= 0) {
      e = posix_spawn_file_actions_adddup2(&fa.actions, streams[fd], fd);
    }
    if (e != 0) return common::fail(common::os_error_text(e));
  }
  // Whatever else is open in the parent (sockets, the log file, descriptors a library opened
  // without close-on-exec) stays out of the child.
  if (int e = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3); e != 0) {
    return common::fail(common::os_error_text(e));
  }
  if (options.working_dir) {
    if (int e = posix_spawn_file_actions_addchdir_np(&fa.actions, options.working_dir->c_str()); e != 0) {
      return common::fail(common::os_error_text(e));
    }
  }
  SpawnAttributes sa;
  if (sa.init_error != 0) return common::fail(common::os_error_text(sa.init_error));
  if (int e = restore_default_sigpipe(sa.attributes); e != 0) return common::fail(common::os_error_text(e));

  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program_text.data());
  std::vector<std::string> owned(args);
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  auto start = options.search_path ? &posix_spawnp : &posix_spawn;
  auto env = child_environment();
  if (int e = start(&pid, program_text.c_str(), &fa.actions, &sa.attributes, argv.data(), env.data()); e != 0) {
    return common::fail(common::os_error_text(e));
  }
  return pid;
}

common::Result<OwnedChild> OwnedChild::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                             const SpawnOptions& options) {
  auto pid = spawn_process(program, args, options);
  if (!pid) return std::move(pid).take_error();
  // The child cannot be reaped by anyone else before this (only its owner waits for it), so the
  // pid still names it here.
  int fd = open_pidfd(*pid);
  if (fd < 0) {
    int error = errno;
    ::kill(*pid, SIGKILL);
    ::waitpid(*pid, nullptr, 0);
    return common::fail(common::os_error_text(error));
  }
  return OwnedChild(*pid, fd);
}

OwnedChild::OwnedChild(OwnedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1)), ended_(other.ended_) {}

OwnedChild& OwnedChild::operator=(OwnedChild&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    ended_ = other.ended_;
  }
  return *this;
}

OwnedChild::~OwnedChild() { kill_and_wait(); }

common::Result<bool> OwnedChild::is_alive() {
  if (ended_ || pidfd_ < 0) return false;
  auto ended = reap_if_ended(pidfd_);
  if (!ended) return std::move(ended).take_error();
  if (!*ended) return true;
  ended_ = true;
  return false;
}

void OwnedChild::kill_and_wait() {
  if (pidfd_ < 0) return;
  if (!ended_) {
    ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    ended_ = true;
  }
  ::close(pidfd_);
  pidfd_ = -1;
}

DetachedChildren::~DetachedChildren() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.signal();
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(mutex_);
  reap_unwatched_locked();
  for (const auto& child : children_) {
    if (child.pidfd < 0) continue;
    (void)reap_if_ended(child.pidfd);
    ::close(child.pidfd);
  }
}

common::Result<pid_t> DetachedChildren::spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& working_dir) {
  std::lock_guard lock(mutex_);
  reap_unwatched_locked();
  auto pid = spawn_process(program, args, working_dir);
  if (!pid) return pid;
  // Nobody else waits for the child, so its pid still names it here.
  Child child{*pid, open_pidfd(*pid)};
  if (child.pidfd >= 0 && !watcher_.joinable()) {
    try {
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      ::close(child.pidfd);
      child.pidfd = -1;
    }
  }
  children_.push_back(child);
  if (child.pidfd >= 0) wake_.signal();
  return pid;
}

void DetachedChildren::watch() {
  common::set_thread_name("child-reaper");
  // Without a wake pipe a new child is noticed at the next look.
  const int timeout_ms = wake_.read_fd() >= 0 ? -1 : 1000;
  std::vector<pollfd> fds;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      fds.assign(1, pollfd{wake_.read_fd(), POLLIN, 0});
      for (const auto& child : children_) {
        if (child.pidfd >= 0) fds.push_back(pollfd{child.pidfd, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      // Out of kernel memory, say: look again after a pause rather than give up on the children.
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    char drained[64];
    while (wake_.read_fd() >= 0 && ::read(wake_.read_fd(), drained, sizeof drained) > 0) {
    }
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [](const Child& child) {
      if (child.pidfd < 0) return false;
      auto ended = reap_if_ended(child.pidfd);
      // A pidfd that cannot be waited on would stay readable: it is given up.
      if (ended && !*ended) return false;
      ::close(child.pidfd);
      return true;
    });
  }
}

void DetachedChildren::reap_unwatched_locked() {
  std::erase_if(children_, [](const Child& child) {
    if (child.pidfd >= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(child.pid, &status, WNOHANG);
    return r == child.pid || (r < 0 && errno == ECHILD);
  });
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace platform
