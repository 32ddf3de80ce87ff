#pragma once
// Linked control: copies of one scope's state onto the device level of every device, so all
// devices light up alike. Callers check the manager's linked-control flag and emit
// "devices-changed" afterwards; these copies save each target themselves and report no errors.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/event.h"
#include "model/scope.h"
#include "model/screen_region.h"

namespace manager {
class DeviceManager;
}

namespace manager::linked {

// The effective state of one source scope; power is not part of it.
struct LinkedScopeState {
  std::string effect_id;
  std::optional<nlohmann::json> params;
  bool paused = false;
  uint64_t screen_index = 0;
  ScreenRegion screen_region;
  uint64_t audio_device_index = 0;
};

// Effect, parameters, pause and sources of the scope, copied to every device (the source's own
// device included).
void sync_scope_to_linked_devices(DeviceManager& manager, const Scope& source,
                                  std::shared_ptr<events::EventEmitter> emitter);
// The scope's effective brightness, copied to the device level of every device.
void sync_brightness_to_linked_devices(DeviceManager& manager, const Scope& source);
// Newly connected devices take the device-level state of the first known device that runs an
// effect at its device level.
void sync_new_device(DeviceManager& manager, const std::vector<std::string>& new_ports,
                     std::shared_ptr<events::EventEmitter> emitter);

// Nothing when the device, output or segment is missing, no effect is in effect there, or the
// scope's sources cannot be read (also a segment id without an output id).
std::optional<LinkedScopeState> capture_scope_state(DeviceManager& manager, const Scope& source);
void apply_scope_state(DeviceManager& manager, const LinkedScopeState& state, const std::vector<std::string>& targets,
                       const std::shared_ptr<events::EventEmitter>& emitter);

}  // namespace manager::linked
