#include "plugin/core/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/files.h"
#include "common/result.h"
#include "common/text.h"
#include "logger/log.h"
#include "plugin/core/registry.h"

namespace plugin::core::scan {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "core_lib::plugin::core::scan";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

common::Result<void> require_regular(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return common::fail(common::os_error_text(EISDIR));
  return common::fail("not a regular file");
}

// The whole manifest as UTF-8 text. Only a regular file is read: a FIFO or a device named
// manifest.json would block the scan or never end. The type is checked before opening, the open
// cannot block, and the opened file is checked again in case it was swapped in between.
common::Result<std::string> read_manifest_text(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return common::fail(common::os_error_text(errno));
  if (auto regular = require_regular(st); !regular) return std::move(regular).take_error();
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return common::fail(common::os_error_text(errno));
  if (::fstat(fd.get(), &st) != 0) return common::fail(common::os_error_text(errno));
  if (auto regular = require_regular(st); !regular) return std::move(regular).take_error();
  std::string text;
  if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return common::fail(common::os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (!common::valid_utf8(text)) return common::fail("stream did not contain valid UTF-8");
  return text;
}

// Something is there, links followed.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool regular_file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool directory_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<ScannedPlugin> scan_roots(std::vector<fs::path> dirs, uint32_t max_depth) {
  std::vector<ScannedPlugin> out;
  for (const auto& dir : dirs) {
    if (auto made = common::create_dirs(dir); !made) {
      logger::warn(kLogTarget, "[plugins] Failed to create plugin dir", {{"dir", dir}, {"err", made.error()}});
    }
    if (!something_at(dir)) continue;
    scan_dir(dir, 0, max_depth, out);
  }
  return out;
}

void scan_dir(const fs::path& dir, uint32_t depth, uint32_t max_depth, std::vector<ScannedPlugin>& out) {
  if (depth > max_depth) return;
  // A folder with a manifest is a plugin, whatever the manifest turns out to be; its subfolders
  // are never searched.
  auto manifest = dir / "manifest.json";
  if (something_at(manifest)) {
    if (auto plugin = read_plugin(dir, manifest)) out.push_back(std::move(*plugin));
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logger::warn(kLogTarget, "[plugins] Failed to read dir", {{"dir", dir}, {"err", common::os_error_text(ec)}});
    return;
  }
  // Listing order, unsorted.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    if (directory_at(path)) scan_dir(path, depth + 1, max_depth, out);
  }
}

std::optional<ScannedPlugin> read_plugin(const fs::path& dir, const fs::path& manifest_path) {
  auto text = read_manifest_text(manifest_path);
  if (!text) {
    logger::warn(kLogTarget, "[plugins] Failed to read manifest", {{"file", manifest_path}, {"err", text.error()}});
    return std::nullopt;
  }
  auto manifest = read_plugin_manifest(*text);
  if (!manifest) {
    logger::warn(kLogTarget, "[plugins] Invalid manifest JSON", {{"file", manifest_path}, {"err", manifest.error()}});
    return std::nullopt;
  }
  auto entry = registry::resolve_plugin_path(dir, manifest->entry, "Entry script");
  if (!entry) {
    logger::warn(kLogTarget, "[plugins] Invalid plugin entry path", {{"dir", dir}, {"err", entry.error()}});
    return std::nullopt;
  }
  if (!regular_file_at(*entry)) {
    logger::warn(kLogTarget, "[plugins] Entry script not found in plugin dir",
                 {{"dir", dir}, {"entry", manifest->entry}});
    return std::nullopt;
  }
  return ScannedPlugin{dir, std::move(*text), std::move(*manifest), std::move(*entry), false};
}

std::set<std::string> collect_scanned_ids(std::vector<ScannedPlugin> plugins) {
  std::set<std::string> ids;
  for (auto& plugin : plugins) ids.insert(std::move(plugin.manifest.id));
  return ids;
}

bool is_path_in_use(const fs::path&, bool) { return false; }

}  // namespace plugin::core::scan
