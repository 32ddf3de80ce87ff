#include "server/handler/effect_methods.h"

namespace server::handler {

std::vector<api::dto::EffectDto> effect_list_without_turn_off(
    const std::vector<plugin::effect::catalog::EffectInfo>& effects) {
  using plugin::core::locales::lookup_locale_key;
  std::vector<api::dto::EffectDto> out;
  out.reserve(effects.size());
  for (const auto& effect : effects) {
    if (effect.id == plugin::effect::catalog::kTurnOffId) continue;
    api::dto::EffectDto dto;
    dto.id = effect.id;
    dto.name = lookup_locale_key(effect.name, effect.locales);
    if (effect.description) dto.description = lookup_locale_key(*effect.description, effect.locales);
    if (effect.category) dto.group = lookup_locale_key(*effect.category, effect.locales);
    dto.icon = effect.icon;
    dto.permissions = effect.permissions;
    dto.params.reserve(effect.params->size());
    for (const auto& param : *effect.params)
      dto.params.push_back(api::dto::manifest_param_to_dto(param, effect.locales));
    out.push_back(std::move(dto));
  }
  return out;
}

MethodResult get_effects(HandlerContext&, const nlohmann::json&) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& effect : effect_list_without_turn_off(plugin::effect::catalog::list_effects())) {
    out.push_back(api::dto::to_json(effect));
  }
  return out;
}

}  // namespace server::handler
