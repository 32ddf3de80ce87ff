#include "common/files.h"
#include "common/fd.h"

#include "common/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

namespace common {
namespace {}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  // Only a regular file is read: a FIFO or a device would block the reader or never end. The type
  // is checked before opening, the open cannot block, and the opened file is checked again in case
  // it was swapped in between.
  auto require_regular = [](const struct stat& st) -> Result<void> {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    return fail("not a regular file");
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (auto regular = require_regular(st); !regular) return std::move(regular).take_error();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (auto regular = require_regular(st); !regular) return std::move(regular).take_error();
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool directory_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::filesystem::path temporary_path(const std::filesystem::path& target) {
  auto tmp = target;
  tmp.replace_extension("json.tmp");
  return tmp;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, WriteFailure* failure) {
  auto tmp = temporary_path(target);
  // A temporary file that never became the target is removed: on a full disk it would stay
  // behind empty or cut short.
  auto failed = [&](WriteFailure::Stage stage, std::string text) -> Result<void> {
    if (stage != WriteFailure::Stage::Create) ::unlink(tmp.c_str());
    if (failure != nullptr) *failure = WriteFailure{stage, tmp, text};
    return fail(std::move(text));
  };
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return failed(WriteFailure::Stage::Create, os_error_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return failed(WriteFailure::Stage::Write, written.error());
  if (fd.close() != 0) return failed(WriteFailure::Stage::Write, os_error_text(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return failed(WriteFailure::Stage::Move, os_error_text(errno));
  return {};
}

std::mutex& file_lock(const std::filesystem::path& path) {
  // Never shrinks: one small mutex per settings file the process ever touched.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  auto key = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) key = path.lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Result<void> create_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(os_error_text(ec));
  // create_directories reports success for an existing non-folder only on some paths.
  if (!std::filesystem::is_directory(dir, ec)) return fail(os_error_text(EEXIST));
  return {};
}

}  // namespace common
