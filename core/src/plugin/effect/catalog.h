#pragma once
// The effect catalog as the device manager and its frame runners use it: which effects exist,
// their default parameters, the check of parameter values against an effect's declarations, and
// making a running instance. The plugin host implements it over its effect registry.

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/params.h"
#include "plugin/effect/effect.h"

namespace plugin::effect::catalog {

using ParamObject = manager::ParamObject;

// What the settings code asks: an effect's default parameters, and whether it exists at all.
class EffectDefaults {
 public:
  virtual ~EffectDefaults() = default;
  // The effect's default parameters; nothing when no enabled plugin provides the effect.
  virtual std::optional<ParamObject> default_params(std::string_view effect_id) const = 0;
  bool knows(std::string_view effect_id) const { return default_params(effect_id).has_value(); }
};

// The defaults plus what the scope operations and the runners need.
class EffectCatalog : public EffectDefaults {
 public:
  // The accepted form of `values` (a JSON object) for the effect: numbers clamped into range,
  // ranges ordered, select and colour values checked. The first fault gives the error text.
  virtual common::Result<ParamObject> validate_params(std::string_view effect_id,
                                                      const nlohmann::json& values) const = 0;
  // "Effect '{}' not found", "Effect plugin '{}' is disabled" or the plugin's start-up failure.
  virtual common::Result<std::unique_ptr<Effect>> instantiate_effect(std::string_view effect_id) const = 0;
};

// The catalog until effect plugins are registered: it knows no effect.
class EmptyCatalog final : public EffectCatalog {
 public:
  std::optional<ParamObject> default_params(std::string_view) const override { return std::nullopt; }
  common::Result<ParamObject> validate_params(std::string_view effect_id, const nlohmann::json&) const override {
    return common::fail(not_found(effect_id));
  }
  common::Result<std::unique_ptr<Effect>> instantiate_effect(std::string_view effect_id) const override {
    return common::fail(not_found(effect_id));
  }

 private:
  static std::string not_found(std::string_view id) { return "Effect '" + std::string(id) + "' not found"; }
};

}  // namespace plugin::effect::catalog
