#include "plugin/import_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "logger/log.h"
#include "platform/run_folders.h"
#include "plugin/core/import.h"
#include "plugin/core/registry_index.h"
#include "plugin/core/scan.h"
#include "plugin/core/store_change.h"

namespace plugin::import_package {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidArchive = "Invalid .corplugin archive: ";
constexpr std::string_view kUnknownSession = "Unknown or expired import session: ";

std::atomic<uint64_t> g_folder_counter{0};
std::atomic<uint64_t> g_session_counter{0};

// "<pid>-<start>-<ms>-<counter>-XXXXXX" as session folders are named now; "<pid>-<ms>-<counter>-"
// and "<ms>-<counter>-" before the random letters as earlier versions named them.
constexpr platform::run_folders::Form kSessionDirForms[] = {
    {.numbers = 4, .owner = platform::run_folders::Owner::ProcessAndStart},
    {.numbers = 3, .owner = platform::run_folders::Owner::Process},
    {.numbers = 2, .owner = platform::run_folders::Owner::None, .first_digits = 13},
};

// Since 1970 in the unit; a clock before 1970 counts as 0.
template <class Unit>
uint64_t since_epoch() {
  auto count = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' &&
         ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
}

uint16_t u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | (static_cast<uint32_t>(u16(b, at + 2)) << 16); }
uint64_t u64(std::string_view b, size_t at) { return u32(b, at) | (static_cast<uint64_t>(u32(b, at + 4)) << 32); }

// Whether `length` bytes from `at` lie within `b`. The offsets come from the archive and may be
// anything up to 2^64 - 1, so `at + length` could wrap; the size minus the length cannot.
bool holds(std::string_view b, uint64_t at, uint64_t length) { return length <= b.size() && at <= b.size() - length; }

// The entry names exactly as the central directory stores them. The archive reader turns a NUL
// in a name into a blank, which would hide a name that must be refused. Nothing when the
// directory cannot be walked here (the reader's names are used then).
std::optional<std::vector<std::string>> raw_entry_names(std::string_view b) {
  if (b.size() < 22) return std::nullopt;
  size_t eocd = std::string_view::npos;
  const size_t lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
  for (size_t at = b.size() - 22 + 1; at-- > lowest;) {
    if (u32(b, at) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::nullopt;
  uint64_t count = u16(b, eocd + 10);
  uint64_t offset = u32(b, eocd + 16);
  if ((count == 0xFFFF || offset == 0xFFFFFFFF) && eocd >= 20 && u32(b, eocd - 20) == 0x07064b50) {
    uint64_t z64 = u64(b, eocd - 20 + 8);
    if (!holds(b, z64, 56) || u32(b, z64) != 0x06064b50) return std::nullopt;
    count = u64(b, z64 + 32);
    offset = u64(b, z64 + 48);
  }
  std::vector<std::string> names;
  uint64_t at = offset;
  for (uint64_t i = 0; i < count; ++i) {
    if (!holds(b, at, 46) || u32(b, at) != 0x02014b50) return std::nullopt;
    uint64_t name_len = u16(b, at + 28);
    uint64_t extra_len = u16(b, at + 30);
    uint64_t comment_len = u16(b, at + 32);
    if (!holds(b, at + 46, name_len)) return std::nullopt;
    names.emplace_back(b.substr(at + 46, name_len));
    at += 46 + name_len + extra_len + comment_len;
  }
  return names;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipCloser>;
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

std::string path_text(const fs::path& path) { return path.string(); }

// One archive entry, checked and waiting to be written.
struct PlannedEntry {
  zip_uint64_t index = 0;
  fs::path relative;  // below the session folder; empty for the folder itself
  bool is_folder = false;
};

// The distinct folders a set of entry paths makes, as a tree of (parent, name) pairs: each
// component is looked at once, however deep the path.
class FolderCount {
 public:
  // Adds the folders of one entry: those its path passes through, and the path itself for a
  // folder entry. False once there are more than `limit`.
  bool add(const fs::path& relative, bool is_folder, uint64_t limit) {
    const std::string& text = relative.native();
    size_t parent = 0;  // the session folder
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('/', start);
      if (end == std::string::npos) {
        if (!is_folder) break;  // the file itself
        end = text.size();
      }
      auto [it, added] = ids_.try_emplace(Key{parent, text.substr(start, end - start)}, ids_.size() + 1);
      if (added && ids_.size() > limit) return false;
      parent = it->second;
      start = end + 1;
    }
    return true;
  }

 private:
  struct Key {
    size_t parent;
    std::string name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<std::string>()(key.name) ^ (key.parent * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_map<Key, size_t, KeyHash> ids_;
};

using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens the folder `name` below `parent` (AT_FDCWD: a path), links not followed.
Dir open_dir(int parent, const char* name) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Dir();
  Dir dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return dir;
}

common::Error removal_failure(const fs::path& path, int error) {
  return common::fail(fmt::format("{}: {}", path_text(path), common::os_error_text(error)));
}

// Removes every entry of the open folder `dir`, links not followed; false when `stop` says so
// before the work is done (what is left stays). Entries are removed relative to their folder's
// descriptor, so a deep tree costs no more per entry than a flat one; an empty folder goes with
// one call.
common::Result<bool> remove_entries(const Dir& dir, const fs::path& shown, const std::function<bool()>& stop) {
  const int fd = ::dirfd(dir.get());
  std::vector<std::pair<std::string, bool>> entries;  // name, maybe a folder
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN);
  }
  for (const auto& [name, maybe_folder] : entries) {
    if (stop && stop()) return false;
    const char* text = name.c_str();
    if (maybe_folder) {
      // An empty folder goes with one call; a full one is emptied first.
      if (::unlinkat(fd, text, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
      if (errno == ENOTEMPTY || errno == EEXIST) {
        Dir sub = open_dir(fd, text);
        if (!sub) return removal_failure(shown / name, errno);
        auto inner = remove_entries(sub, shown / name, stop);
        if (!inner || !*inner) return inner;
        sub.reset();
        if (::unlinkat(fd, text, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        return removal_failure(shown / name, errno);
      }
      if (errno != ENOTDIR) return removal_failure(shown / name, errno);
    }
    if (::unlinkat(fd, text, 0) != 0 && errno != ENOENT) return removal_failure(shown / name, errno);
  }
  return true;
}

// How a removal of a session folder ended.
enum class Removal {
  Gone,
  Failed,   // logged; trying again would fail again
  Stopped,  // `stop` ended it first: the rest waits for a later removal
};

// Removes a session folder with everything in it.
Removal remove_session_dir(const fs::path& dir, const std::function<bool()>& stop) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Removal::Gone;
  auto failed = [&](std::string error) {
    logger::warn(kLogTarget, "[plugins] Failed to clean up temp dir", {{"dir", dir}, {"err", std::move(error)}});
    return Removal::Failed;
  };
  if (!S_ISDIR(st.st_mode)) {
    return ::unlink(dir.c_str()) == 0 || errno == ENOENT ? Removal::Gone : failed(common::os_error_text(errno));
  }
  if (Dir opened = open_dir(AT_FDCWD, dir.c_str()); !opened) {
    return failed(common::os_error_text(errno));
  } else if (auto removed = remove_entries(opened, dir, stop); !removed) {
    return failed(removed.error());
  } else if (!*removed) {
    return Removal::Stopped;
  }
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return failed(common::os_error_text(errno));
  return Removal::Gone;
}

// Writes one entry's content; false with the message on failure. `written` counts every byte
// written so far by the whole unpack.
common::Status extract_file(zip_t* archive, uint64_t index, const fs::path& target, uint64_t& written,
                            uint64_t max_written) {
  common::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    return common::fail(fmt::format("Failed to create file {}: {}", path_text(target), common::os_error_text(errno)));
  }
  ZipFile file(zip_fopen_index(archive, index, 0));
  if (!file) {
    return common::fail(fmt::format("Failed to extract file {}: {}", path_text(target), zip_strerror(archive)));
  }
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
    if (n < 0) {
      return common::fail(
          fmt::format("Failed to extract file {}: {}", path_text(target), zip_file_strerror(file.get())));
    }
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    if (written > max_written) {
      return common::fail(fmt::format("{}unpacked size exceeds the limit of {} bytes", kInvalidArchive, max_written));
    }
    if (auto stored = common::write_all(fd.get(), std::string_view(buffer.data(), static_cast<size_t>(n))); !stored) {
      return common::fail(fmt::format("Failed to extract file {}: {}", path_text(target), stored.error()));
    }
  }
  if (fd.close() != 0) {
    return common::fail(fmt::format("Failed to extract file {}: {}", path_text(target), common::os_error_text(errno)));
  }
  return {};
}

// Unpacks into `dir`, writing at most `max_unpacked_bytes`; the number of bytes written.
common::Result<uint64_t> unpack(std::string_view package, const fs::path& dir, const PackageLimits& limits,
                                uint64_t max_unpacked_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return common::fail(fmt::format("{}{}", kInvalidArchive, text));
  }
  ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return common::fail(fmt::format("{}{}", kInvalidArchive, text));
  }
  zip_error_fini(&error);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) return common::fail(fmt::format("{}{}", kInvalidArchive, zip_strerror(archive.get())));
  if (static_cast<uint64_t>(count) > limits.max_entries) {
    return common::fail(
        fmt::format("{}too many entries ({}, the limit is {})", kInvalidArchive, count, limits.max_entries));
  }
  auto raw_names = raw_entry_names(package);
  if (raw_names && raw_names->size() != static_cast<size_t>(count)) raw_names.reset();
  // Every name is checked before anything is written, so a refused package costs no folders.
  std::vector<PlannedEntry> planned;
  planned.reserve(static_cast<size_t>(count));
  FolderCount folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return common::fail(fmt::format("Failed to read archive entry {}: {}", i, zip_strerror(archive.get())));
    }
    std::string name = raw_names ? (*raw_names)[static_cast<size_t>(i)] : std::string(st.name);
    const bool is_folder = !name.empty() && is_separator(name.back());
    auto relative = safe_entry_path(name);
    if (!relative || (relative->empty() && !is_folder)) {
      return common::fail(fmt::format("Archive contains an unsafe path: {}", name));
    }
    const auto depth = static_cast<size_t>(std::distance(relative->begin(), relative->end()));
    if (depth > limits.max_path_depth) {
      return common::fail(fmt::format("{}path too deep ({} levels, the limit is {}): {}", kInvalidArchive, depth,
                                      limits.max_path_depth, name));
    }
    planned.push_back({index, std::move(*relative), is_folder});
  }
  for (const auto& entry : planned) {
    if (!folders.add(entry.relative, entry.is_folder, limits.max_folders)) {
      return common::fail(fmt::format("{}too many folders (more than {}, counting those the entry paths pass through)",
                                      kInvalidArchive, limits.max_folders));
    }
  }
  uint64_t written = 0;
  for (const auto& entry : planned) {
    auto target = entry.relative.empty() ? dir : dir / entry.relative;
    if (entry.is_folder) {
      if (auto made = common::create_dirs(target); !made) {
        return common::fail(fmt::format("Failed to create dir {}: {}", path_text(target), made.error()));
      }
      continue;
    }
    if (auto made = common::create_dirs(target.parent_path()); !made) {
      return common::fail(fmt::format("Failed to create dir {}: {}", path_text(target.parent_path()), made.error()));
    }
    if (auto extracted = extract_file(archive.get(), entry.index, target, written, max_unpacked_bytes); !extracted) {
      return std::move(extracted).take_error();
    }
  }
  return written;
}

// Unpacks the package into a new session folder: the folder and the bytes written.
common::Result<std::pair<platform::run_folders::Folder, uint64_t>> unpack_into_new_dir(const fs::path& temp_root,
                                                                                       std::string_view package,
                                                                                       std::string_view source_name,
                                                                                       const PackageLimits& limits,
                                                                                       uint64_t budget) {
  std::error_code ec;
  fs::path root = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
  if (ec) return common::fail(fmt::format("Failed to create temp dir: {}", common::os_error_text(ec)));
  // Named for this run, so that the next start can tell a killed run's folder from one of a Core
  // still running.
  auto made = platform::run_folders::create(
      root, kSessionDirPrefix,
      fmt::format("{}-{}-", since_epoch<std::chrono::milliseconds>(), g_folder_counter.fetch_add(1)));
  if (!made) return common::fail(fmt::format("Failed to create temp dir: {}", made.error()));
  const fs::path dir = made->path;
  logger::info(
      kLogTarget, "[plugins] Extracting plugin package",
      {{"source_name", std::string(source_name)}, {"dir", dir}, {"size", static_cast<uint64_t>(package.size())}});
  auto unpacked = unpack(package, dir, limits, budget);
  if (!unpacked) {
    remove_temp_dir(dir);
    return std::move(unpacked).take_error();
  }
  logger::info(kLogTarget, "[plugins] Package extraction completed", {{"dir", dir}});
  return std::pair{std::move(*made), *unpacked};
}

// The plugins of an unpacked package. A plugin whose entry path would lead out of its folder
// refuses the whole package, as an unsafe entry name does, naming the plugin and the reason.
common::Result<std::vector<PackagePluginSummary>> summarize(const fs::path& dir) {
  std::vector<PackagePluginSummary> out;
  std::vector<core::scan::LeftOut> left_out;
  auto found = core::scan::scan_roots({dir}, 3, &left_out);
  for (const auto& plugin : left_out) {
    if (!plugin.unsafe_entry) continue;
    std::error_code ec;
    auto folder = fs::relative(plugin.dir, dir, ec);
    const std::string where = ec || folder == "." ? std::string() : fmt::format(" in folder '{}'", path_text(folder));
    return common::fail(fmt::format("{}plugin '{}'{}: {}", kInvalidArchive, plugin.id, where, plugin.reason));
  }
  for (auto& plugin : found) {
    // Refused here, not at the install: no change of the store could record it.
    if (auto recordable = core::store_change::record::check_id(plugin.manifest.id); !recordable) {
      std::error_code ec;
      auto folder = fs::relative(plugin.dir, dir, ec);
      return common::fail(fmt::format("{}the plugin in folder '{}': {}", kInvalidArchive,
                                      common::utf8_escaped(ec ? plugin.dir.string() : folder.string()),
                                      recordable.error()));
    }
    auto locales = core::locales::load_locales(plugin.dir / "locales");
    PackagePluginSummary summary;
    summary.id = plugin.manifest.id;
    summary.name = core::locales::lookup_locale_key(plugin.manifest.name, locales);
    if (plugin.manifest.description) {
      summary.description = core::locales::lookup_locale_key(*plugin.manifest.description, locales);
    }
    summary.plugin_type = plugin.manifest.type;
    summary.version = plugin.manifest.version;
    summary.publisher = plugin.manifest.publisher;
    summary.plugin_dir = plugin.dir;
    out.push_back(std::move(summary));
  }
  return out;
}

// Stages every chosen plugin into the change: a package installs whole or not at all.
common::Result<std::vector<std::string>> stage_chosen(const PackageImportSession& session,
                                                      const std::set<std::string, std::less<>>& wanted,
                                                      core::store_change::StoreChange& change) {
  std::vector<std::string> staged;
  for (const auto& plugin : session.plugins) {
    if (!wanted.contains(plugin.id)) continue;
    core::RegistryEntry entry{core::hashed_dir_name(plugin.id),
                              plugin.plugin_type,
                              plugin.version,
                              plugin.publisher,
                              core::RegistrySource::Package,
                              core::registry_index::imported_at_now()};
    if (auto added = change.stage_install(plugin.plugin_dir, plugin.id, std::move(entry)); !added) {
      return std::move(added).take_error();
    }
    staged.push_back(plugin.id);
  }
  return staged;
}

}  // namespace

nlohmann::json PackagePluginSummary::to_json() const {
  nlohmann::json out = {{"id", id},
                        {"name", name.to_json()},
                        {"pluginType", plugin_type},
                        {"version", version},
                        {"publisher", publisher}};
  if (description) out["description"] = description->to_json();
  return out;
}

std::string source_name_from_file_name(std::string_view file_name) {
  std::string_view trimmed = common::trim_unicode(file_name);
  std::string_view stem = trimmed;
  while (!stem.empty() && is_separator(stem.back())) stem.remove_suffix(1);
  size_t cut = stem.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? stem : stem.substr(cut + 1);
  if (cut == std::string_view::npos && is_drive_prefix(last)) last.remove_prefix(2);
  if (last.empty() || last == "..") last = trimmed;
  std::string_view name = last;
  if (name.ends_with(".corplugin")) {
    name.remove_suffix(std::string_view(".corplugin").size());
  } else if (name.ends_with(".zip")) {
    name.remove_suffix(std::string_view(".zip").size());
  }
  name = common::trim_unicode(name);
  return name.empty() ? std::string("plugin-package") : std::string(name);
}

std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_separator(name[i])) {
      parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  size_t first = 0;
  // "\\server\share\...": the share prefix goes with the root.
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) first = std::min<size_t>(parts.size(), 4);
  std::vector<std::string_view> taken;
  for (size_t i = first; i < parts.size(); ++i) {
    auto part = parts[i];
    if (i == first && is_drive_prefix(part)) part.remove_prefix(2);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (taken.empty()) return std::nullopt;
      taken.pop_back();
      continue;
    }
    taken.push_back(part);
  }
  fs::path out;
  for (auto part : taken) out /= fs::path(std::string(part));
  return out;
}

void remove_temp_dir(const fs::path& dir) { remove_session_dir(dir, {}); }

SessionStore::SessionStore(fs::path temp_root, Clock clock, PackageLimits limits)
    : temp_root_(std::move(temp_root)), clock_(std::move(clock)), limits_(limits) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

SessionStore::~SessionStore() { close_all(); }

std::vector<PackageImportSession> SessionStore::take_expired_locked() {
  std::vector<PackageImportSession> expired;
  const auto now = clock_();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.created >= kSessionLifetime) {
      logger::info(kLogTarget, "[plugins] Package import session expired", {{"session_id", it->first}});
      open_bytes_ -= it->second.unpacked_bytes;
      expired.push_back(std::move(it->second));
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

common::Result<uint64_t> SessionStore::reserve_unpack(std::vector<PackageImportSession>& ended) {
  std::lock_guard lock(mutex_);
  auto expire_oldest = [&] {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    logger::info(kLogTarget, "[plugins] Package import session expired",
                 {{"session_id", oldest->first}, {"reason", "room for a newer package"}});
    open_bytes_ -= oldest->second.unpacked_bytes;
    ended.push_back(std::move(oldest->second));
    sessions_.erase(oldest);
  };
  while (!sessions_.empty() && sessions_.size() + unpacking_ >= limits_.max_sessions) expire_oldest();
  while (!sessions_.empty() &&
         open_bytes_ + reserved_bytes_ + limits_.max_unpacked_bytes > limits_.max_total_unpacked_bytes) {
    expire_oldest();
  }
  const uint64_t used = open_bytes_ + reserved_bytes_;
  const uint64_t room = used < limits_.max_total_unpacked_bytes ? limits_.max_total_unpacked_bytes - used : 0;
  const uint64_t budget = std::min(limits_.max_unpacked_bytes, room);
  if (unpacking_ >= limits_.max_sessions || budget == 0) {
    return common::fail(
        fmt::format("Too many plugin packages are being imported at once (at most {})", limits_.max_sessions));
  }
  ++unpacking_;
  reserved_bytes_ += budget;
  return budget;
}

void SessionStore::release_unpack(uint64_t budget) {
  std::lock_guard lock(mutex_);
  --unpacking_;
  reserved_bytes_ -= budget;
}

void SessionStore::remove_expired() {
  std::vector<PackageImportSession> expired;
  {
    std::lock_guard lock(mutex_);
    expired = take_expired_locked();
  }
  for (const auto& session : expired) remove_temp_dir(session.dir);
}

common::Result<CreatedSession> SessionStore::create_import_session(std::string_view file_name,
                                                                   std::string_view package) {
  remove_expired();
  auto source_name = source_name_from_file_name(file_name);
  if (package.size() > limits_.max_package_bytes) {
    return common::fail(fmt::format("{}package is {} bytes, the limit is {}", kInvalidArchive, package.size(),
                                    limits_.max_package_bytes));
  }
  std::vector<PackageImportSession> ended;
  auto budget = reserve_unpack(ended);
  for (const auto& session : ended) remove_temp_dir(session.dir);
  if (!budget) return std::move(budget).take_error();
  auto created = unpack_into_new_dir(temp_root_, package, source_name, limits_, *budget);
  release_unpack(*budget);
  if (!created) return std::move(created).take_error();
  auto& [folder, unpacked_bytes] = *created;
  const fs::path dir = folder.path;
  auto plugins = summarize(dir);
  if (!plugins) {
    remove_temp_dir(dir);
    return std::move(plugins).take_error();
  }
  auto session_id = fmt::format("pkg-{}-{}", since_epoch<std::chrono::nanoseconds>(), g_session_counter.fetch_add(1));
  {
    std::lock_guard lock(mutex_);
    open_bytes_ += unpacked_bytes;
    sessions_.insert_or_assign(
        session_id, PackageImportSession{dir, std::move(folder.lock), source_name, *plugins, clock_(), unpacked_bytes});
  }
  logger::info(kLogTarget, "[plugins] Package import session created",
               {{"session_id", session_id}, {"source_name", source_name}});
  return CreatedSession{std::move(session_id), std::move(source_name), std::move(*plugins)};
}

common::Result<std::vector<PackagePluginSummary>> SessionStore::session_plugins(
    std::string_view session_id, const std::vector<std::string>& plugin_ids) {
  remove_expired();
  std::set<std::string, std::less<>> wanted(plugin_ids.begin(), plugin_ids.end());
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return common::fail(fmt::format("{}{}", kUnknownSession, session_id));
  std::vector<PackagePluginSummary> out;
  for (const auto& plugin : it->second.plugins) {
    if (wanted.contains(plugin.id)) out.push_back(plugin);
  }
  return out;
}

common::Result<std::vector<std::string>> SessionStore::install_from_session(std::string_view session_id,
                                                                            const std::vector<std::string>& plugin_ids,
                                                                            core::store_change::StoreChange& change) {
  remove_expired();
  PackageImportSession session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return common::fail(fmt::format("{}{}", kUnknownSession, session_id));
    session = std::move(it->second);
    open_bytes_ -= session.unpacked_bytes;
    sessions_.erase(it);
  }
  std::set<std::string, std::less<>> wanted(plugin_ids.begin(), plugin_ids.end());
  auto result = stage_chosen(session, wanted, change);
  // The session's folder stays until the change ends: the plugins' data files are staged again
  // from it when a plugin removes them as it stops.
  change.at_end([dir = session.dir] { remove_temp_dir(dir); });
  return result;
}

void SessionStore::cancel_import_session(std::string_view session_id) {
  remove_expired();
  std::optional<PackageImportSession> session;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    open_bytes_ -= session->unpacked_bytes;
    sessions_.erase(it);
  }
  remove_temp_dir(session->dir);
  logger::info(kLogTarget, "[plugins] Package import session cancelled", {{"session_id", std::string(session_id)}});
}

void SessionStore::close_all(std::chrono::milliseconds removal_time) {
  std::map<std::string, PackageImportSession, std::less<>> open;
  {
    std::lock_guard lock(mutex_);
    open.swap(sessions_);
    open_bytes_ = 0;
  }
  const auto until = std::chrono::steady_clock::now() + removal_time;
  auto out_of_time = [until] { return std::chrono::steady_clock::now() >= until; };
  for (const auto& [id, session] : open) {
    if (remove_session_dir(session.dir, out_of_time) == Removal::Stopped) {
      logger::info(kLogTarget, "[plugins] Package import folder left for the next start", {{"dir", session.dir}});
    }
  }
}

size_t SessionStore::open_count() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void remove_stale_session_dirs(const fs::path& temp_root, std::stop_token stop) {
  std::error_code ec;
  fs::path root = temp_root.empty() ? fs::temp_directory_path(ec) : temp_root;
  if (ec) return;
  // One line for all that went, however many: a line per folder would push the start's own lines
  // out of core.log. A folder that cannot go still has its warning.
  uint64_t removed = 0;
  platform::run_folders::for_each_left_over(
      root, kSessionDirPrefix, kSessionDirForms, [&](const platform::run_folders::Folder& folder) {
        if (stop.stop_requested()) return false;
        switch (remove_session_dir(folder.path, [&stop] { return stop.stop_requested(); })) {
          case Removal::Gone: ++removed; return true;
          case Removal::Failed: return true;
          case Removal::Stopped: break;
        }
        logger::info(kLogTarget, "[plugins] Package import folder left for the next start", {{"dir", folder.path}});
        return false;
      });
  if (removed > 0) {
    logger::info(kLogTarget, "[plugins] Removed package import folders left by earlier runs", {{"count", removed}});
  }
}

SessionStore& sessions() {
  static SessionStore store;
  return store;
}

}  // namespace plugin::import_package
