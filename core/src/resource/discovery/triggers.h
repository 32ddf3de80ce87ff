#pragma once
// When Core looks for lighting hardware again: the throttles of device-change and resume
// triggers, and the delayed rescans 1 s, 3 s and 8 s after one fires, cancelled by a later
// trigger or a suspend. The watcher thread feeds events in and runs the due rescans on its own
// timer; nothing here waits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "common/clock.h"

namespace resource::discovery {

struct DeviceChangeCallbacks {
  std::function<void()> on_device_change;  // scans for new controllers
  std::function<void()> on_resume;         // the full rescan of serial and HID controllers
};

// A leading-edge throttle: fires when at least the interval has passed since it last fired;
// what comes sooner is dropped, not deferred. Starts 10 s in the past, so the first try fires.
class Debouncer {
 public:
  explicit Debouncer(common::Clock::Instant created) : last_(created - std::chrono::seconds(10)) {}
  bool try_fire(common::Clock::Instant now, std::chrono::milliseconds interval);

 private:
  common::Clock::Instant last_;
};

struct TriggerEvent {
  enum class Kind : uint8_t { DeviceChange, Suspend, Resume };
  Kind kind = Kind::DeviceChange;
  std::string detail;  // for the log: what changed and how we heard of it
};

class DeviceChangeTriggers {
 public:
  static constexpr std::chrono::milliseconds kDeviceChangeInterval{200};
  static constexpr std::chrono::milliseconds kResumeInterval{500};

  DeviceChangeTriggers(common::Clock& clock, DeviceChangeCallbacks callbacks);

  // Runs the immediate scan when the throttle lets the event through and schedules the delayed
  // ones; a suspend cancels the delayed scans.
  void handle(const TriggerEvent& event);
  // Runs the delayed scan whose time has come, if any, and schedules the next.
  void run_due();
  // When the next delayed scan is due; nothing when none is pending.
  std::optional<common::Clock::Instant> next_due() const;

 private:
  void schedule_delayed();

  common::Clock& clock_;
  DeviceChangeCallbacks callbacks_;
  Debouncer device_change_;
  Debouncer resume_;
  // Bumped by every suspend and every scheduling; the pending scans belong to one value.
  uint64_t generation_ = 0;
  struct Pending {
    uint64_t generation = 0;
    size_t step = 0;  // index into the delays
    common::Clock::Instant due;
  };
  std::optional<Pending> pending_;
};

// What the watcher thread waits on: the next trigger event, a deadline, or the end.
class TriggerSource {
 public:
  struct Timeout {};
  struct Ended {};
  using Wait = std::variant<TriggerEvent, Timeout, Ended>;

  virtual ~TriggerSource() = default;
  // Waits for the next event until `deadline` (none: no limit).
  virtual Wait wait(std::optional<common::Clock::Instant> deadline) = 0;
};

// The watcher thread's loop: events in, due rescans run, until the source ends or `stop`.
void run_trigger_loop(TriggerSource& source, DeviceChangeTriggers& triggers, std::stop_token stop);

}  // namespace resource::discovery
