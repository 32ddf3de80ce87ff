#pragma once
// The effect records clients receive: an effect with its texts and its parameters, each parameter
// as the controls of a client need it. Texts carry their translations (LocalizedText); a client
// picks the language.
//
// The parameter record here is the client's; plugins receive a descriptor of their own from the
// effect catalog (other key names, no collapsed flag).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin/core/locales.h"
#include "plugin/effect/params.h"

namespace api::dto {

using PluginText = plugin::core::locales::LocalizedText;

struct SelectOptionDto {
  PluginText label;
  double value = 0;
};

// How a parameter's control follows another parameter. Without a key only the behaviour is sent.
struct ParamDependencyDto {
  std::optional<std::string> key;
  std::optional<double> equals;
  std::optional<double> not_equals;
  std::optional<std::string> behavior;  // "disable" or "hide"
};

struct SliderDto {
  double min = 0, max = 100, step = 1, default_value = 0;
};
struct RangeSliderDto {
  double min = 0, max = 100, step = 1;
  std::array<double, 2> default_value{0, 100};
};
struct SelectDto {
  double default_value = 0;  // the value of the option chosen by default
  std::vector<SelectOptionDto> options;
};
struct ToggleDto {
  bool default_value = false;
};
struct ColorDto {
  std::string default_value;
};
struct MultiColorDto {
  std::vector<std::string> default_value;
  std::optional<uint64_t> fixed_count, min_count, max_count;
};

using ParamKindDto = std::variant<SliderDto, RangeSliderDto, SelectDto, ToggleDto, ColorDto, MultiColorDto>;

struct ParamDto {
  std::string key;
  PluginText label;
  std::optional<PluginText> group;
  bool group_collapsed = false;
  ParamKindDto kind;
  std::optional<ParamDependencyDto> dependency;
};

// One entry of get_effects.
struct EffectDto {
  std::string id;
  PluginText name;
  std::optional<PluginText> description;
  std::optional<PluginText> group;
  std::optional<std::string> icon;       // written as null when absent
  std::vector<std::string> permissions;  // left out when empty
  std::vector<ParamDto> params;
};

// The client record of a loaded parameter: texts looked up in the plugin's locales, and a select
// default that matches no option replaced by the first option's value.
ParamDto manifest_param_to_dto(const plugin::effect::EffectParam& param,
                               const plugin::core::locales::LocaleTable& locales);

// Keys in ascending order; absent optional members left out; a number that is not finite is null.
nlohmann::json to_json(const SelectOptionDto& option);
nlohmann::json to_json(const ParamDependencyDto& dependency);
nlohmann::json to_json(const ParamDto& param);
nlohmann::json to_json(const EffectDto& effect);

}  // namespace api::dto
