#include "plugin/host.h"

#include <array>

namespace plugin {

namespace extension {

bool is_extension_topic(std::string_view event) {
  static constexpr std::array<std::string_view, 7> kTopics = {"devices-changed",
                                                              "led-locks-changed",
                                                              "system.process.changed",
                                                              "system.focus.changed",
                                                              "system.media.changed",
                                                              "system.media.playback_changed",
                                                              "system.media.timeline_changed"};
  for (auto topic : kTopics) {
    if (topic == event) return true;
  }
  return false;
}

void ExtensionManager::broadcast_topic_event(const std::string& topic, const nlohmann::json&) {
  if (!is_extension_topic(topic)) return;
  // No extension runs yet, so there is no queue to offer the event to.
}

void ExtensionManager::start_enabled_extensions() {}

void ExtensionManager::stop_all_extensions() {
  std::lock_guard lock(mutex_);
  running_.clear();
}

void ExtensionManager::start_extension_by_id(const std::string&) {}

void ExtensionManager::stop_extension(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase(running_, id);
}

void ExtensionManager::send_page_message(const std::string&, const nlohmann::json&) {}

void ExtensionManager::broadcast_scan_devices() {}

size_t ExtensionManager::running_count() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

}  // namespace extension
}  // namespace plugin
