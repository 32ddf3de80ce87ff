#pragma once
// How one run of an extension announces its changes to the device list ("devices-changed", with
// the whole list): a burst of kDeviceAnnounceBurst at once, then at most kDeviceAnnouncesPerSecond;
// once half the burst is spent, after a list that took kLongAnnouncement or more to build, none
// sooner than three times that (a long list costs the extension's thread at most a quarter of its
// time), while the first few changes always go out as they happen, however slow the machine. A change past that waits
// for the next announcement allowed, or for flush(), which the run's thread calls each time it goes back to waiting. So
// a loop that registers a thousand devices sends a few lists instead of a thousand ever longer ones, and the last list
// always goes out.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "events/event.h"

namespace manager {
class DeviceManager;
}

namespace plugin::extension::api {

inline constexpr size_t kDeviceAnnounceBurst = 8;
inline constexpr size_t kDeviceAnnouncesPerSecond = 4;
inline constexpr std::chrono::milliseconds kLongAnnouncement{10};

class DeviceAnnouncer {
 public:
  DeviceAnnouncer(std::shared_ptr<manager::DeviceManager> devices, std::shared_ptr<events::EventEmitter> emitter,
                  std::shared_ptr<::common::Clock> clock = std::make_shared<::common::SteadyClock>());

  // The list changed.
  void changed();
  // Announces a change still held back, if any.
  void flush();

 private:
  void announce_locked();

  std::shared_ptr<manager::DeviceManager> devices_;
  std::shared_ptr<events::EventEmitter> emitter_;
  std::shared_ptr<::common::Clock> clock_;
  std::mutex mutex_;
  double allowed_ = kDeviceAnnounceBurst;  // announcements the budget has room for now
  ::common::Clock::Instant refilled_;
  ::common::Clock::Instant rested_;  // no announcement before it
  bool pending_ = false;
};

}  // namespace plugin::extension::api
