#pragma once
// The check of new parameter values against an effect's declarations, and their stored form.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/params.h"
#include "plugin/effect/params.h"

namespace plugin::effect {

// The stored form of `values` (a JSON object), visited in ascending key order: sliders clamped
// into [min, max], ranges clamped and ordered, selects matched against their options, toggles,
// colours and colour lists checked. Numbers are stored as floating point. A colour's format is the
// effect's business, but every accepted value keeps manager::within_param_bounds: no colour is
// longer than common::kMaxShortTextChars characters, no list holds more than
// manager::kMaxParamItems. The first failing key gives the error text and nothing is returned for
// the others.
common::Result<manager::ParamObject> validate_param_values(std::string_view effect_id,
                                                           const std::vector<EffectParam>& params,
                                                           const nlohmann::json& values);

}  // namespace plugin::effect
