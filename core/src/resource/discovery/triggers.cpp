#include "resource/discovery/triggers.h"

#include <array>

#include "logger/log.h"

namespace resource::discovery {
namespace {

constexpr std::string_view kLogTarget = "core_lib::resource::discovery::linux";
// The waits before the three delayed scans, each from the end of the scan before it.
constexpr std::array<std::chrono::seconds, 3> kDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                         std::chrono::seconds(5)};

}  // namespace

bool Debouncer::try_fire(common::Clock::Instant now, std::chrono::milliseconds interval) {
  auto elapsed = now > last_ ? now - last_ : common::Clock::Instant::duration::zero();
  if (elapsed < interval) return false;
  last_ = now;
  return true;
}

DeviceChangeTriggers::DeviceChangeTriggers(common::Clock& clock, DeviceChangeCallbacks callbacks)
    : clock_(clock), callbacks_(std::move(callbacks)), device_change_(clock.now()), resume_(clock.now()) {}

void DeviceChangeTriggers::handle(const TriggerEvent& event) {
  switch (event.kind) {
    case TriggerEvent::Kind::DeviceChange:
      if (!device_change_.try_fire(clock_.now(), kDeviceChangeInterval)) return;
      logger::debug(kLogTarget, "[devicechange] device change, scanning for new controllers",
                    {{"detail", event.detail}});
      if (callbacks_.on_device_change) callbacks_.on_device_change();
      schedule_delayed();
      return;
    case TriggerEvent::Kind::Resume:
      if (!resume_.try_fire(clock_.now(), kResumeInterval)) return;
      logger::debug(kLogTarget, "[devicechange] resume, rescanning all controllers", {{"detail", event.detail}});
      if (callbacks_.on_resume) callbacks_.on_resume();
      schedule_delayed();
      return;
    case TriggerEvent::Kind::Suspend:
      logger::debug(kLogTarget, "[devicechange] suspend, delayed rescans cancelled", {{"detail", event.detail}});
      ++generation_;
      pending_.reset();
      return;
  }
}

void DeviceChangeTriggers::schedule_delayed() {
  ++generation_;
  pending_ = Pending{generation_, 0, clock_.now() + kDelays[0]};
}

void DeviceChangeTriggers::run_due() {
  if (!pending_ || pending_->generation != generation_ || clock_.now() < pending_->due) return;
  const size_t step = pending_->step;
  logger::debug(kLogTarget, "[devicechange] delayed rescan", {{"step", static_cast<uint64_t>(step + 1)}});
  if (callbacks_.on_device_change) callbacks_.on_device_change();
  if (step + 1 < kDelays.size()) {
    pending_->step = step + 1;
    pending_->due = clock_.now() + kDelays[step + 1];
  } else {
    pending_.reset();
  }
}

std::optional<common::Clock::Instant> DeviceChangeTriggers::next_due() const {
  if (!pending_ || pending_->generation != generation_) return std::nullopt;
  return pending_->due;
}

void run_trigger_loop(TriggerSource& source, DeviceChangeTriggers& triggers, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto next = source.wait(triggers.next_due());
    if (stop.stop_requested() || std::holds_alternative<TriggerSource::Ended>(next)) return;
    if (auto* event = std::get_if<TriggerEvent>(&next)) triggers.handle(*event);
    triggers.run_due();
  }
}

}  // namespace resource::discovery
