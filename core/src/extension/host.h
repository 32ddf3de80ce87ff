#pragma once
// The extension manager: the one object through which Core starts and stops the extensions'
// threads and hands them work. Every operation is synchronous and reports only through the log.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/left_behind.h"
#include "extension/api/system_sources.h"
#include "extension/runtime/messages.h"
#include "extension/runtime/topics.h"
#include "plugin/extension/registry.h"

namespace manager {
class DeviceManager;
}
namespace events {
class EventEmitter;
}

namespace plugin {

namespace extension {

namespace runtime {
class RunHoldings;
}

// How long a stopped extension's thread may take to reach on_stop (its Lua code is cut within a
// tenth of a second and its host waits end at once), and how long past on_stop's grace it may take
// to end. A thread that misses either is stuck in one long call that no interrupt reaches (a C
// function): it is left behind, counted stopped, and what it held outside its Lua state is
// released at once.
inline constexpr std::chrono::milliseconds kStopReachLimit{2000};
inline constexpr std::chrono::milliseconds kStopEndMargin{1000};

class ExtensionManager {
 public:
  // A manager without a device manager: it starts nothing (each start is logged as failed).
  ExtensionManager();
  // Threads given up on are counted in `left_behind` (none: a count of the manager's own).
  ExtensionManager(std::shared_ptr<manager::DeviceManager> devices, std::shared_ptr<events::EventEmitter> emitter,
                   api::SystemSources system = {}, std::chrono::milliseconds reach_limit = kStopReachLimit,
                   std::shared_ptr<::common::LeftBehindThreads> left_behind = nullptr);
  // Stops every running extension (each within the limits above).
  ~ExtensionManager();
  ExtensionManager(const ExtensionManager&) = delete;
  ExtensionManager& operator=(const ExtensionManager&) = delete;

  // Offers the event to every running extension allowed to see it, without waiting.
  void broadcast_topic_event(const std::string& topic, const nlohmann::json& data);
  // Starts every enabled extension of the registry that does not run yet.
  void start_enabled_extensions();
  void stop_all_extensions();
  // Starts one extension of the registry unless one of that id runs. Neither start touches a
  // version of an extension that a thread left behind still holds (see LeftBehindThreads). Each
  // start waits for a stop of its id still in progress, then runs the registry's entry as it is
  // then: at most one run per id, and a start after a stop runs the current version.
  void start_extension_by_id(const std::string& id);
  // Stops the running extension of that id and waits for its thread, within the limits above;
  // nothing when none runs.
  void stop_extension(const std::string& id);
  // Queues a page message to the running extension of that id, without waiting.
  void send_page_message(const std::string& id, const nlohmann::json& payload);
  // Queues a scan notice to every running extension, without waiting.
  void broadcast_scan_devices();
  // Extensions counted as running: started and not yet stopped (a thread that ended by itself
  // still counts).
  size_t running_count() const;
  // Threads a stop gave up on that still run. They may run plugin code with the device manager
  // and whatever else the extensions reach, so the process must not tear those down under them.
  size_t left_behind_count() const;

 private:
  struct RunningExtension {
    std::string id;
    std::shared_ptr<const std::vector<std::string>> permissions;
    runtime::EventSender events;
    std::shared_ptr<runtime::LatestDeviceList> device_list;
    std::shared_ptr<runtime::RunSignal> signal;
    std::shared_ptr<runtime::RunHoldings> holdings;
    std::thread thread;
  };

  // With mutex_ held.
  void start_extension(const registry::ExtensionPluginEntry& entry);
  // With mutex_ held and no stop of `id` joining, kept held from the check to the registration:
  // starts the registry's current entry of `id` unless one of that id runs. False when the
  // registry does not hold `id`.
  bool start_current(const std::string& id);
  // Without mutex_: joins the stopped run's thread when it reaches on_stop by `reach` and ends in
  // time, else leaves it behind and releases what it held.
  void end_run(RunningExtension& record, std::chrono::steady_clock::time_point reach);
  // With mutex_ held: until no stop of `id` is still joining its thread.
  void wait_for_stops(std::unique_lock<std::mutex>& lock, const std::string& id);

  std::shared_ptr<manager::DeviceManager> devices_;
  std::shared_ptr<events::EventEmitter> emitter_;
  api::SystemSources system_;
  std::chrono::milliseconds reach_limit_ = kStopReachLimit;
  mutable std::mutex mutex_;
  std::condition_variable stop_joined_;
  std::vector<RunningExtension> running_;
  std::multiset<std::string, std::less<>> stopping_;
  // The runs given up on; locked apart, as a stop gives up without mutex_.
  std::shared_ptr<::common::LeftBehindThreads> left_behind_;
};

}  // namespace extension
}  // namespace plugin
