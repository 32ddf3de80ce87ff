#pragma once
// Device discovery at start-up: the first scan for controllers and its report, then the threads
// that keep looking: the device-change and resume watcher, and the mDNS browse of the declared
// network controller types (none ships). `DiscoveryThreads` owns those threads; shutdown stops
// and joins them.

#include <memory>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "events/event.h"
#include "manager/devices.h"
#include "resource/discovery/linux/devicechange.h"
#include "resource/discovery/mdns.h"

namespace manager::discovery {

// The network controller types of this build, in declaration order: none.
std::vector<resource::discovery::mdns::MdnsControllerType> declared_mdns_controller_types();

struct DiscoverySetup {
  std::vector<resource::discovery::mdns::MdnsControllerType> mdns_types = declared_mdns_controller_types();
  resource::discovery::mdns::MdnsBrowserFactory make_browser = resource::discovery::mdns::make_avahi_browser;
  // Without it, no device-change watcher is started.
  bool watch_device_changes = true;
  resource::discovery::linux::WatcherOptions watcher;
  std::shared_ptr<common::Clock> clock = std::make_shared<common::SteadyClock>();
};

// The threads discovery leaves running. Stopping is final: what starts afterwards is stopped at
// once.
class DiscoveryThreads {
 public:
  class Thread {
   public:
    virtual ~Thread() = default;
    virtual void stop() = 0;
  };

  DiscoveryThreads() = default;
  ~DiscoveryThreads() { stop(); }
  DiscoveryThreads(const DiscoveryThreads&) = delete;
  DiscoveryThreads& operator=(const DiscoveryThreads&) = delete;

  void adopt(std::unique_ptr<Thread> thread);
  // Stops and joins every thread, the newest first.
  void stop();

 private:
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<Thread>> threads_;
};

// Blocking: the first scan for controllers, its report, one "devices-changed", then the mDNS
// browse and the device-change watcher, whose threads go to `threads`. An error when a thread
// could not be started (the first scan and its event have happened by then).
common::Status start_device_discovery(const std::shared_ptr<DeviceManager>& devices,
                                      const std::shared_ptr<events::EventEmitter>& emitter, DiscoveryThreads& threads,
                                      const DiscoverySetup& setup = {});

}  // namespace manager::discovery
