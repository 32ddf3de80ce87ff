#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "common/files.h"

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

}  // namespace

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
  if (int e = posix_spawn(&pid, program_text.c_str(), &fa.actions, &sa.attributes, argv.data(), environ); e != 0) {
    return common::fail(common::os_error_text(e));
  }
  return pid;
}

DetachedChildren::~DetachedChildren() {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
}

common::Result<pid_t> DetachedChildren::spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::filesystem::path& working_dir) {
  std::lock_guard lock(mutex_);
  reap_finished_locked();
  auto pid = spawn_process(program, args, working_dir);
  if (pid) children_.push_back(*pid);
  return pid;
}

void DetachedChildren::reap_finished_locked() {
  std::erase_if(children_, [](pid_t pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace platform
