#pragma once
// The process watcher: counts the running processes by name from the process table (a /proc
// folder) and reports each pass's differences to the system-state service.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "resource/system_state/service.h"

namespace resource::system_state {

// The final component of a path (either "/" or "\" separates), trimmed and ASCII-lower-cased;
// empty when there is none (empty text, a bare root or drive, a path ending in "..").
std::string normalize_process_name(std::string_view raw);

// The name of one process: the file name its executable link points to (without the " (deleted)"
// the kernel adds for a replaced file), else its command name; non-UTF-8 bytes become U+FFFD. Not
// normalised. Nothing for a kernel thread or a process that has gone.
std::optional<std::string> read_process_name(const std::filesystem::path& proc_root, pid_t pid);

// One pass over the process table: normalised name -> count. An error when the table could not
// be read whole (it cannot be opened or listed, or the process is out of descriptors or memory
// while reading a process's files): a partial list would report running processes as ended.
common::Result<ProcessCounts> snapshot_process_counts(const std::filesystem::path& proc_root);

// The names whose count differs between two passes, in ascending name order.
std::vector<ProcessChange> diff_process_counts(const ProcessCounts& before, const ProcessCounts& after);

// The passes of the watcher, driven by its thread (or by hand).
class ProcessPoller {
 public:
  ProcessPoller(SystemStateService& service, std::filesystem::path proc_root)
      : service_(service), proc_root_(std::move(proc_root)) {}
  // Reads the first list and stores it without an event.
  void start();
  // Reads the table again and publishes what changed since the previous pass, in one event. A
  // pass that cannot read the table changes nothing; the failure is logged once until a pass
  // reads it again. Until the first list was read, a pass reads it as start() does.
  void pass();

 private:
  std::optional<ProcessCounts> read_table();

  SystemStateService& service_;
  std::filesystem::path proc_root_;
  ProcessCounts counts_;
  bool started_ = false;
  bool failing_ = false;
};

// The thread "system-process-watcher": the first list at once, then a pass every interval.
class ProcessWatcher {
 public:
  ProcessWatcher(SystemStateService& service, std::filesystem::path proc_root, std::chrono::milliseconds interval);
  ~ProcessWatcher();
  ProcessWatcher(const ProcessWatcher&) = delete;
  ProcessWatcher& operator=(const ProcessWatcher&) = delete;

 private:
  void run(std::filesystem::path proc_root, std::chrono::milliseconds interval);

  SystemStateService& service_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace resource::system_state
