#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/settings.h"

namespace shortcut {

// The canonical form of a binding list: exactly one binding per action, in enum order, each with
// the trimmed accelerator of the last input binding of that action (none when empty or absent).
std::vector<api::dto::ShortcutBindingDto> normalize_bindings(const std::vector<api::dto::ShortcutBindingDto>& bindings);

}  // namespace shortcut
