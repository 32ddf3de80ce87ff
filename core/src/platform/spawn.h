#pragma once
// Starting a detached child process: an argument vector (never a shell), a working directory, the
// standard streams on /dev/null, no other descriptor of Core, SIGPIPE at its default and the
// environment inherited (without what Core set only for itself).

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace platform {

// Keeps GTK's accessibility bridge out of this process (NO_AT_BRIDGE), while the programs it
// starts keep the user's own setting. It changes the environment, so call it before the process
// starts any thread.
void keep_accessibility_bridge_out();

// Keeps GTK from GL in this process (GDK_GL=disable): the tray draws nothing with it, and the
// toolkit's probe of the server's GL, which it makes while it opens its display, is left out. The
// programs Core starts keep the user's own setting. Before the process starts any thread, too.
void keep_toolkit_gl_out();

// Starts `program` with `args` (argv[0] is the program path). The error is the system's text,
// including a failed exec of the program.
common::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& working_dir);

// Where a child's standard stream goes.
inline constexpr int kNullDevice = -1;  // /dev/null
inline constexpr int kInherit = -2;     // the parent's own stream
struct SpawnOptions {
  int stdin_fd = kNullDevice;  // or a descriptor of the parent, duplicated onto the stream
  int stdout_fd = kNullDevice;
  int stderr_fd = kNullDevice;
  std::optional<std::filesystem::path> working_dir{};  // nothing: the parent's
  bool search_path = false;                            // a program name without a slash is looked up in $PATH
};
// The same with the streams and folder chosen by the caller.
common::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const SpawnOptions& options);

// Children Core starts and never waits for. Each one is held by its pidfd and reaped by a watcher
// thread ("child-reaper", started with the first child) as soon as it ends, so none lingers as a
// zombie. Only these children are waited for, never another child of the process. Destroying the
// set stops the watcher; children still running then run on.
class DetachedChildren {
 public:
  DetachedChildren() = default;
  DetachedChildren(const DetachedChildren&) = delete;
  DetachedChildren& operator=(const DetachedChildren&) = delete;
  ~DetachedChildren();

  common::Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::filesystem::path& working_dir);

 private:
  struct Child {
    pid_t pid;
    int pidfd;  // -1: none could be opened, the child is collected on the next start instead
  };

  void watch();
  void reap_unwatched_locked();

  std::mutex mutex_;
  std::vector<Child> children_;
  bool stopping_ = false;
  common::WakePipe wake_;
  std::thread watcher_;
};

// A child held by its pidfd from the moment it starts: polls and signals reach that process only,
// never another one that reused its pid. Destroying it ends the child (SIGKILL) and reaps it.
class OwnedChild {
 public:
  static common::Result<OwnedChild> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          const SpawnOptions& options);
  OwnedChild(OwnedChild&& other) noexcept;
  OwnedChild& operator=(OwnedChild&& other) noexcept;
  OwnedChild(const OwnedChild&) = delete;
  OwnedChild& operator=(const OwnedChild&) = delete;
  ~OwnedChild();

  pid_t pid() const { return pid_; }
  // Whether the child still runs. The poll that finds it ended reaps it, and every later call
  // answers false without asking the system again.
  common::Result<bool> is_alive();
  // SIGKILL unless it has ended, then waits for it; failures are ignored. Idempotent.
  void kill_and_wait();

 private:
  OwnedChild(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
};

// The path of the running executable; nothing when the system cannot say.
std::optional<std::filesystem::path> current_executable();

}  // namespace platform
