#pragma once
// The display name of the plugin behind a controller id, for the controller candidates of the
// device records.

#include <optional>
#include <string_view>

#include "model/device_records.h"

namespace plugin::core::registry {

// A controller plugin whose id is `controller_id` or "controller." + its id, else an extension
// whose "extension." + id is `controller_id` or its prefix followed by "."; the plugin's name
// through its locales. Nothing when no plugin matches (the caller keeps its own name).
std::optional<api::dto::LocalizedText> controller_display_name(std::string_view controller_id);

}  // namespace plugin::core::registry
