#include "plugin/effect/catalog.h"

#include <fmt/format.h>

#include "plugin/core/enabled.h"
#include "plugin/effect/registry.h"
#include "plugin/effect/validate.h"

namespace plugin::effect::catalog {

namespace {

using registry::EffectPluginEntry;

const std::shared_ptr<const std::vector<EffectParam>>& no_params() {
  static const auto params = std::make_shared<const std::vector<EffectParam>>();
  return params;
}

const core::locales::LocaleTable& no_locales() {
  static const core::locales::LocaleTable table = std::make_shared<const std::vector<core::locales::PluginLocale>>();
  return table;
}

EffectInfo turn_off_info() {
  EffectInfo info;
  info.id = std::string(kTurnOffId);
  info.name = "Turn Off";
  info.params = no_params();
  info.locales = no_locales();
  return info;
}

bool enabled(const EffectPluginEntry& entry) { return core::enabled::effect_map().is_enabled(entry.info.id); }

EffectInfo info_of(const EffectPluginEntry& entry) {
  EffectInfo info;
  info.id = entry.info.id;
  info.name = entry.info.name;
  info.permissions = entry.info.permissions;
  info.description = entry.info.description;
  info.category = entry.category;
  info.icon = entry.icon;
  info.params = entry.params ? entry.params : no_params();
  info.locales = entry.info.locales ? entry.info.locales : no_locales();
  return info;
}

// The parameter list of an effect the catalog shows, read in place in the registry snapshot that
// `hold` keeps alive: the per-frame questions (defaults, "knows") copy no entry. Null when the
// effect is unknown or disabled.
const std::vector<EffectParam>* find_params(std::string_view id, registry::RegistrySnapshot& hold) {
  if (id == kTurnOffId) return no_params().get();
  hold = registry::snapshot();
  for (const auto& entry : *hold) {
    if (entry.info.id != id) continue;
    if (!enabled(entry)) return nullptr;
    return entry.params ? entry.params.get() : no_params().get();
  }
  return nullptr;
}

ParamObject defaults_of(const std::vector<EffectParam>& params) {
  ParamObject out;
  for (const auto& param : params) out.insert_or_assign(param.key, default_value_json(param.kind));
  return out;
}

nlohmann::json dependency_descriptor(const EffectParamDependency& dependency) {
  nlohmann::json out = nlohmann::json::object();
  if (dependency.key) {
    out["key"] = *dependency.key;
    if (dependency.equals) out["equals"] = *dependency.equals;
    if (dependency.not_equals) out["not_equals"] = *dependency.not_equals;
  }
  out["behavior"] = dependency.behavior == DependencyBehavior::Hide ? "hide" : "disable";
  return out;
}

nlohmann::json describe(const EffectParam& param, const core::locales::LocaleTable& locales) {
  nlohmann::json out = nlohmann::json::object();
  out["key"] = param.key;
  out["label"] = localized_text_value(param.label, locales);
  if (param.group) out["group"] = localized_text_value(*param.group, locales);
  out["type"] = kind_name(param.kind);
  out["default"] = default_value_json(param.kind);
  auto put_range = [&](double min, double max, double step) {
    out["min"] = min;
    out["max"] = max;
    out["step"] = step;
  };
  if (const auto* slider = std::get_if<SliderParam>(&param.kind)) {
    put_range(slider->min, slider->max, slider->step);
  } else if (const auto* range = std::get_if<RangeSliderParam>(&param.kind)) {
    put_range(range->min, range->max, range->step);
  } else if (const auto* select = std::get_if<SelectParam>(&param.kind)) {
    nlohmann::json options = nlohmann::json::array();
    for (const auto& option : select->options) {
      options.push_back({{"label", localized_text_value(option.label, locales)}, {"value", option.value}});
    }
    out["options"] = std::move(options);
  } else if (const auto* colors = std::get_if<MultiColorParam>(&param.kind)) {
    if (colors->fixed_count) out["fixedCount"] = *colors->fixed_count;
    if (colors->min_count) out["minCount"] = *colors->min_count;
    if (colors->max_count) out["maxCount"] = *colors->max_count;
  }
  if (param.dependency) out["dependency"] = dependency_descriptor(*param.dependency);
  return out;
}

}  // namespace

// ---- free functions --------------------------------------------------------------------------

std::vector<EffectInfo> list_effects() {
  const auto list = registry::snapshot();
  std::vector<EffectInfo> out;
  out.reserve(list->size() + 1);
  out.push_back(turn_off_info());
  for (const auto& entry : *list) {
    if (enabled(entry)) out.push_back(info_of(entry));
  }
  return out;
}

std::optional<EffectInfo> effect_params(std::string_view effect_id) {
  if (effect_id == kTurnOffId) return turn_off_info();
  auto entry = registry::find_effect(effect_id);
  if (!entry || !enabled(*entry)) return std::nullopt;
  return info_of(*entry);
}

nlohmann::json localized_text_value(std::string_view text, const core::locales::LocaleTable& locales) {
  return core::locales::lookup_locale_key(text, locales).to_json();
}

std::optional<std::vector<nlohmann::json>> describe_effect_params(std::string_view effect_id) {
  auto info = effect_params(effect_id);
  if (!info) return std::nullopt;
  std::vector<nlohmann::json> out;
  out.reserve(info->params->size());
  for (const auto& param : *info->params) out.push_back(describe(param, info->locales));
  return out;
}

std::optional<ParamObject> default_params(std::string_view effect_id) {
  registry::RegistrySnapshot hold;
  const auto* params = find_params(effect_id, hold);
  if (params == nullptr) return std::nullopt;
  return defaults_of(*params);
}

std::vector<std::string> collect_default_params(const manager::EffectParams& stored) {
  std::vector<std::string> unknown;
  for (const auto& [id, values] : stored) {
    if (!default_params(id)) unknown.push_back(id);
  }
  return unknown;
}

// ---- the production catalog ------------------------------------------------------------------

std::optional<ParamObject> RegistryCatalog::default_params(std::string_view effect_id) const {
  return catalog::default_params(effect_id);
}

bool RegistryCatalog::knows(std::string_view effect_id) const {
  registry::RegistrySnapshot hold;
  return find_params(effect_id, hold) != nullptr;
}

std::optional<uint64_t> RegistryCatalog::generation() const {
  // Both only grow, so their sum changes whenever either does.
  return registry::slot().generation() + core::enabled::effect_map().generation();
}

common::Result<ParamObject> RegistryCatalog::validate_params(std::string_view effect_id,
                                                             const nlohmann::json& values) const {
  registry::RegistrySnapshot hold;
  const auto* params = find_params(effect_id, hold);
  if (params == nullptr) return common::fail(fmt::format("Effect '{}' not found", effect_id));
  return validate_param_values(effect_id, *params, values);
}

common::Result<std::unique_ptr<Effect>> RegistryCatalog::instantiate_effect(std::string_view effect_id) const {
  auto entry = registry::find_effect(effect_id);
  if (!entry) return common::fail(fmt::format("Effect '{}' not found", effect_id));
  if (!enabled(*entry)) return common::fail(fmt::format("Effect plugin '{}' is disabled", effect_id));
  if (!factory_) return common::fail(fmt::format("Effect '{}' cannot run: no effect runtime", effect_id));
  return factory_->create(*entry);
}

}  // namespace plugin::effect::catalog
