#pragma once
// The extension manager as Core's start-up and main loop use it. Extensions do not run yet: every
// start-up phase that concerns them succeeds with nothing in it.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace plugin {

namespace extension {

// The seven event names extensions may subscribe to.
bool is_extension_topic(std::string_view event);

// Owner of the running extensions (none until the plugin host runs them).
class ExtensionManager {
 public:
  // Offers the event to every running extension allowed to see it, without waiting.
  void broadcast_topic_event(const std::string& topic, const nlohmann::json& data);
  void start_enabled_extensions();
  void stop_all_extensions();
  // Starts one extension of the registry unless one of that id runs.
  void start_extension_by_id(const std::string& id);
  // Stops the running extension of that id and waits for its thread; nothing when none runs.
  void stop_extension(const std::string& id);
  // Queues a page message to the running extension of that id, without waiting.
  void send_page_message(const std::string& id, const nlohmann::json& payload);
  // Queues a scan notice to every running extension, without waiting.
  void broadcast_scan_devices();
  size_t running_count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> running_;
};

}  // namespace extension
}  // namespace plugin
