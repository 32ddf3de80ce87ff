#include "extension/api/device_announcer.h"

#include <algorithm>
#include <chrono>

#include "extension/api/api.h"
#include "manager/runner/ops.h"

namespace plugin::extension::api {

DeviceAnnouncer::DeviceAnnouncer(std::shared_ptr<manager::DeviceManager> devices,
                                 std::shared_ptr<events::EventEmitter> emitter, std::shared_ptr<::common::Clock> clock)
    : devices_(std::move(devices)),
      emitter_(std::move(emitter)),
      clock_(std::move(clock)),
      refilled_(clock_->now()),
      rested_(refilled_) {}

void DeviceAnnouncer::changed() {
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  allowed_ = std::min(allowed_ + seconds * kDeviceAnnouncesPerSecond, static_cast<double>(kDeviceAnnounceBurst));
  // The first half of a burst goes out whatever the lists cost, so a few changes are always
  // announced as they happen; a long run of them rests after each long list.
  if (allowed_ < 1 || (allowed_ < kDeviceAnnounceBurst / 2.0 && now < rested_)) {
    pending_ = true;
    return;
  }
  allowed_ -= 1;
  announce_locked();
}

void DeviceAnnouncer::flush() {
  std::lock_guard lock(mutex_);
  if (pending_) announce_locked();
}

void announce_devices_changed(const ExtensionApiContext& context) {
  if (context.announcer) {
    context.announcer->changed();
  } else {
    manager::emit_devices_changed(*context.devices, *context.emitter);
  }
}

void DeviceAnnouncer::announce_locked() {
  pending_ = false;
  const auto began = clock_->now();
  manager::emit_devices_changed(*devices_, *emitter_);
  const auto ended = clock_->now();
  // Only a long list rests: short ones go out at once in their burst.
  const auto took = ended - began;
  rested_ = took >= kLongAnnouncement ? ended + 3 * took : ended;
}

}  // namespace plugin::extension::api
