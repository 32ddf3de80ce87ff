#pragma once
// The device configuration store: one file per device in "<config>/devices", an in-memory index
// of them, and the merge that folds the files of one device together and archives the rest in
// "devices/archive".
//
// The free functions work on an index that the caller has locked; `DeviceConfigStore` bundles
// the configuration folder, the index and its mutex for callers that want both.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "manager/persisted.h"
#include "model/identity.h"

namespace manager::store {

struct StoredDeviceConfig {
  PersistedDeviceConfig config;
  std::string key;  // the file stem when loaded, the device id given to put since
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
  // False when the last put of this entry could not be written (a full disk, a read-only folder):
  // the entry holds the settings the device last had, its file (if any) older ones.
  bool written = true;
};

// A device file the preload could not read or parse. It is left exactly as it is: never written
// over by a put, never archived by a merge, until it reads again.
struct UnreadableDeviceConfig {
  std::filesystem::path path;
  std::string error;
};

struct DeviceConfigIndex {
  std::unordered_map<std::string, StoredDeviceConfig> entries;
  std::vector<UnreadableDeviceConfig> unreadable;
};

struct DeviceConfigLoad {
  std::vector<StoredDeviceConfig> entries;
  std::vector<UnreadableDeviceConfig> unreadable;
};

// Another device present while one is rebound.
struct PresentDevice {
  std::vector<std::string> identity_keys;  // of its candidates
  std::string location;                    // where it is plugged in
  std::optional<std::string> id;           // set once it is bound: the file of that id is its own
};

// What a rebinding device tells the merge.
struct DeviceConfigMergeRequest {
  std::vector<DeviceIdentity> identities;
  std::string device_path;
  std::string active_controller_id;  // empty when no candidate is active
  std::optional<std::string> preferred_controller_id;
  std::string location;  // where the device is plugged in
  std::vector<PresentDevice> others;
  // The id of the file the device was bound to earlier in this run: it keeps that file.
  std::optional<std::string> bound_id;
};

struct MergedDeviceConfig {
  PersistedDeviceConfig config;
  std::string key;      // the device id the configuration is now stored under
  bool stored = false;  // the configuration is that of stored files, not the device's export
};

// "<config>/devices", created with its parents when missing.
common::Result<std::filesystem::path> devices_dir(const std::filesystem::path& config_dir);
// "<config>/devices/<sanitize_file_name(id)>.json"; creates the devices folder.
common::Result<std::filesystem::path> device_config_path(const std::filesystem::path& config_dir,
                                                         std::string_view device_id);
// Nothing when the file does not exist; otherwise the file parsed and normalised with the id.
common::Result<std::optional<PersistedDeviceConfig>> read_device_config(const std::filesystem::path& config_dir,
                                                                        std::string_view device_id);
// Writes the pretty text through "<id>.json.tmp" and a rename; gives the file's path.
common::Result<std::filesystem::path> write_device_config_file(const std::filesystem::path& config_dir,
                                                               std::string_view device_id,
                                                               const PersistedDeviceConfig& config);
// Reads every "*.json" directly in the devices folder. A file that cannot be read or parsed is
// logged and reported in `unreadable`, and the others still load; only a folder that cannot be
// created or listed fails the call. Changes no file.
common::Result<DeviceConfigLoad> load_device_configs(const std::filesystem::path& config_dir);
// Writes the device's file and replaces its index entry. Refuses to write over a file listed as
// unreadable while it still fails to parse. A write that fails still replaces the index entry,
// marked unwritten: what the device last had is what a later merge finds, and what is written
// once the file can be.
common::Status put_device_config(const std::filesystem::path& config_dir, DeviceConfigIndex& index,
                                 std::string_view device_id, const PersistedDeviceConfig& config);
// Folds the stored configurations of one device (chosen by `choose_device_files`) into the newest
// of them, records the request's identities, path and controllers, writes it, and archives the
// other files of that choice. Without a choice the exported configuration is stored under the
// chosen key. A device bound earlier in this run to the chosen key runs with what that file stands
// for, changes since included: its exported configuration is the base, and the stored files give
// only their identities and paths. When the write fails (a full disk, a read-only folder) the
// configuration is still given, for the caller to apply and write later; it is indexed unwritten
// and nothing is archived. A file that cannot be archived is logged and stays in its place and in
// the index.
common::Result<MergedDeviceConfig> merge_and_archive_device_configs(const std::filesystem::path& config_dir,
                                                                    DeviceConfigIndex& index,
                                                                    const DeviceConfigMergeRequest& request,
                                                                    std::string_view device_id,
                                                                    const PersistedDeviceConfig& exported);

class DeviceConfigStore {
 public:
  // Preloads the index; a folder that cannot be listed is logged and gives an empty index.
  explicit DeviceConfigStore(std::filesystem::path config_dir);

  const std::filesystem::path& config_dir() const { return config_dir_; }

  common::Status put(std::string_view device_id, const PersistedDeviceConfig& config);
  common::Result<MergedDeviceConfig> merge_and_archive(const DeviceConfigMergeRequest& request,
                                                       std::string_view device_id,
                                                       const PersistedDeviceConfig& exported);
  // A copy of one index entry.
  std::optional<StoredDeviceConfig> entry(std::string_view device_id) const;
  // Writes the entry of `device_id` when its last put failed: true once written, false when there
  // is no such entry (it was written since, or never stored).
  common::Result<bool> put_unwritten(std::string_view device_id);
  // Runs `fn` with the index locked; for callers that combine several steps.
  void with_index(const std::function<void(DeviceConfigIndex&)>& fn);

 private:
  std::filesystem::path config_dir_;
  mutable std::mutex mutex_;
  DeviceConfigIndex index_;
};

}  // namespace manager::store
