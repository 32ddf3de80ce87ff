#include "extension/host.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "events/event.h"
#include "extension/runtime/thread.h"
#include "logger/log.h"
#include "manager/device_manager.h"
#include "plugin/core/enabled.h"
#include "plugin/core/held.h"

namespace plugin {

namespace extension {

using runtime::kLogTarget;

ExtensionManager::ExtensionManager() : left_behind_(std::make_shared<::common::LeftBehindThreads>()) {}

ExtensionManager::ExtensionManager(std::shared_ptr<manager::DeviceManager> devices,
                                   std::shared_ptr<events::EventEmitter> emitter, api::SystemSources system,
                                   std::chrono::milliseconds reach_limit,
                                   std::shared_ptr<::common::LeftBehindThreads> left_behind)
    : devices_(std::move(devices)),
      emitter_(std::move(emitter)),
      system_(std::move(system)),
      reach_limit_(reach_limit),
      left_behind_(left_behind ? std::move(left_behind) : std::make_shared<::common::LeftBehindThreads>()) {}

ExtensionManager::~ExtensionManager() { stop_all_extensions(); }

void ExtensionManager::wait_for_stops(std::unique_lock<std::mutex>& lock, const std::string& id) {
  stop_joined_.wait(lock, [&] { return !stopping_.contains(id); });
}

void ExtensionManager::start_extension(const registry::ExtensionPluginEntry& entry) {
  const std::string& id = entry.info.id;
  if (left_behind_->holds(id, entry.info.version)) {
    logger::info(kLogTarget, fmt::format("[extensions] [{}] Not starting extension '{}': {}", id, entry.info.name,
                                         core::held_plugin_error(id, entry.info.version)));
    return;
  }
  logger::info(kLogTarget, fmt::format("[extensions] [{}] Starting extension '{}'", id, entry.info.name));
  if (!devices_ || !emitter_) {
    logger::error(kLogTarget, fmt::format("[extensions] [{}] Failed to spawn thread: {}", id,
                                          "no device manager to run extensions with"));
    return;
  }
  auto [event_sender, event_receiver] =
      ::common::make_bounded_channel<runtime::ExtensionEvent>(runtime::kEventQueueCapacity);
  auto [frame_sender, frame_receiver] = ::common::make_bounded_channel<runtime::ExtensionDeviceFrame>(0);
  auto signal = std::make_shared<runtime::RunSignal>(
      std::make_shared<const ::common::PluginRef>(::common::PluginRef{id, entry.info.version}));
  auto holdings = std::make_shared<runtime::RunHoldings>();
  auto device_list = std::make_shared<runtime::LatestDeviceList>();
  runtime::ThreadContext context{registry::clone_extension_entry(entry),
                                 std::move(event_receiver),
                                 std::move(frame_sender),
                                 std::move(frame_receiver),
                                 devices_,
                                 emitter_,
                                 signal,
                                 holdings,
                                 system_,
                                 runtime::kStopGrace,
                                 device_list};
  try {
    std::thread thread(runtime::run_extension_thread, std::move(context));
    running_.push_back(RunningExtension{id, std::make_shared<const std::vector<std::string>>(entry.info.permissions),
                                        std::move(event_sender), std::move(device_list), std::move(signal),
                                        std::move(holdings), std::move(thread)});
  } catch (const std::system_error& e) {
    logger::error(kLogTarget, fmt::format("[extensions] [{}] Failed to spawn thread: {}", id, e.what()));
  }
}

void ExtensionManager::start_enabled_extensions() {
  std::unique_lock lock(mutex_);
  // Only the ids and their order come from this list: a wait below lets a change replace an entry,
  // so each is looked up again at its turn.
  auto listed = registry::get_extension();
  for (const auto& entry : *listed) {
    const std::string& id = entry.info.id;
    wait_for_stops(lock, id);
    if (!core::enabled::extension_map().is_enabled(id)) {
      logger::info(kLogTarget, fmt::format("[extensions] [{}] Skipping disabled extension '{}'", id, entry.info.name));
      continue;
    }
    // An id gone from the registry since the list was taken is started by nobody.
    (void)start_current(id);
  }
}

void ExtensionManager::start_extension_by_id(const std::string& id) {
  std::unique_lock lock(mutex_);
  // A stop of the same id that is still joining would otherwise release the new run's devices.
  wait_for_stops(lock, id);
  if (!start_current(id)) logger::warn(kLogTarget, fmt::format("[extensions] [{}] Plugin not found in registry", id));
}

bool ExtensionManager::start_current(const std::string& id) {
  // Read after the enabled flag: a change holds the id off before it stops it and swaps its
  // entry, and puts it back only after, so a start that sees the id on sees the entry as it is.
  auto entries = registry::get_extension();
  auto entry = std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.info.id == id; });
  if (entry == entries->end()) return false;
  if (std::any_of(running_.begin(), running_.end(), [&](const auto& r) { return r.id == id; })) {
    logger::info(kLogTarget, fmt::format("[extensions] [{}] Already running, skipping start", id));
    return true;
  }
  start_extension(*entry);
  return true;
}

void ExtensionManager::stop_extension(const std::string& id) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(running_.begin(), running_.end(), [&](const auto& r) { return r.id == id; });
  if (it == running_.end()) return;
  RunningExtension record = std::move(*it);
  running_.erase(it);
  stopping_.insert(id);
  // Ends the sleep or loop in progress first, so the Stop finds room and the thread hears it.
  record.signal->raise();
  (void)record.events.send(runtime::ExtensionEvent::stop());
  lock.unlock();
  end_run(record, std::chrono::steady_clock::now() + reach_limit_);
  logger::info(kLogTarget, fmt::format("[extensions] [{}] Extension stopped via stop_extension", id));
  lock.lock();
  stopping_.erase(stopping_.find(id));
  stop_joined_.notify_all();
}

void ExtensionManager::stop_all_extensions() {
  std::lock_guard lock(mutex_);
  for (auto& record : running_) record.signal->raise();
  for (auto& record : running_) (void)record.events.send(runtime::ExtensionEvent::stop());
  // One deadline for all: they stop side by side.
  const auto reach = std::chrono::steady_clock::now() + reach_limit_;
  for (auto& record : running_) end_run(record, reach);
  running_.clear();
}

void ExtensionManager::end_run(RunningExtension& record, std::chrono::steady_clock::time_point reach) {
  if (!record.thread.joinable()) return;
  if (record.signal->wait_finished(reach, kStopEndMargin) || !record.signal->abandon()) {
    record.thread.join();
    return;
  }
  logger::warn(kLogTarget, fmt::format("[extensions] [{}] Extension did not stop in time; its thread is left behind "
                                       "and what it held is released",
                                       record.id));
  plugin::core::report_held_plugin(left_behind_->leave(record.thread, record.signal));
  if (devices_ && emitter_) record.holdings->release(*devices_, emitter_, record.id);
}

void ExtensionManager::send_page_message(const std::string& id, const nlohmann::json& payload) {
  std::lock_guard lock(mutex_);
  for (auto& record : running_) {
    if (record.id == id) (void)record.events.try_send(runtime::ExtensionEvent::page_message(payload));
  }
}

void ExtensionManager::broadcast_scan_devices() {
  std::lock_guard lock(mutex_);
  for (auto& record : running_) (void)record.events.try_send(runtime::ExtensionEvent::scan_devices());
}

void ExtensionManager::broadcast_topic_event(const std::string& topic, const nlohmann::json& data) {
  const TopicSpec* row = topic_spec(topic);
  if (row == nullptr) return;
  std::lock_guard lock(mutex_);
  for (auto& record : running_) {
    if (row->permission && std::find(record.permissions->begin(), record.permissions->end(), *row->permission) ==
                               record.permissions->end()) {
      continue;
    }
    if (row->name == runtime::kDevicesChangedTopic) {
      // Only the newest list waits; a full queue drops it as it drops other events.
      if (record.device_list->put(data) && !record.events.try_send(runtime::ExtensionEvent::devices_changed())) {
        (void)record.device_list->take();
      }
      continue;
    }
    (void)record.events.try_send(runtime::ExtensionEvent::system_state(std::string(row->name), data));
  }
}

size_t ExtensionManager::running_count() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

size_t ExtensionManager::left_behind_count() const { return left_behind_->running(); }

}  // namespace extension
}  // namespace plugin
