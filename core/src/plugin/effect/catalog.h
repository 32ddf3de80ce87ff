#pragma once
// The effect catalog: which effects Core can run, their parameter declarations, default
// parameters, the descriptors handed to plugins, the check of new parameter values, and making a
// running instance.
//
// The catalog keeps no state: every call reads the effect registry and the effect enabled map as
// they are at that moment, and a disabled effect does not exist for any of its operations. The
// built-in "turn_off" (no parameters) always comes first; the frame runner renders it itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/params.h"
#include "plugin/core/locales.h"
#include "plugin/effect/effect.h"
#include "plugin/effect/params.h"

namespace plugin::effect {

namespace registry {
struct EffectPluginEntry;
}

namespace catalog {

using ParamObject = manager::ParamObject;

inline constexpr std::string_view kTurnOffId = "turn_off";

// What the settings code asks: an effect's default parameters, and whether it exists at all.
class EffectDefaults {
 public:
  virtual ~EffectDefaults() = default;
  // The effect's default parameters; nothing when no enabled plugin provides the effect.
  virtual std::optional<ParamObject> default_params(std::string_view effect_id) const = 0;
  // Asked per scope level on every frame; implementations may answer without building defaults.
  virtual bool knows(std::string_view effect_id) const { return default_params(effect_id).has_value(); }
  // A number that changes whenever an answer may have changed (effects loaded, removed, enabled
  // or disabled), so a caller may keep what it worked out from the answers until it does;
  // nothing when the catalog cannot tell, and then every answer must be asked for again.
  virtual std::optional<uint64_t> generation() const { return std::nullopt; }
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

// The catalog that knows no effect (for code that runs without the plugin host).
class EmptyCatalog final : public EffectCatalog {
 public:
  std::optional<ParamObject> default_params(std::string_view) const override { return std::nullopt; }
  std::optional<uint64_t> generation() const override { return 0; }
  common::Result<ParamObject> validate_params(std::string_view effect_id, const nlohmann::json&) const override {
    return common::fail(not_found(effect_id));
  }
  common::Result<std::unique_ptr<Effect>> instantiate_effect(std::string_view effect_id) const override {
    return common::fail(not_found(effect_id));
  }

 private:
  static std::string not_found(std::string_view id) { return "Effect '" + std::string(id) + "' not found"; }
};

// Makes a running instance of a registered effect plugin (the script runtime provides it).
class EffectFactory {
 public:
  virtual ~EffectFactory() = default;
  virtual common::Result<std::unique_ptr<Effect>> create(const registry::EffectPluginEntry& entry) const = 0;
};

// The production catalog over the effect registry and the effect enabled map. Without a factory
// a known, enabled effect still cannot run ("Effect '{}' cannot run: no effect runtime").
class RegistryCatalog final : public EffectCatalog {
 public:
  explicit RegistryCatalog(std::shared_ptr<const EffectFactory> factory = nullptr) : factory_(std::move(factory)) {}

  std::optional<ParamObject> default_params(std::string_view effect_id) const override;
  bool knows(std::string_view effect_id) const override;
  // Follows the effect registry and the effect enabled map.
  std::optional<uint64_t> generation() const override;
  common::Result<ParamObject> validate_params(std::string_view effect_id, const nlohmann::json& values) const override;
  common::Result<std::unique_ptr<Effect>> instantiate_effect(std::string_view effect_id) const override;

 private:
  std::shared_ptr<const EffectFactory> factory_;
};

// ---- the catalog's records and free functions -----------------------------------------------

// One effect as the catalog shows it. Texts are copies; `params` and `locales` are shared with the
// registry entry and stay valid after the registry is rebuilt.
struct EffectInfo {
  std::string id;
  std::string name;  // display text or locale key
  std::vector<std::string> permissions;
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::shared_ptr<const std::vector<EffectParam>> params;  // never null
  core::locales::LocaleTable locales;                      // never null
};

// "turn_off" first, then every enabled effect of the registry in registry order.
std::vector<EffectInfo> list_effects();
// The effect with that id; nothing when it is unknown or disabled.
std::optional<EffectInfo> effect_params(std::string_view effect_id);
// {"raw": text, "byLocale": {...}} with the text's translations in the table.
nlohmann::json localized_text_value(std::string_view text, const core::locales::LocaleTable& locales);
// One descriptor object per parameter, in declared order, as plugins receive them.
std::optional<std::vector<nlohmann::json>> describe_effect_params(std::string_view effect_id);
// Parameter key -> default; a later parameter with the same key wins.
std::optional<ParamObject> default_params(std::string_view effect_id);
// The ids of `stored` whose effect the catalog does not know (in no particular order).
std::vector<std::string> collect_default_params(const manager::EffectParams& stored);

}  // namespace catalog
}  // namespace plugin::effect
