#include "resource/system_state/processes.h"

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "common/text.h"
#include "common/thread_name.h"

namespace resource::system_state {
namespace {

namespace fs = std::filesystem;

// A task flag of the kernel's process status: the task is a kernel thread.
constexpr unsigned long kKernelThreadFlag = 0x00200000;

std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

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

std::optional<std::string> read_process_name(const fs::path& proc_root, pid_t pid) {
  fs::path dir = proc_root / std::to_string(pid);
  auto stat = read_small_file(dir / "stat");
  if (!stat) return std::nullopt;
  auto flags = stat_flags(*stat);
  if (flags && (*flags & kKernelThreadFlag) != 0) return std::nullopt;

  std::error_code ec;
  fs::path target = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string name = target.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
    if (!name.empty()) return common::utf8_lossy(name);
  }
  auto comm = read_small_file(dir / "comm");
  if (!comm) {
    // Gone between the listing and now, or not ours to read: the name in the status line.
    size_t open = stat->find('(');
    size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close <= open) return std::nullopt;
    return common::utf8_lossy(std::string_view(*stat).substr(open + 1, close - open - 1));
  }
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return common::utf8_lossy(*comm);
}

ProcessCounts snapshot_process_counts(const fs::path& proc_root) {
  ProcessCounts counts;
  std::error_code ec;
  fs::directory_iterator it(proc_root, ec);
  if (ec) return counts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto pid = parse_pid(it->path().filename().native());
    if (!pid) continue;
    auto raw = read_process_name(proc_root, *pid);
    if (!raw) continue;
    std::string name = normalize_process_name(*raw);
    if (name.empty()) continue;
    uint32_t& count = counts[name];
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
  }
  return counts;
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

void ProcessPoller::start() {
  counts_ = snapshot_process_counts(proc_root_);
  service_.set_initial_processes(counts_);
}

void ProcessPoller::pass() {
  ProcessCounts current = snapshot_process_counts(proc_root_);
  auto changes = diff_process_counts(counts_, current);
  if (changes.empty()) return;
  counts_ = current;
  service_.publish_process_changes(current, std::move(changes));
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
