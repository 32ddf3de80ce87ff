#include "resource/system_state/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"
#include "common/thread_name.h"
#include "logger/log.h"

namespace resource::system_state {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "core_lib::resource::system_state::linux";

// A task flag of the kernel's process status: the task is a kernel thread.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

// The flags field of /proc/<pid>/stat; the command name in parentheses may hold any byte, so
// the fields are counted from the last ")".
std::optional<unsigned long> stat_flags(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Fields after the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
  for (int field = 0; field < 7; ++field) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    if (field == 6) {
      unsigned long flags = 0;
      auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), flags);
      if (ec != std::errc()) return std::nullopt;
      return flags;
    }
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<pid_t> parse_pid(std::string_view name) {
  pid_t pid = 0;
  auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::string normalize_process_name(std::string_view raw) {
  std::string_view path = common::trim_unicode(raw);
  // A drive prefix is no name.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  size_t cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last == "..") return {};
  if (last == ".") {
    // "a/." names "a"; a bare "." names nothing.
    return cut == std::string_view::npos ? std::string() : normalize_process_name(path.substr(0, cut));
  }
  return common::ascii_lower(common::trim_unicode(last));
}

namespace {

// Whether a failed read says nothing of the process but that the process itself is short of
// descriptors or memory: the pass cannot read the table whole.
bool blocks_the_pass(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// What reading one process's files gives: its name, nothing (a kernel thread, a process that has
// gone, files not ours to read), or why the pass cannot go on.
using NameRead = common::Result<std::optional<std::string>>;

// Reads a small file below the open folder `dir` with plain system calls: a pass opens a few
// thousand of them, and streams would cost more than the reads themselves. Nothing when it cannot
// be read; `blocked` then holds the error if it blocks the pass.
std::optional<std::string> read_at(int dir, const char* name, int& blocked) {
  int fd = ::openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (blocks_the_pass(errno)) blocked = errno;
    return std::nullopt;
  }
  std::string text;
  char buffer[1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0 && blocks_the_pass(errno)) blocked = errno;
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

// The kernel keeps a command name of at most this many bytes; longer names are cut.
constexpr size_t kCommandNameLength = 15;

// A command name the kernel cut gives way to the name the program was started by (the last
// component of argv[0], which anyone may read), when that name begins with the cut one. Programs
// that rewrite argv[0] into a status text ("sshd: user@pts/0") keep their command name.
std::string uncut_name(int root, pid_t pid, std::string name, int& blocked) {
  if (name.size() != kCommandNameLength) return name;
  char path[32];
  std::snprintf(path, sizeof path, "%d/cmdline", static_cast<int>(pid));
  auto cmdline = read_at(root, path, blocked);
  if (!cmdline) return name;
  std::string_view argv0(cmdline->data(), std::min(cmdline->find('\0'), cmdline->size()));
  size_t slash = argv0.rfind('/');
  std::string_view started = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (started.size() > name.size() && started.starts_with(name)) return std::string(started);
  return name;
}

NameRead read_name_at(int root, pid_t pid) {
  // Kernel threads have no executable link, so a readable link alone settles the common case.
  char path[32];
  std::snprintf(path, sizeof path, "%d/exe", static_cast<int>(pid));
  char target[4096];
  ssize_t length = ::readlinkat(root, path, target, sizeof target);
  if (length > 0 && static_cast<size_t>(length) < sizeof target) {
    std::string_view link(target, static_cast<size_t>(length));
    size_t slash = link.rfind('/');
    std::string_view name = slash == std::string_view::npos ? link : link.substr(slash + 1);
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
    if (!name.empty()) return std::optional(common::utf8_lossy(name));
  }
  int blocked = 0;
  auto named = [&](std::optional<std::string> name) -> NameRead {
    if (blocked != 0) return common::fail(common::os_error_text(blocked));
    return name;
  };
  std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  auto stat = read_at(root, path, blocked);
  if (!stat) return named(std::nullopt);
  auto flags = stat_flags(*stat);
  if (flags && (*flags & kKernelThreadFlag) != 0) return named(std::nullopt);
  std::snprintf(path, sizeof path, "%d/comm", static_cast<int>(pid));
  auto comm = read_at(root, path, blocked);
  if (!comm) {
    if (blocked != 0) return named(std::nullopt);
    // Gone between the listing and now, or not ours to read: the name in the status line.
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) return named(std::nullopt);
    return named(common::utf8_lossy(uncut_name(root, pid, stat->substr(open + 1, close - open - 1), blocked)));
  }
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return named(common::utf8_lossy(uncut_name(root, pid, std::move(*comm), blocked)));
}

class DirFd {
 public:
  explicit DirFd(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~DirFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirFd(const DirFd&) = delete;
  DirFd& operator=(const DirFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> read_process_name(const fs::path& proc_root, pid_t pid) {
  DirFd root(proc_root);
  if (root.get() < 0) return std::nullopt;
  auto name = read_name_at(root.get(), pid);
  if (!name) return std::nullopt;
  return std::move(*name);
}

common::Result<ProcessCounts> snapshot_process_counts(const fs::path& proc_root) {
  auto failed = [&](int error) {
    return common::fail(fmt::format("{}: {}", proc_root.string(), common::os_error_text(error)));
  };
  DirFd root(proc_root);
  if (root.get() < 0) return failed(errno);
  int listing_fd = ::dup(root.get());
  if (listing_fd < 0) return failed(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(listing_fd), &::closedir);
  if (!listing) {
    const int error = errno;
    ::close(listing_fd);
    return failed(error);
  }
  ProcessCounts counts;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return failed(errno);
      return counts;
    }
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    auto raw = read_name_at(root.get(), *pid);
    if (!raw) return common::fail(fmt::format("{}: {}", proc_root.string(), raw.error()));
    if (!*raw) continue;
    std::string name = normalize_process_name(**raw);
    if (name.empty()) continue;
    uint32_t& count = counts[name];
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
  }
}

std::vector<ProcessChange> diff_process_counts(const ProcessCounts& before, const ProcessCounts& after) {
  std::vector<ProcessChange> changes;
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      changes.push_back({b->first, b->second, 0});
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      changes.push_back({a->first, 0, a->second});
      ++a;
    } else {
      if (a->second != b->second) changes.push_back({a->first, b->second, a->second});
      ++a;
      ++b;
    }
  }
  return changes;
}

std::optional<ProcessCounts> ProcessPoller::read_table() {
  auto counts = snapshot_process_counts(proc_root_);
  if (!counts) {
    if (!failing_) {
      logger::warn(kLogTarget, "[system_state] Process table could not be read, keeping the last counts",
                   {{"err", counts.error()}});
    }
    failing_ = true;
    return std::nullopt;
  }
  failing_ = false;
  return std::move(*counts);
}

void ProcessPoller::start() {
  auto counts = read_table();
  if (!counts) return;  // the first pass that reads the table stores it
  counts_ = std::move(*counts);
  started_ = true;
  service_.set_initial_processes(counts_);
}

void ProcessPoller::pass() {
  if (!started_) return start();
  auto current = read_table();
  if (!current) return;
  auto changes = diff_process_counts(counts_, *current);
  if (changes.empty()) return;
  counts_ = *current;
  service_.publish_process_changes(*current, std::move(changes));
}

ProcessWatcher::ProcessWatcher(SystemStateService& service, fs::path proc_root, std::chrono::milliseconds interval)
    : service_(service) {
  thread_ = std::thread([this, root = std::move(proc_root), interval] { run(root, interval); });
}

ProcessWatcher::~ProcessWatcher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ProcessWatcher::run(fs::path proc_root, std::chrono::milliseconds interval) {
  common::set_thread_name("system-process-watcher");
  ProcessPoller poller(service_, std::move(proc_root));
  poller.start();
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, interval, [this] { return stopping_; })) return;
    }
    poller.pass();
  }
}

}  // namespace resource::system_state
