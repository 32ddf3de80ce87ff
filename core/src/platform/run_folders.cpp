#include "platform/run_folders.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"

namespace platform::run_folders {
namespace {

namespace fs = std::filesystem;

// When the process started, in clock ticks since boot (field 22 of its stat line): fixed for its
// life, and a process that gets the id later starts later. Nothing when it cannot be read.
std::optional<uint64_t> start_time(pid_t pid) {
  common::UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::array<char, 4096> buffer{};
  const ssize_t length = ::read(fd.get(), buffer.data(), buffer.size());
  if (length <= 0) return std::nullopt;
  std::string_view text(buffer.data(), static_cast<size_t>(length));
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  text.remove_prefix(name_end + 1);
  for (int field = 3;; ++field) {
    const size_t begin = text.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    text.remove_prefix(begin);
    const size_t end = std::min(text.find(' '), text.size());
    if (field == 22) {
      uint64_t ticks = 0;
      auto [stop, error] = std::from_chars(text.data(), text.data() + end, ticks);
      if (error != std::errc{} || stop != text.data() + end) return std::nullopt;
      return ticks;
    }
    text.remove_prefix(end);
  }
}

// Reads a decimal number and the '-' after it from the front of `text`.
std::optional<uint64_t> take_number(std::string_view& text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop == end || *stop != '-') return std::nullopt;
  text.remove_prefix(static_cast<size_t>(stop - text.data()) + 1);
  return value;
}

// Whether the name after the prefix ("<pid>-<start>-...") names a process that still runs.
bool owner_runs(std::string_view rest) {
  const auto pid = take_number(rest);
  const auto start = pid ? take_number(rest) : std::nullopt;
  if (!start || *pid == 0 || *pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  const auto id = static_cast<pid_t>(*pid);
  if (::kill(id, 0) != 0 && errno != EPERM) return false;
  // A process with that id runs; it is the owner unless it started at another time. When its
  // start cannot be read (it may just have ended), the folder is kept for a later start.
  const auto started = start_time(id);
  return *start == 0 || !started || *started == *start;
}

}  // namespace

common::Result<fs::path> create(const fs::path& root, std::string_view prefix, std::string_view middle) {
  const pid_t self = ::getpid();
  std::string pattern =
      (root / fmt::format("{}{}-{}-{}XXXXXX", prefix, self, start_time(self).value_or(0), middle)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return common::fail(common::os_error_text(errno));
  return fs::path(pattern);
}

std::vector<fs::path> left_over(const fs::path& root, std::string_view prefix) {
  std::vector<fs::path> found;
  const uid_t self = ::geteuid();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != self) continue;
    if (!owner_runs(std::string_view(name).substr(prefix.size()))) found.push_back(it->path());
  }
  return found;
}

}  // namespace platform::run_folders
