#include "resource/discovery/linux/devicechange.h"

#include <libudev.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/thread_name.h"
#include "logger/log.h"

namespace resource::discovery::linux {
namespace {

constexpr std::string_view kLogTarget = "core_lib::resource::discovery::linux";
constexpr const char* kThreadName = "device-discovery-linux-devicechange";
constexpr const char* kLogindName = "org.freedesktop.login1";

std::string errno_text(int error) { return std::strerror(error < 0 ? -error : error); }

// The unique name that owns logind's well-known name now; empty when nobody does.
std::string logind_owner(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string owner;
  if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                         &error, &reply, "s", kLogindName) >= 0) {
    const char* text = nullptr;
    if (sd_bus_message_read(reply, "s", &text) >= 0 && text != nullptr) owner = text;
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return owner;
}

// Counts a failed attempt to open something that is tried again: the outage is logged once, as
// `unavailable`, and each further failure at debug level, as `still`. The wait before the next.
std::chrono::milliseconds next_attempt(common::Backoff& retries, std::string_view unavailable, std::string_view still,
                                       int error) {
  auto failure = retries.failed();
  if (failure.began_outage) {
    logger::error(kLogTarget, unavailable, {{"err", errno_text(error)}});
  } else {
    logger::debug(kLogTarget, still, {{"err", errno_text(error)}});
  }
  return failure.delay;
}

}  // namespace

LinuxTriggerSource::LinuxTriggerSource(common::Clock& clock, const WatcherOptions& options)
    : clock_(clock),
      bus_address_(options.system_bus_address),
      poll_(options.poll ? options.poll : common::PollFunction(::poll)) {
  if (options.udev) open_udev();
  if (options.logind) open_logind();
}

LinuxTriggerSource::~LinuxTriggerSource() {
  close_logind();
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  if (udev_ != nullptr) udev_unref(udev_);
}

std::string LinuxTriggerSource::bus_name() const {
  const char* name = nullptr;
  if (bus_ == nullptr || sd_bus_get_unique_name(bus_, &name) < 0 || name == nullptr) return {};
  return name;
}

void LinuxTriggerSource::open_udev() {
  reopen_udev_at_.reset();
  if (udev_ == nullptr) udev_ = udev_new();
  if (udev_ == nullptr) {
    udev_failed(errno);
    return;
  }
  // Without udevd nobody re-broadcasts the kernel's events, so listen to the kernel itself.
  udev_source_ = ::access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
  monitor_ = udev_monitor_new_from_netlink(udev_, udev_source_.c_str());
  int r = monitor_ == nullptr ? -errno : 0;
  if (r == 0) r = udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr);
  if (r >= 0) r = udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr);
  if (r >= 0) r = udev_monitor_enable_receiving(monitor_);
  if (r < 0 || monitor_ == nullptr) {
    udev_failed(r < 0 ? r : EINVAL);
    return;
  }
  if (udev_retries_.succeeded()) logger::info(kLogTarget, "[devicechange] udev monitor available again");
}

void LinuxTriggerSource::udev_failed(int error) {
  if (monitor_ != nullptr) udev_monitor_unref(monitor_);
  monitor_ = nullptr;
  reopen_udev_at_ = clock_.now() + next_attempt(udev_retries_, "[devicechange] udev monitor unavailable",
                                                "[devicechange] udev monitor still unavailable", error);
}

bool LinuxTriggerSource::open_logind() {
  reconnect_at_.reset();
  int r = 0;
  if (bus_address_.empty()) {
    r = sd_bus_open_system(&bus_);
  } else {
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, bus_address_.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
  }
  if (r >= 0) {
    r = sd_bus_match_signal(bus_, &match_, kLogindName, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                            "PrepareForSleep", &LinuxTriggerSource::on_prepare_for_sleep, this);
  }
  if (r < 0) {
    logind_failed(r);
    return false;
  }
  if (logind_retries_.succeeded()) logger::info(kLogTarget, "[devicechange] logind sleep signals available again");
  return true;
}

void LinuxTriggerSource::close_logind() {
  if (match_ != nullptr) sd_bus_slot_unref(match_);
  match_ = nullptr;
  if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
}

void LinuxTriggerSource::logind_failed(int error) {
  close_logind();
  reconnect_at_ = clock_.now() + next_attempt(logind_retries_, "[devicechange] logind sleep signals unavailable",
                                              "[devicechange] logind bus still unavailable", error);
}

int LinuxTriggerSource::on_prepare_for_sleep(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* source = static_cast<LinuxTriggerSource*>(self);
  // The bus routes the name's signals to the match, but a signal addressed to us directly from
  // any connection would pass it too: only logind's own connection counts.
  const char* sender = sd_bus_message_get_sender(message);
  if (sender == nullptr || logind_owner(source->bus_) != sender) return 0;
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  source->ready_.push_back(
      TriggerEvent{sleeping != 0 ? TriggerEvent::Kind::Suspend : TriggerEvent::Kind::Resume, "logind"});
  return 0;
}

void LinuxTriggerSource::drain_udev() {
  while (udev_device* device = udev_monitor_receive_device(monitor_)) {
    const char* action = udev_device_get_action(device);
    const char* subsystem = udev_device_get_subsystem(device);
    const char* name = udev_device_get_sysname(device);
    ready_.push_back(
        TriggerEvent{TriggerEvent::Kind::DeviceChange,
                     fmt::format("{} {} {} ({})", action != nullptr ? action : "?",
                                 subsystem != nullptr ? subsystem : "?", name != nullptr ? name : "?", udev_source_)});
    udev_device_unref(device);
  }
}

void LinuxTriggerSource::drain_bus() {
  for (;;) {
    int r = sd_bus_process(bus_, nullptr);
    if (r > 0) continue;
    // The bus went away (its daemon restarted, or logind's bus was replaced): connect again.
    if (r < 0) logind_failed(r);
    return;
  }
}

TriggerSource::Wait LinuxTriggerSource::wait(std::optional<common::Clock::Instant> deadline) {
  for (;;) {
    if (!ready_.empty()) {
      auto event = std::move(ready_.front());
      ready_.pop_front();
      return event;
    }
    if (reconnect_at_ && clock_.now() >= *reconnect_at_) open_logind();
    if (reopen_udev_at_ && clock_.now() >= *reopen_udev_at_) open_udev();
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - clock_.now()).count();
      if (left <= 0) return Timeout{};
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    for (const auto& attempt_at : {reconnect_at_, reopen_udev_at_}) {
      if (!attempt_at) continue;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*attempt_at - clock_.now()).count();
      int attempt_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
      timeout_ms = timeout_ms < 0 ? attempt_ms : std::min(timeout_ms, attempt_ms);
    }
    pollfd fds[3] = {{wake_.read_fd(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
    if (monitor_ != nullptr) fds[1] = {udev_monitor_get_fd(monitor_), POLLIN, 0};
    if (bus_ != nullptr) {
      int events = sd_bus_get_events(bus_);
      fds[2] = {sd_bus_get_fd(bus_), static_cast<short>(events > 0 ? events : POLLIN), 0};
      uint64_t bus_timeout = 0;
      if (sd_bus_get_timeout(bus_, &bus_timeout) >= 0 && bus_timeout != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        int bus_ms = bus_timeout > now_us ? static_cast<int>((bus_timeout - now_us + 999) / 1000) : 0;
        timeout_ms = timeout_ms < 0 ? bus_ms : std::min(timeout_ms, bus_ms);
      }
    }
    if (poll_(fds, 3, timeout_ms) < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      // Hot-plug would go unheard until Core restarts: wait again after a pause instead.
      auto failure = wait_failures_.failed();
      if (failure.began_outage) {
        logger::error(kLogTarget, "[devicechange] Waiting for device changes failed", {{"err", errno_text(error)}});
      }
      if (!common::SteadyClock().sleep_until(std::chrono::steady_clock::now() + failure.delay, ending_.get_token())) {
        return Ended{};
      }
      continue;
    }
    if (wait_failures_.succeeded()) logger::info(kLogTarget, "[devicechange] Waiting for device changes works again");
    if (fds[0].revents != 0) return Ended{};
    if (monitor_ != nullptr && fds[1].revents != 0) drain_udev();
    if (bus_ != nullptr) drain_bus();
  }
}

common::Result<std::unique_ptr<DeviceChangeWatcher>> DeviceChangeWatcher::start(DeviceChangeCallbacks callbacks,
                                                                                const WatcherOptions& options,
                                                                                std::shared_ptr<common::Clock> clock) {
  std::unique_ptr<DeviceChangeWatcher> watcher(new DeviceChangeWatcher());
  watcher->clock_ = std::move(clock);
  watcher->source_ = std::make_unique<LinuxTriggerSource>(*watcher->clock_, options);
  watcher->triggers_ = std::make_unique<DeviceChangeTriggers>(*watcher->clock_, std::move(callbacks));
  try {
    watcher->thread_.emplace(
        [source = watcher->source_.get(), triggers = watcher->triggers_.get()](std::stop_token stop) {
          common::set_thread_name(kThreadName);
          run_trigger_loop(*source, *triggers, stop);
        });
  } catch (const std::system_error& e) {
    return common::fail(fmt::format("spawn {} thread: {}", kThreadName, e.what()));
  }
  return watcher;
}

DeviceChangeWatcher::~DeviceChangeWatcher() { stop(); }

void DeviceChangeWatcher::stop() {
  if (!thread_) return;
  thread_->request_stop();
  source_->end();
  thread_->join();
  thread_.reset();
}

}  // namespace resource::discovery::linux
