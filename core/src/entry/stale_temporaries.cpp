#include "entry/stale_temporaries.h"

#include <string_view>
#include <system_error>
#include <vector>

#include "common/files.h"
#include "logger/log.h"
#include "manager/store/device_store.h"
#include "manager/store/settings_files.h"
#include "plugin/core/paths.h"
#include "plugin/core/registry_index.h"
#include "telemetry/config.h"
#include "telemetry/crash.h"

namespace entry {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "core_lib::entry::stale_temporaries";
constexpr std::string_view kTemporarySuffix = ".json.tmp";

void remove_if_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return;
  if (fs::remove(path, ec)) {
    logger::info(kLogTarget, "[config] Removed a stale temporary file", {{"path", path}});
  } else if (ec) {
    logger::warn(kLogTarget, "[config] Failed to remove a stale temporary file",
                 {{"path", path}, {"err", common::os_error_text(ec)}});
  }
}

// The files of the configuration folder itself; a path that cannot be formed is passed over.
std::vector<fs::path> settings_files(const fs::path& config_dir) {
  std::vector<fs::path> files{
      telemetry::config::config_path(config_dir), config_dir / telemetry::crash::kFileName,
      plugin::core::PluginPaths::for_config_dir(config_dir).plugins_dir / plugin::core::registry_index::kFileName};
  if (auto core = manager::store::core_config_path(config_dir)) files.push_back(std::move(*core));
  if (auto plugins = manager::store::plugins_state_path(config_dir)) files.push_back(std::move(*plugins));
  return files;
}

}  // namespace

void remove_stale_temporaries(const fs::path& config_dir) {
  for (const auto& file : settings_files(config_dir)) remove_if_file(common::temporary_path(file));
  // The device files are named by their devices; every temporary directly in their folder is one
  // of theirs.
  auto devices = manager::store::devices_dir(config_dir);
  if (!devices) return;
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(*devices, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(kTemporarySuffix)) found.push_back(it->path());
  }
  for (const auto& path : found) remove_if_file(path);
}

}  // namespace entry
