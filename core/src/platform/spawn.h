#pragma once
// Starting a detached child process: an argument vector (never a shell), a working directory, the
// standard streams on /dev/null, no other descriptor of Core, SIGPIPE at its default and the
// environment inherited.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace platform {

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
  std::optional<std::filesystem::path> working_dir;  // nothing: the parent's
};
// The same with the streams and folder chosen by the caller.
common::Result<pid_t> spawn_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const SpawnOptions& options);

// Children Core starts and never waits for. Finished ones are collected on the next start (and
// at destruction) so they do not linger as zombies while Core runs.
class DetachedChildren {
 public:
  DetachedChildren() = default;
  DetachedChildren(const DetachedChildren&) = delete;
  DetachedChildren& operator=(const DetachedChildren&) = delete;
  ~DetachedChildren();

  common::Result<pid_t> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                              const std::filesystem::path& working_dir);

 private:
  void reap_finished_locked();

  std::mutex mutex_;
  std::vector<pid_t> children_;
};

// The path of the running executable; nothing when the system cannot say.
std::optional<std::filesystem::path> current_executable();

}  // namespace platform
