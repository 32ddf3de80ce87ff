#pragma once
// Export of a device's live settings into its persisted configuration, and apply of a stored
// configuration onto the live settings. The caller holds the device's settings lock throughout.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "manager/persisted.h"
#include "manager/scope_state.h"
#include "model/identity.h"

namespace manager::persisted {

// The facts of a logical device that export reads besides its settings tree.
struct DeviceExportView {
  const DeviceScopeState& settings;
  std::string device_id;
  std::string device_path;
  std::optional<std::string> preferred_controller_id;
  std::vector<DeviceIdentity> candidate_identities;  // sorted, distinct
  std::string active_controller_id;                  // controller id of the active candidate; empty when none
};

// Asks the active controller to change an output's LED count (it takes the controller's lock).
using SetOutputLedCount = std::function<common::Status(std::string_view output_id, uint64_t leds_count)>;

// The device's configuration as it should be stored, already normalised with its id.
PersistedDeviceConfig export_device_config(const DeviceExportView& device, const EffectCatalog& catalog);

// Writes the stored nicknames, layouts (pushing a changed LED count to the controller and rolling
// back when it refuses), capture sources, power and effects into the tree. Bad entries are
// logged and skipped; outputs and segments the device does not have are skipped silently.
common::Status apply_persisted_device_config(DeviceScopeState& settings, std::string_view port,
                                             const PersistedDeviceConfig& config, const EffectCatalog& catalog,
                                             const SetOutputLedCount& set_output_led_count);

// One scope's stored effect state: params replaced (unknown effects dropped, a value past the
// bounds of what a client may set back at its default, logged with `port`), the selection kept
// only when the catalog knows it; the scope ends unpaused with its revision one higher.
void validate_persisted_effects(ScopeMode& mode, std::string_view port, const std::optional<std::string>& selected,
                                const EffectParams& params, const EffectCatalog& catalog);

}  // namespace manager::persisted
