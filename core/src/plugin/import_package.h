#pragma once
// Plugin packages: a zip archive of plugin folders, sent by a client as bytes, unpacked into a
// private temporary folder and kept as an import session until the client installs a selection of
// its plugins or cancels. Sessions expire 30 minutes after creation, or earlier when newer ones
// need their room; the folders of open sessions are removed at shutdown (for a bounded time), and
// those a crashed or hurried run left behind at the next start, in the background.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "platform/run_folders.h"
#include "plugin/core/locales.h"
#include "plugin/core/store_change.h"

namespace plugin::import_package {

inline constexpr std::string_view kLogTarget = "core_lib::plugin::import_package";

// One plugin found in a package.
struct PackagePluginSummary {
  std::string id;
  core::locales::LocalizedText name;
  std::optional<core::locales::LocalizedText> description;
  std::string plugin_type;
  std::string version;
  std::string publisher;
  std::filesystem::path plugin_dir;  // inside the session folder; never sent to clients

  // {"id", "name", "description" (left out when absent), "pluginType", "version", "publisher"}.
  nlohmann::json to_json() const;
};

struct PackageImportSession {
  std::filesystem::path dir;
  // The folder's lock, which tells other Cores that its owner runs (platform::run_folders).
  common::UniqueFd dir_lock{-1};
  std::string source_name;
  std::vector<PackagePluginSummary> plugins;
  std::chrono::steady_clock::time_point created;
  uint64_t unpacked_bytes = 0;
};

struct CreatedSession {
  std::string session_id;
  std::string source_name;
  std::vector<PackagePluginSummary> plugins;
};

// What a package may be. Unpacked bytes count what is written, not what the archive declares.
// Folders count every folder the entry paths make, those that only lie on the way to an entry
// included; the depth of a path is the number of its components. The open sessions together
// (those still unpacking included) hold at most `max_sessions` folders and
// `max_total_unpacked_bytes`; a new package makes the oldest sessions expire until it fits.
struct PackageLimits {
  uint64_t max_package_bytes = 32ull << 20;
  uint64_t max_entries = 10'000;
  uint64_t max_unpacked_bytes = 256ull << 20;
  uint64_t max_folders = 10'000;
  size_t max_path_depth = 32;
  size_t max_sessions = 4;
  uint64_t max_total_unpacked_bytes = 512ull << 20;
};

inline constexpr std::chrono::minutes kSessionLifetime{30};
// How long shutdown spends removing the folders of open sessions; the rest goes at the next start.
inline constexpr std::chrono::milliseconds kShutdownRemovalTime{2000};
inline constexpr std::string_view kSessionDirPrefix = "corvalt-plugin-import-";

// The display name of a package: the file name's last component (read as a Windows path) without
// ".corplugin" or else ".zip", trimmed; "plugin-package" when nothing is left.
std::string source_name_from_file_name(std::string_view file_name);

// The relative path an archive entry unpacks to, or nothing when its name is unsafe (a NUL, or
// more ".." than components). A drive or share prefix and a leading root are dropped.
std::optional<std::filesystem::path> safe_entry_path(std::string_view stored_name);

// The open sessions. Core uses one process-wide store; tests make their own with their own clock
// and temporary folder.
class SessionStore {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit SessionStore(std::filesystem::path temp_root = {}, Clock clock = {}, PackageLimits limits = {});
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  common::Result<CreatedSession> create_import_session(std::string_view file_name, std::string_view package);
  // Copies of the session's records whose ids are listed, in session order.
  common::Result<std::vector<PackagePluginSummary>> session_plugins(std::string_view session_id,
                                                                    const std::vector<std::string>& plugin_ids);
  // Stages the listed plugins of the session into `change` (which installs them all or none once
  // committed) and ends the session whenever it was found. The ids staged, in session order.
  common::Result<std::vector<std::string>> install_from_session(std::string_view session_id,
                                                                const std::vector<std::string>& plugin_ids,
                                                                core::store_change::StoreChange& change);
  void cancel_import_session(std::string_view session_id);
  // Ends every session and removes its folder (shutdown), spending at most `removal_time` on the
  // removal: what is left then stays for the next start.
  void close_all(std::chrono::milliseconds removal_time = kShutdownRemovalTime);
  size_t open_count();

 private:
  // Takes the expired sessions out; the caller removes their folders outside the lock.
  std::vector<PackageImportSession> take_expired_locked();
  void remove_expired();
  // Makes room for one more unpack (oldest sessions first) and reserves its byte budget; the
  // budget, or an error when the unpacks in progress already take every place.
  common::Result<uint64_t> reserve_unpack(std::vector<PackageImportSession>& ended);
  void release_unpack(uint64_t budget);

  std::filesystem::path temp_root_;
  Clock clock_;
  PackageLimits limits_;
  std::mutex mutex_;
  std::map<std::string, PackageImportSession, std::less<>> sessions_;
  size_t unpacking_ = 0;         // unpacks in progress
  uint64_t reserved_bytes_ = 0;  // their budgets
  uint64_t open_bytes_ = 0;      // unpacked bytes of the open sessions
};

// Removes the session folders under `temp_root` (the system's temporary folder when empty) that
// belong to this user but to no running process (platform::run_folders): what a killed Core left
// behind. A stop request ends it between two removals; what is left stays for the next call. Core
// runs it on a thread of its own at start, so a large folder never holds up the listener. One
// line says how many went (none when none did), also when stopped; each that cannot go is warned of.
void remove_stale_session_dirs(const std::filesystem::path& temp_root = {}, std::stop_token stop = {});

// The process-wide store (system temporary folder, steady clock, default limits).
SessionStore& sessions();

// Removes a session folder; a failure is logged as "[plugins] Failed to clean up temp dir".
void remove_temp_dir(const std::filesystem::path& dir);

}  // namespace plugin::import_package
