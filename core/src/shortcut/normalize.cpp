#include "shortcut/normalize.h"

#include <array>
#include <optional>

#include "common/text.h"

namespace shortcut {
std::vector<api::dto::ShortcutBindingDto> normalize_bindings(
    const std::vector<api::dto::ShortcutBindingDto>& bindings) {
  std::array<std::optional<std::string>, api::dto::kShortcutActions.size()> chosen;
  for (const auto& binding : bindings) {
    std::optional<std::string> accelerator;
    if (binding.accelerator) {
      std::string trimmed(common::trim_unicode(*binding.accelerator));
      if (!trimmed.empty()) accelerator = std::move(trimmed);
    }
    chosen[static_cast<size_t>(binding.action)] = std::move(accelerator);
  }
  std::vector<api::dto::ShortcutBindingDto> out;
  for (size_t i = 0; i < chosen.size(); ++i) out.push_back({api::dto::kShortcutActions[i], chosen[i]});
  return out;
}

}  // namespace shortcut
