#include "api/dto/plugin.h"

#include <cmath>
#include <limits>

namespace api::dto {

namespace {

using namespace plugin::effect;

nlohmann::json number(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr); }

// A select's default must name one of its options; one that matches none falls back to the first.
double select_default(const SelectParam& select) {
  if (select.options.empty()) return select.default_value;
  for (const auto& option : select.options) {
    if (std::abs(option.value - select.default_value) < std::numeric_limits<double>::epsilon()) {
      return select.default_value;
    }
  }
  return select.options.front().value;
}

ParamKindDto kind_dto(const EffectParamKind& kind, const plugin::core::locales::LocaleTable& locales) {
  struct Visitor {
    const plugin::core::locales::LocaleTable& locales;
    ParamKindDto operator()(const SliderParam& p) const { return SliderDto{p.min, p.max, p.step, p.default_value}; }
    ParamKindDto operator()(const RangeSliderParam& p) const {
      return RangeSliderDto{p.min, p.max, p.step, {p.low, p.high}};
    }
    ParamKindDto operator()(const SelectParam& p) const {
      SelectDto out{select_default(p), {}};
      out.options.reserve(p.options.size());
      for (const auto& option : p.options) {
        out.options.push_back(
            SelectOptionDto{plugin::core::locales::lookup_locale_key(option.label, locales), option.value});
      }
      return out;
    }
    ParamKindDto operator()(const ToggleParam& p) const { return ToggleDto{p.default_value}; }
    ParamKindDto operator()(const ColorParam& p) const { return ColorDto{p.default_value}; }
    ParamKindDto operator()(const MultiColorParam& p) const {
      return MultiColorDto{p.colors, p.fixed_count, p.min_count, p.max_count};
    }
  };
  return std::visit(Visitor{locales}, kind);
}

void put_kind(nlohmann::json& out, const ParamKindDto& kind) {
  static constexpr std::string_view kTypes[] = {"slider", "range-slider", "select", "toggle", "color", "multi-color"};
  out["type"] = kTypes[kind.index()];
  auto put_range = [&](double min, double max, double step) {
    out["min"] = number(min);
    out["max"] = number(max);
    out["step"] = number(step);
  };
  if (const auto* slider = std::get_if<SliderDto>(&kind)) {
    put_range(slider->min, slider->max, slider->step);
    out["default"] = number(slider->default_value);
  } else if (const auto* range = std::get_if<RangeSliderDto>(&kind)) {
    put_range(range->min, range->max, range->step);
    out["default"] = nlohmann::json::array({number(range->default_value[0]), number(range->default_value[1])});
  } else if (const auto* select = std::get_if<SelectDto>(&kind)) {
    out["default"] = number(select->default_value);
    nlohmann::json options = nlohmann::json::array();
    for (const auto& option : select->options) options.push_back(to_json(option));
    out["options"] = std::move(options);
  } else if (const auto* toggle = std::get_if<ToggleDto>(&kind)) {
    out["default"] = toggle->default_value;
  } else if (const auto* color = std::get_if<ColorDto>(&kind)) {
    out["default"] = color->default_value;
  } else if (const auto* colors = std::get_if<MultiColorDto>(&kind)) {
    out["default"] = colors->default_value;
    if (colors->fixed_count) out["fixedCount"] = *colors->fixed_count;
    if (colors->min_count) out["minCount"] = *colors->min_count;
    if (colors->max_count) out["maxCount"] = *colors->max_count;
  }
}

}  // namespace

ParamDto manifest_param_to_dto(const EffectParam& param, const plugin::core::locales::LocaleTable& locales) {
  ParamDto out;
  out.key = param.key;
  out.label = plugin::core::locales::lookup_locale_key(param.label, locales);
  if (param.group) out.group = plugin::core::locales::lookup_locale_key(*param.group, locales);
  out.group_collapsed = param.group_collapsed;
  out.kind = kind_dto(param.kind, locales);
  if (param.dependency) {
    ParamDependencyDto dependency;
    if (param.dependency->key) {
      dependency.key = param.dependency->key;
      dependency.equals = param.dependency->equals;
      dependency.not_equals = param.dependency->not_equals;
    }
    dependency.behavior = param.dependency->behavior == DependencyBehavior::Hide ? "hide" : "disable";
    out.dependency = std::move(dependency);
  }
  return out;
}

nlohmann::json to_json(const SelectOptionDto& option) {
  return {{"label", option.label.to_json()}, {"value", number(option.value)}};
}

nlohmann::json to_json(const ParamDependencyDto& dependency) {
  nlohmann::json out = nlohmann::json::object();
  if (dependency.key) out["key"] = *dependency.key;
  if (dependency.equals) out["equals"] = number(*dependency.equals);
  if (dependency.not_equals) out["notEquals"] = number(*dependency.not_equals);
  if (dependency.behavior) out["behavior"] = *dependency.behavior;
  return out;
}

nlohmann::json to_json(const ParamDto& param) {
  nlohmann::json out = nlohmann::json::object();
  out["key"] = param.key;
  out["label"] = param.label.to_json();
  if (param.group) out["group"] = param.group->to_json();
  if (param.group_collapsed) out["groupCollapsed"] = true;
  put_kind(out, param.kind);
  if (param.dependency) out["dependency"] = to_json(*param.dependency);
  return out;
}

nlohmann::json to_json(const EffectDto& effect) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = effect.id;
  out["name"] = effect.name.to_json();
  if (effect.description) out["description"] = effect.description->to_json();
  if (effect.group) out["group"] = effect.group->to_json();
  out["icon"] = effect.icon ? nlohmann::json(*effect.icon) : nlohmann::json(nullptr);
  if (!effect.permissions.empty()) out["permissions"] = effect.permissions;
  nlohmann::json params = nlohmann::json::array();
  for (const auto& param : effect.params) params.push_back(to_json(param));
  out["params"] = std::move(params);
  return out;
}

}  // namespace api::dto
