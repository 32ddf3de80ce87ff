#pragma once
// Effect parameters as scopes keep them.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace manager {

// One effect's parameters: key -> any JSON value, held (and written) in ascending key order.
using ParamObject = std::map<std::string, nlohmann::json>;
// Effect id -> its parameters.
using EffectParams = std::map<std::string, ParamObject>;

}  // namespace manager
