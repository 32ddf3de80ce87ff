#pragma once
// What travels to an extension's thread: the events the manager queues, the frames its devices
// hand over, and the stop signal through which a stop reaches code that is busy or waiting.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "common/left_behind.h"
#include "resource/controller/controller.h"

namespace plugin::extension::runtime {

inline constexpr std::string_view kLogTarget = "core_lib::plugin::extension::runtime";
// The Lua error of every host wait, and of running Lua code, once the run is stopping.
inline constexpr const char* kStoppingText = "Extension is stopping";
// The topic whose payload is the whole device list.
inline constexpr std::string_view kDevicesChangedTopic = "devices-changed";
// Events waiting for one extension; more are dropped.
inline constexpr size_t kEventQueueCapacity = 256;
// How long on_stop may run, host waits included.
inline constexpr std::chrono::milliseconds kStopGrace{5000};

struct ExtensionEvent {
  enum class Kind : uint8_t { ScanDevices, Stop, SystemState, PageMessage, DevicesChanged };

  Kind kind = Kind::ScanDevices;
  std::string topic;  // SystemState only
  nlohmann::json payload;

  static ExtensionEvent scan_devices() { return {Kind::ScanDevices, {}, nullptr}; }
  static ExtensionEvent stop() { return {Kind::Stop, {}, nullptr}; }
  static ExtensionEvent system_state(std::string topic, nlohmann::json payload) {
    return {Kind::SystemState, std::move(topic), std::move(payload)};
  }
  static ExtensionEvent page_message(nlohmann::json payload) { return {Kind::PageMessage, {}, std::move(payload)}; }
  // The device list changed: its newest version waits in the run's LatestDeviceList.
  static ExtensionEvent devices_changed() { return {Kind::DevicesChanged, {}, nullptr}; }
};

// The newest device list one extension has not taken yet. "devices-changed" carries the whole
// list, so only the newest matters: an extension busy while the list changes again and again holds
// one list, not one per change, and its event queue holds one event for them.
class LatestDeviceList {
 public:
  // Keeps `list` as the newest; true when none was waiting (one event is then queued for it).
  bool put(nlohmann::json list) {
    std::lock_guard lock(mutex_);
    const bool first = !list_.has_value();
    list_ = std::move(list);
    return first;
  }
  std::optional<nlohmann::json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(list_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<nlohmann::json> list_;
};

// One frame of a device the extension registered: per output its id and three bytes per LED.
struct ExtensionDeviceFrame {
  std::string port;
  resource::controller::Frame outputs;
};

using FrameSender = ::common::Sender<ExtensionDeviceFrame>;
using EventSender = ::common::Sender<ExtensionEvent>;

// The stop signal of one run. Raised by a stop request from any thread; from then on every host
// wait of the run ends at once, until the run's own thread opens the grace period of on_stop,
// during which waits and code go on until its deadline.
class RunSignal final : public ::common::ThreadEnd {
 public:
  using Clock = std::chrono::steady_clock;

  // The run of `plugin`: its thread runs the plugin's code from its start (its native libraries
  // load before the script's first call), so it is in a call of it wherever it is given up.
  explicit RunSignal(std::shared_ptr<const ::common::PluginRef> plugin = nullptr);

  void raise();
  bool raised() const { return raised_.load(std::memory_order_relaxed); }
  void begin_grace(Clock::time_point deadline);
  // Whether waits and Lua code of the run must end now.
  bool ending() const;
  // Sleeps for `duration` unless the run is (or becomes) ending first; false then.
  bool sleep_for(std::chrono::milliseconds duration) const;

  // The end of the run, between its thread and whoever stops it. A thread stuck in one long call
  // (a C function the interrupt cannot reach) may be given up: exactly one of the two then
  // releases what the run holds outside its Lua state (devices, LED locks).
  // The thread, before that release: false when the run was abandoned (the stopper released).
  bool claim_release();
  // The thread's very last step.
  void finish();
  // The stopper, once the stop is raised: whether the thread finished in time. It must open the
  // grace of on_stop by `reach` (else it is stuck in a call no interrupt reaches), then end by
  // the grace's deadline and `margin`.
  bool wait_finished(Clock::time_point reach, Clock::duration margin) const;
  // The stopper gives up on the thread; false when the thread has already claimed the release
  // (it is about to finish).
  bool abandon();
  bool abandoned() const;
  // Whether the thread took its very last step.
  bool finished() const override;

 private:
  bool ending_locked(Clock::time_point now) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::atomic<bool> raised_{false};
  std::optional<Clock::time_point> grace_until_;
  bool release_claimed_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
};

}  // namespace plugin::extension::runtime
