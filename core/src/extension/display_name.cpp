#include "extension/display_name.h"

#include <string>

#include "plugin/controller/registry.h"
#include "plugin/extension/registry.h"

namespace plugin::core::registry {

namespace {

api::dto::LocalizedText localized(const PluginInfo& info) {
  auto text = locales::lookup_locale_key(info.name, info.locales);
  return {std::move(text.raw), std::move(text.by_locale)};
}

}  // namespace

std::optional<api::dto::LocalizedText> controller_display_name(std::string_view controller_id) {
  for (const auto& entry : plugin::controller::registry::snapshot()) {
    const std::string& id = entry.info.id;
    if (controller_id == id || controller_id == "controller." + id) return localized(entry.info);
  }
  for (const auto& entry : plugin::extension::registry::get_extension()) {
    const std::string prefix = "extension." + entry.info.id;
    if (controller_id == prefix || (controller_id.starts_with(prefix) && controller_id.size() > prefix.size() &&
                                    controller_id[prefix.size()] == '.')) {
      return localized(entry.info);
    }
  }
  return std::nullopt;
}

}  // namespace plugin::core::registry
