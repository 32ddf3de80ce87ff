#pragma once
// Effect parameters as scopes keep them.

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace manager {

// One effect's parameters: key -> any JSON value, held (and written) in ascending key order.
using ParamObject = std::map<std::string, nlohmann::json>;
// Effect id -> its parameters.
using EffectParams = std::map<std::string, ParamObject>;

// The most colours a colour list holds, whatever its effect declares: every client receives the
// stored values with each device record.
inline constexpr uint64_t kMaxParamItems = 1024;

// Whether a stored value keeps the bounds of every value a client may set, whatever its kind: no
// text longer than common::kMaxShortTextChars characters, and no more than kMaxParamItems items
// in all (list elements and object members, nested ones included).
bool within_param_bounds(const nlohmann::json& value);

}  // namespace manager
