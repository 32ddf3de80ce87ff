#include "manager/discovery.h"

#include <fmt/format.h>

#include <map>
#include <system_error>
#include <thread>

#include "common/channel.h"
#include "common/thread_name.h"
#include "logger/log.h"
#include "manager/device_scan.h"
#include "manager/runner/ops.h"
#include "telemetry/events.h"

namespace manager::discovery {
namespace {

namespace mdns = resource::discovery::mdns;
constexpr std::string_view kLogTarget = "core_lib::manager::discovery";
constexpr const char* kMdnsThreadName = "device-discovery-mdns";

using TypeTable = std::map<std::string, decltype(mdns::MdnsControllerType::create)>;

struct MdnsMessage {
  std::string service_type;
  mdns::MdnsEvent event;
};

// The first IPv4 address, else the first of any family; nothing without addresses.
std::optional<std::string> choose_host(const std::vector<mdns::MdnsAddress>& addresses) {
  for (const auto& address : addresses) {
    if (address.ipv4) return address.text;
  }
  if (addresses.empty()) return std::nullopt;
  return addresses.front().text;
}

// The body of "device-discovery-mdns": turns resolved services into devices and removed ones
// back into nothing. Only this thread touches `known_`.
class MdnsDiscovery {
 public:
  MdnsDiscovery(TypeTable table, std::shared_ptr<DeviceManager> devices, std::shared_ptr<events::EventEmitter> emitter)
      : table_(std::move(table)), devices_(std::move(devices)), emitter_(std::move(emitter)) {}

  void run(const std::vector<std::string>& types, const mdns::MdnsBrowserFactory& make_browser,
           common::Receiver<bool>& stop) {
    auto [sender, events] = common::make_channel<MdnsMessage>();
    auto browser = make_browser([sender = std::move(sender)](const std::string& type, mdns::MdnsEvent event) {
      (void)sender.send(MdnsMessage{type, std::move(event)});
    });
    if (!browser) {
      logger::error(kLogTarget, "[mdns] Failed to create daemon", {{"err", browser.error()}});
      return;
    }
    size_t browsed = 0;
    for (const auto& type : types) {
      if (auto started = (*browser)->browse(type); !started) {
        logger::error(kLogTarget, "[mdns] Failed to browse service type",
                      {{"service_type", type}, {"err", started.error()}});
        continue;
      }
      ++browsed;
    }
    if (browsed == 0) {
      logger::error(kLogTarget, "[mdns] No service types could be browsed");
      return;
    }
    for (;;) {
      auto next = common::receive_either(events, stop);
      auto* message = std::get_if<0>(&next);
      if (message == nullptr) break;  // every browse ended, or shutdown
      if (message->event.kind == mdns::MdnsEvent::Kind::Resolved) resolved(message->service_type, message->event);
      if (message->event.kind == mdns::MdnsEvent::Kind::Removed) removed(message->event.fullname);
    }
  }

 private:
  struct Known {
    std::string address;
    std::string service_type;
  };

  void resolved(const std::string& service_type, const mdns::MdnsEvent& event) {
    auto host = choose_host(event.addresses);
    if (!host) return;
    const std::string address = fmt::format("{}:{}", *host, event.port);

    bool removed_device = false;
    if (auto it = known_.find(event.fullname); it != known_.end() && it->second.address != address) {
      removed_device = remove(it->second.address);
      // The old address is no longer this service's: a later removal must not take a device that
      // appears there meanwhile.
      known_.erase(it);
    }

    mdns::MdnsServiceInfo info{event.fullname, event.fullname, *host, {}, event.port};
    for (const auto& [key, value] : event.txt) info.properties[key] = value.value_or("");
    if (auto name = info.properties.find("name"); name != info.properties.end()) info.name = name->second;

    auto type = table_.find(service_type);
    if (type == table_.end()) {
      if (removed_device) manager::emit_devices_changed(*devices_, *emitter_);
      return;
    }
    auto created = type->second(info);
    if (!created || !*created) {
      logger::warn(kLogTarget, "[mdns] Failed to create controller",
                   {{"service_type", service_type}, {"err", created ? std::string("no controller") : created.error()}});
      if (removed_device) manager::emit_devices_changed(*devices_, *emitter_);
      return;
    }
    auto attached = devices::attach_controller(*devices_, std::move(*created), CandidateKind::Mdns);
    if (attached) devices::restore_device_config(*devices_, attached->port, emitter_);
    known_[event.fullname] = Known{address, service_type};
    if (attached) {
      auto& telemetry = devices_->telemetry();
      if (auto record = devices_->get_device(attached->port); record && telemetry.is_enabled()) {
        telemetry.capture("device_connected", telemetry::events::device_connected_properties(*record));
      }
    }
    if (attached || removed_device) manager::emit_devices_changed(*devices_, *emitter_);
  }

  void removed(const std::string& fullname) {
    auto it = known_.find(fullname);
    if (it == known_.end()) return;
    auto address = it->second.address;
    known_.erase(it);
    if (remove(address)) manager::emit_devices_changed(*devices_, *emitter_);
  }

  // Removes the controller at `address`; whether a device held it.
  bool remove(const std::string& address) {
    auto port = devices::remove_controller_candidate(*devices_, address, emitter_);
    if (!port) return false;
    auto& telemetry = devices_->telemetry();
    if (telemetry.is_enabled()) {
      telemetry.capture("device_disconnected", telemetry::events::device_disconnected_properties(*port));
    }
    return true;
  }

  TypeTable table_;
  std::shared_ptr<DeviceManager> devices_;
  std::shared_ptr<events::EventEmitter> emitter_;
  std::map<std::string, Known> known_;
};

class MdnsThread final : public DiscoveryThreads::Thread {
 public:
  MdnsThread(std::vector<std::string> types, TypeTable table, mdns::MdnsBrowserFactory make_browser,
             std::shared_ptr<DeviceManager> devices, std::shared_ptr<events::EventEmitter> emitter) {
    auto [stop_sender, stop_receiver] = common::make_channel<bool>();
    stop_ = std::move(stop_sender);
    thread_ = std::thread([types = std::move(types), make_browser = std::move(make_browser),
                           discovery = MdnsDiscovery(std::move(table), std::move(devices), std::move(emitter)),
                           stop = std::move(stop_receiver)]() mutable {
      common::set_thread_name(kMdnsThreadName);
      discovery.run(types, make_browser, stop);
    });
  }
  ~MdnsThread() override { stop(); }

  void stop() override {
    stop_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  common::Sender<bool> stop_{nullptr};
  std::thread thread_;
};

class WatcherThread final : public DiscoveryThreads::Thread {
 public:
  explicit WatcherThread(std::unique_ptr<resource::discovery::linux::DeviceChangeWatcher> watcher)
      : watcher_(std::move(watcher)) {}
  void stop() override { watcher_->stop(); }

 private:
  std::unique_ptr<resource::discovery::linux::DeviceChangeWatcher> watcher_;
};

// Builds the type table (the first declaration of a service type wins) and starts the browse, or
// says there is nothing to browse.
common::Status start_mdns(const std::shared_ptr<DeviceManager>& devices,
                          const std::shared_ptr<events::EventEmitter>& emitter, DiscoveryThreads& threads,
                          const DiscoverySetup& setup) {
  TypeTable table;
  for (const auto& declared : setup.mdns_types) {
    if (table.contains(declared.service_type)) {
      logger::warn(kLogTarget, "[mdns] Duplicate service type registration, keeping first",
                   {{"service_type", declared.service_type}});
      continue;
    }
    table.emplace(declared.service_type, declared.create);
  }
  if (table.empty()) {
    logger::info(kLogTarget, "[mdns] No mDNS controller types registered, skipping browse");
    return {};
  }
  logger::info(kLogTarget, fmt::format("[mdns] Starting browse for {} service type(s)", table.size()),
               {{"count", static_cast<uint64_t>(table.size())}});
  std::vector<std::string> types;
  for (const auto& [type, create] : table) types.push_back(type);
  try {
    threads.adopt(
        std::make_unique<MdnsThread>(std::move(types), std::move(table), setup.make_browser, devices, emitter));
  } catch (const std::system_error& e) {
    return common::fail(fmt::format("spawn {} thread: {}", kMdnsThreadName, e.what()));
  }
  return {};
}

}  // namespace

std::vector<mdns::MdnsControllerType> declared_mdns_controller_types() { return {}; }

void DiscoveryThreads::adopt(std::unique_ptr<Thread> thread) {
  {
    std::lock_guard lock(mutex_);
    if (!stopped_) {
      threads_.push_back(std::move(thread));
      return;
    }
  }
  thread->stop();
}

void DiscoveryThreads::stop() {
  std::vector<std::unique_ptr<Thread>> threads;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    threads = std::move(threads_);
  }
  for (auto it = threads.rbegin(); it != threads.rend(); ++it) (*it)->stop();
}

common::Status start_device_discovery(const std::shared_ptr<DeviceManager>& devices,
                                      const std::shared_ptr<events::EventEmitter>& emitter, DiscoveryThreads& threads,
                                      const DiscoverySetup& setup) {
  auto outcome = devices::scan_new_controllers(*devices, devices->inventory(), emitter);
  if (outcome.changed()) manager::device_scan::report_device_changes(*devices, outcome, emitter);
  manager::emit_devices_changed(*devices, *emitter);

  if (auto started = start_mdns(devices, emitter, threads, setup); !started) return started;

  if (!setup.watch_device_changes) return {};
  resource::discovery::DeviceChangeCallbacks callbacks{
      [devices, emitter] { manager::device_scan::scan_new_controllers_and_emit(*devices, emitter); },
      [devices, emitter] { manager::device_scan::rescan_after_device_change(*devices, emitter); }};
  auto watcher =
      resource::discovery::linux::DeviceChangeWatcher::start(std::move(callbacks), setup.watcher, setup.clock);
  if (!watcher) return std::move(watcher).take_error();
  threads.adopt(std::make_unique<WatcherThread>(std::move(*watcher)));
  return {};
}

}  // namespace manager::discovery
