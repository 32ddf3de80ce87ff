#include "manager/store/device_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "common/files.h"
#include "common/text.h"
#include "logger/log.h"
#include "manager/store/device_match.h"

namespace manager::store {

namespace fs = std::filesystem;
using common::fail;

namespace {

constexpr std::string_view kLogTarget = "core_lib::manager";

fs::file_time_type modified_time(const fs::path& path) {
  std::error_code ec;
  auto time = fs::last_write_time(path, ec);
  return ec ? fs::file_time_type::clock::now() : time;
}

common::Result<PersistedDeviceConfig> read_and_normalize(const fs::path& path, std::string_view device_id) {
  auto text = common::read_text_file(path);
  if (!text) return fail(fmt::format("Failed to read device config '{}': {}", path.string(), text.error()));
  auto config = PersistedDeviceConfig::from_json_text(*text);
  if (!config) return fail(fmt::format("Failed to parse device config '{}': {}", path.string(), config.error()));
  persisted::normalize_persisted_config(*config, device_id);
  return config;
}

uint64_t unix_seconds_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

common::Result<fs::path> archive_dir(const fs::path& config_dir) {
  auto devices = devices_dir(config_dir);
  if (!devices) return std::move(devices).take_error();
  fs::path dir = *devices / "archive";
  if (auto made = common::create_dirs(dir); !made) {
    return fail(fmt::format("Failed to create devices archive dir '{}': {}", dir.string(), made.error()));
  }
  return dir;
}

// "{secs}-{key}.json", or "{secs}-{key}-{n}.json" with the first free n. The key goes through the
// file-name rule, so no index key can name a place outside the archive folder.
fs::path archive_target(const fs::path& dir, std::string_view index_key, std::string_view extension = ".json") {
  std::string key = sanitize_file_name(index_key);
  uint64_t seconds = unix_seconds_now();
  fs::path target = dir / fmt::format("{}-{}{}", seconds, key, extension);
  for (uint64_t n = 1; common::metadata_readable(target); ++n) {
    target = dir / fmt::format("{}-{}-{}{}", seconds, key, n, extension);
  }
  return target;
}

// Moves a file into the archive. A source that is already gone counts as archived: the user may
// have removed it by hand, and the merge must not fail on it for ever.
common::Status archive_file(const fs::path& config_dir, const fs::path& source, std::string_view key) {
  auto dir = archive_dir(config_dir);
  if (!dir) return std::move(dir).take_error();
  fs::path target = archive_target(*dir, key);
  std::error_code ec;
  fs::rename(source, target, ec);
  if (!ec) return {};
  if (ec == std::errc::no_such_file_or_directory && !common::metadata_readable(source)) {
    logger::info(kLogTarget, "[config] Device config to archive is already gone; treating it as archived",
                 {{"path", source}, {"key", key}});
    return {};
  }
  return fail(fmt::format("Failed to archive device config '{}' -> '{}': {}", source.string(), target.string(),
                          common::os_error_text(ec)));
}

// Before a put writes over a file the preload could not read, that file is moved into the
// archive (unless it has been mended or removed since), so the user's bytes are never lost.
common::Status set_aside_unreadable(const fs::path& config_dir, DeviceConfigIndex& index, const fs::path& path) {
  auto it = std::find_if(index.unreadable.begin(), index.unreadable.end(),
                         [&](const UnreadableDeviceConfig& u) { return u.path == path; });
  if (it == index.unreadable.end()) return {};
  if (common::metadata_readable(path) && !read_and_normalize(path, path.stem().string())) {
    auto dir = archive_dir(config_dir);
    if (!dir) return std::move(dir).take_error();
    fs::path target = archive_target(*dir, path.stem().string(), ".unreadable.json");
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) {
      return fail(fmt::format("Failed to set aside unreadable device config '{}' -> '{}': {}", path.string(),
                              target.string(), common::os_error_text(ec)));
    }
    logger::warn(kLogTarget, "[config] Moved unreadable device config into the archive before writing a new one",
                 {{"path", path}, {"archive", target}});
  }
  index.unreadable.erase(it);
  return {};
}

}  // namespace

common::Result<fs::path> devices_dir(const fs::path& config_dir) {
  fs::path dir = config_dir / "devices";
  if (auto made = common::create_dirs(dir); !made) {
    return fail(fmt::format("Failed to create devices dir '{}': {}", dir.string(), made.error()));
  }
  return dir;
}

namespace {

// Where the device's file goes, without making its folder.
fs::path device_config_file(const fs::path& config_dir, std::string_view device_id) {
  return config_dir / "devices" / fmt::format("{}.json", sanitize_file_name(device_id));
}

}  // namespace

common::Result<fs::path> device_config_path(const fs::path& config_dir, std::string_view device_id) {
  if (auto dir = devices_dir(config_dir); !dir) return std::move(dir).take_error();
  return device_config_file(config_dir, device_id);
}

common::Result<std::optional<PersistedDeviceConfig>> read_device_config(const fs::path& config_dir,
                                                                        std::string_view device_id) {
  auto path = device_config_path(config_dir, device_id);
  if (!path) return std::move(path).take_error();
  if (!common::metadata_readable(*path)) return std::optional<PersistedDeviceConfig>{};
  auto config = read_and_normalize(*path, device_id);
  if (!config) return std::move(config).take_error();
  return std::optional<PersistedDeviceConfig>(std::move(*config));
}

common::Result<fs::path> write_device_config_file(const fs::path& config_dir, std::string_view device_id,
                                                  const PersistedDeviceConfig& config) {
  auto path = device_config_path(config_dir, device_id);
  if (!path) return std::move(path).take_error();
  std::string text = config.write_pretty();
  // Two writers of one file must not share its temporary file.
  std::lock_guard guard(common::file_lock(*path));
  common::WriteFailure failure{};
  if (common::write_file_atomic(*path, text, &failure)) return *path;
  switch (failure.stage) {
    case common::WriteFailure::Stage::Create:
      return fail(fmt::format("Failed to create device config '{}': {}", failure.temporary.string(), failure.os_error));
    case common::WriteFailure::Stage::Write:
      return fail(fmt::format("Failed to write device config '{}': {}", failure.temporary.string(), failure.os_error));
    case common::WriteFailure::Stage::Move:
      return fail(fmt::format("Failed to move device config '{}' -> '{}': {}", failure.temporary.string(),
                              path->string(), failure.os_error));
  }
  return *path;
}

common::Result<DeviceConfigLoad> load_device_configs(const fs::path& config_dir) {
  auto dir = devices_dir(config_dir);
  if (!dir) return std::move(dir).take_error();
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail(fmt::format("Failed to read devices dir '{}': {}", dir->string(), common::os_error_text(ec)));
  DeviceConfigLoad load;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_regular_file(type_ec) || entry.path().extension() != ".json") continue;
    std::string stem = entry.path().stem().string();
    if (!common::valid_utf8(stem)) continue;
    auto config = read_and_normalize(entry.path(), stem);
    if (!config) {
      logger::warn(kLogTarget, "[config] Skipping unreadable device config; the file is left untouched",
                   {{"path", entry.path()}, {"err", config.error()}});
      load.unreadable.push_back(UnreadableDeviceConfig{entry.path(), config.error()});
      continue;
    }
    std::error_code time_ec;
    auto modified = entry.last_write_time(time_ec);
    if (time_ec) modified = fs::file_time_type::clock::now();
    load.entries.push_back(StoredDeviceConfig{std::move(*config), stem, entry.path(), modified});
  }
  if (ec) {
    // The entries read so far still count; a broken listing must not empty the index.
    logger::warn(kLogTarget, "[config] Failed to read devices entry",
                 {{"err", fmt::format("Failed to read devices entry: {}", common::os_error_text(ec))}});
  }
  return load;
}

common::Status put_device_config(const fs::path& config_dir, DeviceConfigIndex& index, std::string_view device_id,
                                 const PersistedDeviceConfig& config) {
  std::string key(device_id);
  // The settings that could not be written are newer than any file: the entry keeps them, so a
  // merge finds them and a later put writes them.
  auto keep_unwritten = [&](std::string error) -> common::Status {
    index.entries.insert_or_assign(key, StoredDeviceConfig{config, key, device_config_file(config_dir, device_id),
                                                           fs::file_time_type::clock::now(), false});
    return fail(std::move(error));
  };
  auto target = device_config_path(config_dir, device_id);
  if (!target) return keep_unwritten(target.error());
  if (auto s = set_aside_unreadable(config_dir, index, *target); !s) return keep_unwritten(s.error());
  auto path = write_device_config_file(config_dir, device_id, config);
  if (!path) return keep_unwritten(path.error());
  index.entries.insert_or_assign(key, StoredDeviceConfig{config, key, *path, modified_time(*path)});
  return {};
}

common::Result<MergedDeviceConfig> merge_and_archive_device_configs(const fs::path& config_dir,
                                                                    DeviceConfigIndex& index,
                                                                    const DeviceConfigMergeRequest& request,
                                                                    std::string_view device_id,
                                                                    const PersistedDeviceConfig& exported) {
  auto choice = choose_device_files(index, request, device_id);
  MergedDeviceConfig result;
  result.key = choice.key;
  // A device still bound to the chosen file runs with its settings and the changes made since,
  // which may not have reached the file yet: its live settings win over the stored ones.
  const bool bound_to_choice = request.bound_id == choice.key;
  std::vector<const StoredDeviceConfig*> folded;  // whose identities and paths join the result
  std::vector<StoredDeviceConfig> secondaries;
  if (!choice.files.empty()) {
    result.config = bound_to_choice ? exported : choice.files.front()->config;
    result.stored = true;
    if (bound_to_choice) folded.push_back(choice.files.front());
    for (size_t i = 1; i < choice.files.size(); ++i) {
      folded.push_back(choice.files[i]);
      secondaries.push_back(*choice.files[i]);
    }
  } else {
    result.config = exported;
  }

  auto& section = result.config.device;
  section.merge_identity_aliases(request.identities);
  section.record_device_path(request.device_path);
  if (request.preferred_controller_id) section.preferred_controller_id = request.preferred_controller_id;
  section.last_seen_controller_id = request.active_controller_id;
  for (const auto* file : folded) {
    const auto& other = file->config.device;
    for (const auto& alias : other.identity_aliases) {
      if (std::find(section.identity_aliases.begin(), section.identity_aliases.end(), alias) ==
          section.identity_aliases.end()) {
        section.identity_aliases.push_back(alias);
      }
    }
    for (const auto& path : other.device_path_history) {
      bool known = std::any_of(section.device_path_history.begin(), section.device_path_history.end(),
                               [&](const std::string& kept) { return HardwareId::paths_equivalent(kept, path); });
      if (!known) section.device_path_history.push_back(path);
    }
  }
  persisted::normalize_persisted_config(result.config, result.key);

  // A configuration that cannot be written now is still the device's: the caller applies it and
  // writes it later (the index keeps it unwritten). The other files stay where they are until it
  // has been written.
  if (auto s = put_device_config(config_dir, index, result.key, result.config); !s) return result;

  for (const auto& secondary : secondaries) {
    // A merge primary keeps its hand-made file name; never archive the file just written.
    auto written = device_config_path(config_dir, result.key);
    if (written && *written == secondary.path) {
      index.entries.erase(secondary.key);
      continue;
    }
    // The merged file holds all the device needs; a file that cannot be archived now (a full
    // disk refuses the archive folder) stays in its place and is folded in again next time.
    if (auto s = archive_file(config_dir, secondary.path, secondary.key); !s) {
      logger::warn(kLogTarget, "[config] Failed to archive device config; it stays until the device is bound again",
                   {{"path", secondary.path}, {"err", s.error()}});
      break;
    }
    index.entries.erase(secondary.key);
  }
  return result;
}

DeviceConfigStore::DeviceConfigStore(fs::path config_dir) : config_dir_(std::move(config_dir)) {
  auto load = load_device_configs(config_dir_);
  if (!load) {
    logger::warn(kLogTarget, "[config] Failed to preload device configs; starting with an empty in-memory index",
                 {{"config_dir", config_dir_}, {"err", load.error()}});
    return;
  }
  for (auto& entry : load->entries) {
    std::string key = entry.key;
    index_.entries.insert_or_assign(std::move(key), std::move(entry));
  }
  index_.unreadable = std::move(load->unreadable);
}

common::Status DeviceConfigStore::put(std::string_view device_id, const PersistedDeviceConfig& config) {
  std::lock_guard guard(mutex_);
  return put_device_config(config_dir_, index_, device_id, config);
}

common::Result<MergedDeviceConfig> DeviceConfigStore::merge_and_archive(const DeviceConfigMergeRequest& request,
                                                                        std::string_view device_id,
                                                                        const PersistedDeviceConfig& exported) {
  std::lock_guard guard(mutex_);
  return merge_and_archive_device_configs(config_dir_, index_, request, device_id, exported);
}

std::optional<StoredDeviceConfig> DeviceConfigStore::entry(std::string_view device_id) const {
  std::lock_guard guard(mutex_);
  auto it = index_.entries.find(std::string(device_id));
  if (it == index_.entries.end()) return std::nullopt;
  return it->second;
}

common::Result<bool> DeviceConfigStore::put_unwritten(std::string_view device_id) {
  std::lock_guard guard(mutex_);
  auto it = index_.entries.find(std::string(device_id));
  if (it == index_.entries.end() || it->second.written) return false;
  const PersistedDeviceConfig config = it->second.config;
  if (auto put = put_device_config(config_dir_, index_, device_id, config); !put) return std::move(put).take_error();
  return true;
}

void DeviceConfigStore::with_index(const std::function<void(DeviceConfigIndex&)>& fn) {
  std::lock_guard guard(mutex_);
  fn(index_);
}

}  // namespace manager::store
