#include "platform/run_folders.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"

namespace platform::run_folders {
namespace {

namespace fs = std::filesystem;

// mkdtemp's six letters: ASCII letters and digits.
constexpr size_t kRandomLetters = 6;

// When the process whose stat file this is started, in clock ticks since boot (field 22): fixed
// for its life, and a process that gets the id later starts later. Nothing when it cannot be read.
std::optional<uint64_t> start_time(const std::string& stat_file) {
  common::UniqueFd fd(::open(stat_file.c_str(), O_RDONLY | O_CLOEXEC));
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

// Reads a decimal number and the '-' after it from the front of `text`; `digits` is how many it had.
std::optional<uint64_t> take_number(std::string_view& text, size_t& digits) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop == end || *stop != '-') return std::nullopt;
  digits = static_cast<size_t>(stop - text.data());
  text.remove_prefix(digits + 1);
  return value;
}

// The numbers of a name after its prefix when it has the form's numbers and then the random
// letters; nothing when the name has another form.
std::optional<std::vector<uint64_t>> numbers_of(std::string_view rest, const Form& form) {
  std::vector<uint64_t> numbers;
  for (int i = 0; i < form.numbers; ++i) {
    size_t digits = 0;
    auto number = take_number(rest, digits);
    if (!number || (i == 0 && form.first_digits != 0 && digits != form.first_digits)) return std::nullopt;
    numbers.push_back(*number);
  }
  const bool random = rest.size() == kRandomLetters && std::all_of(rest.begin(), rest.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                      });
  if (!random) return std::nullopt;
  return numbers;
}

// Whether a process with this id runs here (in another user's name, too).
bool process_runs(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the numbers of a name say that its owner still runs.
bool owner_runs(Owner owner, const std::vector<uint64_t>& numbers) {
  switch (owner) {
    case Owner::ProcessAndStart: {
      if (!process_runs(numbers[0])) return false;
      // A process with that id runs; it is the owner unless it started at another time. When its
      // start cannot be read (it may just have ended), the folder is kept for a later start.
      const auto started = start_time(fmt::format("/proc/{}/stat", numbers[0]));
      return numbers[1] == 0 || !started || *started == numbers[1];
    }
    case Owner::Process:
      // This process names its folders in today's form, so one of its id in an earlier form was
      // left by an earlier process that had the id.
      return numbers[0] != static_cast<uint64_t>(::getpid()) && process_runs(numbers[0]);
    case Owner::None: return false;
  }
  return false;
}

common::UniqueFd open_folder(const fs::path& path) {
  return common::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// Whether `path` still names the folder open as `fd`: a clean-up may have removed it meanwhile.
bool still_named(int fd, const fs::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

}  // namespace

common::Result<Folder> create(const fs::path& root, std::string_view prefix, std::string_view middle) {
  const std::string name_start =
      fmt::format("{}{}-{}-{}", prefix, ::getpid(), start_time("/proc/self/stat").value_or(0), middle);
  // A clean-up in another pid namespace, to which the name says nothing, may take a new folder in
  // the moment before its lock is held: it removes that one, or leaves it to go once this process
  // has ended, and another is made.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string pattern = (root / (name_start + std::string(kRandomLetters, 'X'))).string();
    if (::mkdtemp(pattern.data()) == nullptr) return common::fail(common::os_error_text(errno));
    fs::path path(std::move(pattern));
    common::UniqueFd fd = open_folder(path);
    if (fd.get() < 0) {
      if (errno == ENOENT) continue;
      return common::fail(common::os_error_text(errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without locks leaves the name alone to tell the owner.
      if (errno != EWOULDBLOCK) return Folder{std::move(path), std::move(fd)};
      continue;
    }
    if (still_named(fd.get(), path)) return Folder{std::move(path), std::move(fd)};
  }
  return common::fail("each new folder was taken away as it was made");
}

void for_each_left_over(const fs::path& root, std::string_view prefix, std::span<const Form> forms,
                        const std::function<bool(const Folder&)>& take) {
  const uid_t self = ::geteuid();
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const Form* form = nullptr;
    std::vector<uint64_t> numbers;
    for (const auto& candidate : forms) {
      if (auto parsed = numbers_of(rest, candidate)) {
        form = &candidate;
        numbers = std::move(*parsed);
        break;
      }
    }
    if (form == nullptr) continue;
    // Opened without following a link: a link or a file with such a name is not a run folder.
    Folder folder{it->path(), open_folder(it->path())};
    struct stat st {};
    if (folder.lock.get() < 0 || ::fstat(folder.lock.get(), &st) != 0 || st.st_uid != self) continue;
    // Held by its owner, which runs, wherever its id means something.
    if (::flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) continue;
    if (owner_runs(form->owner, numbers)) continue;
    if (form->holds_only_ours != nullptr && !form->holds_only_ours(folder.path)) continue;
    if (!take(folder)) return;
  }
}

}  // namespace platform::run_folders
