#pragma once
// The device-change watcher of this machine: a udev monitor on the hidraw and tty subsystems
// (every action is a device change) and logind's PrepareForSleep signal on the system bus
// (true: suspend, false: resume), feeding the discovery triggers on the thread
// "device-discovery-linux-devicechange". Each source works without the other.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

#include "common/backoff.h"
#include "common/clock.h"
#include "common/fd.h"
#include "common/poll.h"
#include "common/result.h"
#include "resource/discovery/triggers.h"

struct udev;
struct udev_monitor;

namespace resource::discovery::linux {

struct WatcherOptions {
  bool udev = true;
  bool logind = true;
  // The bus logind is on; empty: the system bus ($DBUS_SYSTEM_BUS_ADDRESS or the default).
  std::string system_bus_address;
  // How the source waits; empty: poll().
  common::PollFunction poll{};
};

// The udev monitor and the logind signal as one source of trigger events.
class LinuxTriggerSource final : public TriggerSource {
 public:
  // The waits before opening again a udev monitor that could not be opened, or reconnecting to a
  // bus that is missing or dropped: doubled after every failed attempt, up to the bound; back to
  // the first after an attempt that worked.
  static constexpr std::chrono::milliseconds kFirstReconnectDelay{1000};
  static constexpr std::chrono::milliseconds kMaxReconnectDelay{30'000};

  // The pause after a wait that failed (the system refused the poll), before waiting again.
  static constexpr std::chrono::milliseconds kWaitFailurePause{100};

  // Opens what it can. A udev monitor that cannot be opened, and a bus that is missing or drops
  // later, are tried again while waiting; each outage is logged once. A wait that fails is logged
  // once while it keeps failing and tried again after a pause.
  LinuxTriggerSource(common::Clock& clock, const WatcherOptions& options);
  ~LinuxTriggerSource() override;
  LinuxTriggerSource(const LinuxTriggerSource&) = delete;
  LinuxTriggerSource& operator=(const LinuxTriggerSource&) = delete;

  Wait wait(std::optional<common::Clock::Instant> deadline) override;
  // Makes the current or next wait end: the watcher stops. Any thread.
  void end() {
    ending_.request_stop();
    wake_.signal();
  }

  bool has_udev() const { return monitor_ != nullptr; }
  bool has_logind() const { return bus_ != nullptr; }
  // This source's name on the bus; empty without logind.
  std::string bus_name() const;

 private:
  // Opens the monitor; when that fails, the next attempt is scheduled.
  void open_udev();
  // Logs the monitor's failure (the error line once per outage) and schedules the next attempt.
  void udev_failed(int error);
  // Connects to the bus and subscribes; false (and the next attempt scheduled) when it fails.
  bool open_logind();
  void close_logind();
  // Logs the bus's failure (the error line once per outage), drops it and schedules the next
  // attempt.
  void logind_failed(int error);
  void drain_udev();
  void drain_bus();
  static int on_prepare_for_sleep(sd_bus_message* message, void* self, sd_bus_error* error);

  common::Clock& clock_;
  common::WakePipe wake_;
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::string udev_source_;  // "udev" when udevd runs, else "kernel"
  std::string bus_address_;
  common::PollFunction poll_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  std::optional<common::Clock::Instant> reconnect_at_;  // logind's next attempt
  common::Backoff logind_retries_{kFirstReconnectDelay, kMaxReconnectDelay};
  std::optional<common::Clock::Instant> reopen_udev_at_;
  common::Backoff udev_retries_{kFirstReconnectDelay, kMaxReconnectDelay};
  common::Backoff wait_failures_{kWaitFailurePause, kWaitFailurePause};
  std::stop_source ending_;  // ends a pause after a failed wait
  std::deque<TriggerEvent> ready_;
};

// The watcher thread; stopped and joined by `stop` or destruction.
class DeviceChangeWatcher {
 public:
  static common::Result<std::unique_ptr<DeviceChangeWatcher>> start(DeviceChangeCallbacks callbacks,
                                                                    const WatcherOptions& options,
                                                                    std::shared_ptr<common::Clock> clock);
  ~DeviceChangeWatcher();
  DeviceChangeWatcher(const DeviceChangeWatcher&) = delete;
  DeviceChangeWatcher& operator=(const DeviceChangeWatcher&) = delete;

  void stop();

 private:
  DeviceChangeWatcher() = default;

  std::shared_ptr<common::Clock> clock_;
  std::unique_ptr<LinuxTriggerSource> source_;
  std::unique_ptr<DeviceChangeTriggers> triggers_;
  std::optional<std::jthread> thread_;
};

}  // namespace resource::discovery::linux
