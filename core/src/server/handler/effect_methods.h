#pragma once
// The effect list clients choose from.

#include <vector>

#include <nlohmann/json.hpp>

#include "api/dto/plugin.h"
#include "plugin/effect/catalog.h"
#include "server/handler/methods.h"

namespace server::handler {

// One client record per catalog entry, in catalog order, except the built-in "turn_off" (exactly
// that id), which clients offer as a power switch rather than as an effect.
std::vector<api::dto::EffectDto> effect_list_without_turn_off(
    const std::vector<plugin::effect::catalog::EffectInfo>& effects);

// get_effects: the enabled effects with their texts and parameters.
MethodResult get_effects(HandlerContext& ctx, const nlohmann::json& params);

}  // namespace server::handler
