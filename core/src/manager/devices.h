#pragma once
// The process-wide owner of all devices. For now it holds what the API server needs: the
// configuration folder, the linked-control and pause-mode switches, and the device records sent
// to clients (empty until device discovery exists).

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace manager {

struct DeviceManagerOptions {
  std::filesystem::path config_dir;
  // false with --disable-pause-mode: a scope's paused flag is then stored as false.
  bool pause_mode_enabled = true;
};

class DeviceManager {
 public:
  explicit DeviceManager(DeviceManagerOptions options);

  const std::filesystem::path& config_dir() const { return options_.config_dir; }
  bool pause_mode_enabled() const { return options_.pause_mode_enabled; }

  bool linked_control_enabled() const { return linked_control_.load(); }
  void set_linked_control_enabled(bool enabled) { linked_control_.store(enabled); }

  // The client records of all devices, ordered by port.
  std::vector<nlohmann::json> list_devices() const;
  // The client record of the device at `port`, or "Device not found".
  common::Result<nlohmann::json> get_device(std::string_view port) const;

  // Adds or replaces the record of the device at `port` (its client form).
  void put_device_record(std::string port, nlohmann::json record);

 private:
  DeviceManagerOptions options_;
  std::atomic<bool> linked_control_{false};
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json, std::less<>> devices_;
};

}  // namespace manager
