#include "manager/devices.h"

namespace manager {

DeviceManager::DeviceManager(DeviceManagerOptions options) : options_(std::move(options)) {}

std::vector<nlohmann::json> DeviceManager::list_devices() const {
  std::lock_guard lock(mutex_);
  std::vector<nlohmann::json> out;
  out.reserve(devices_.size());
  for (const auto& [port, record] : devices_) out.push_back(record);
  return out;
}

common::Result<nlohmann::json> DeviceManager::get_device(std::string_view port) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(port);
  if (it == devices_.end()) return common::fail("Device not found");
  return it->second;
}

void DeviceManager::put_device_record(std::string port, nlohmann::json record) {
  std::lock_guard lock(mutex_);
  devices_.insert_or_assign(std::move(port), std::move(record));
}

}  // namespace manager
