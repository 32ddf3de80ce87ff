#pragma once
// An effect's parameters: the "params" section of its manifest as written, and the loaded form
// (kinds with their data, every missing value filled in) that the catalog, the validation of new
// values and the client records work from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace plugin::effect {

// ---- as written in the manifest ------------------------------------------------------------

struct ManifestSelectOption {
  std::string label;  // display text or locale key
  double value = 0;
};

struct ManifestDependency {
  std::optional<std::string> key;
  std::optional<nlohmann::json> equals;
  std::optional<nlohmann::json> not_equals;
  std::optional<std::string> behavior;
};

struct ManifestParam {
  std::string key;
  std::string label;
  std::optional<std::string> group;
  bool group_collapsed = false;
  std::optional<std::string> kind;
  std::optional<nlohmann::json> default_value;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> step;
  std::optional<std::vector<ManifestSelectOption>> options;
  std::optional<ManifestDependency> dependency;
  std::optional<uint64_t> fixed_count;
  std::optional<uint64_t> min_count;
  std::optional<uint64_t> max_count;
};

// The effect-only top-level fields of "manifest.json".
struct EffectManifest {
  std::optional<std::string> category;
  std::optional<std::string> icon;
  std::optional<std::vector<ManifestParam>> params;
};

common::Status decode(const common::json::Value& v, ManifestSelectOption& out);
common::Status decode(const common::json::Value& v, ManifestDependency& out);
common::Status decode(const common::json::Value& v, ManifestParam& out);
common::Status decode(const common::json::Value& v, EffectManifest& out);

// The whole text of "manifest.json"; the error is the reader's message with its position.
common::Result<EffectManifest> read_effect_manifest(std::string_view text);

// ---- loaded ----------------------------------------------------------------------------------

struct SliderParam {
  double min = 0, max = 100, step = 1, default_value = 0;
};
struct RangeSliderParam {
  double min = 0, max = 100, step = 1, low = 0, high = 100;
};
struct EffectSelectOption {
  std::string label;
  double value = 0;
};
struct SelectParam {
  std::vector<EffectSelectOption> options;
  double default_value = 0;
};
struct ToggleParam {
  bool default_value = false;
};
struct ColorParam {
  std::string default_value = "#FFFFFF";
};
struct MultiColorParam {
  std::vector<std::string> colors;
  std::optional<uint64_t> fixed_count, min_count, max_count;
};

using EffectParamKind =
    std::variant<SliderParam, RangeSliderParam, SelectParam, ToggleParam, ColorParam, MultiColorParam>;

enum class DependencyBehavior : uint8_t { Disable, Hide };

// A dependency without `key` keeps its behaviour alone.
struct EffectParamDependency {
  std::optional<std::string> key;
  std::optional<double> equals;
  std::optional<double> not_equals;
  DependencyBehavior behavior = DependencyBehavior::Disable;
};

struct EffectParam {
  std::string key;
  std::string label;  // display text or locale key
  std::optional<std::string> group;
  bool group_collapsed = false;
  EffectParamKind kind;
  std::optional<EffectParamDependency> dependency;
};

// "slider", "range-slider", "select", "toggle", "color" or "multi-color".
std::string_view kind_name(const EffectParamKind& kind);
// The declared default as the effect receives it: a number, [low, high], a boolean, a colour
// text or the list of colours.
nlohmann::json default_value_json(const EffectParamKind& kind);

// A JSON value as load messages show it: String("a"), Array [Number(1), Null], Object {"k": Bool(true)}.
std::string debug_text(const nlohmann::json& value);

// The loaded list in declared order, or the text of the first parameter that fails.
common::Result<std::vector<EffectParam>> normalize_params(const std::optional<std::vector<ManifestParam>>& params);

}  // namespace plugin::effect
