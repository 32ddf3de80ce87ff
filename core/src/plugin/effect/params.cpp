#include "plugin/effect/params.h"

#include <fmt/format.h>

#include <algorithm>

namespace plugin::effect {

using common::Status;
using common::json::RecordReader;
using common::json::Value;

// ---- reading --------------------------------------------------------------------------------

Status decode(const Value& v, ManifestSelectOption& out) {
  return RecordReader("ManifestSelectOption").required("label", out.label).required("value", out.value).read(v);
}

Status decode(const Value& v, ManifestDependency& out) {
  return RecordReader("ManifestDependency")
      .optional("key", out.key)
      .optional("equals", out.equals)
      .optional("not_equals", out.not_equals)
      .alias("notEquals")
      .optional("behavior", out.behavior)
      .read(v);
}

Status decode(const Value& v, ManifestParam& out) {
  return RecordReader("ManifestParam")
      .required("key", out.key)
      .required("label", out.label)
      .optional("group", out.group)
      .defaulted("groupCollapsed", out.group_collapsed)
      .alias("group_collapsed")
      .optional("kind", out.kind)
      .alias("type")
      .optional("default", out.default_value)
      .optional("min", out.min)
      .optional("max", out.max)
      .optional("step", out.step)
      .optional("options", out.options)
      .optional("dependency", out.dependency)
      .optional("fixedCount", out.fixed_count)
      .alias("fixed_count")
      .optional("minCount", out.min_count)
      .alias("min_count")
      .optional("maxCount", out.max_count)
      .alias("max_count")
      .read(v);
}

Status decode(const Value& v, EffectManifest& out) {
  return RecordReader("EffectManifest")
      .optional("category", out.category)
      .optional("icon", out.icon)
      .optional("params", out.params)
      .read(v);
}

common::Result<EffectManifest> read_effect_manifest(std::string_view text) {
  return common::json::from_text<EffectManifest>(text);
}

// ---- loading --------------------------------------------------------------------------------

namespace {

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void append_debug(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += "Null"; return;
    case nlohmann::json::value_t::boolean: out += value.get<bool>() ? "Bool(true)" : "Bool(false)"; return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: out += "Number(" + value.dump() + ")"; return;
    case nlohmann::json::value_t::string:
      out += "String(";
      append_debug_string(out, value.get_ref<const std::string&>());
      out += ')';
      return;
    case nlohmann::json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_debug_string(out, key);
        out += ": ";
        append_debug(out, item);
      }
      out += '}';
      return;
    }
    default: out += "Null"; return;  // binary and discarded values never come from a manifest
  }
}

// A dependency's comparison value: numbers as they are, booleans as 1 and 0.
common::Result<std::optional<double>> dependency_value(std::string_view field,
                                                       const std::optional<nlohmann::json>& raw) {
  if (!raw || raw->is_null()) return std::optional<double>();
  if (raw->is_number()) return std::optional<double>(raw->get<double>());
  if (raw->is_boolean()) return std::optional<double>(raw->get<bool>() ? 1.0 : 0.0);
  return common::fail(
      fmt::format("Dependency field '{}' must be a number or boolean, got {}", field, debug_text(*raw)));
}

common::Result<EffectParamDependency> load_dependency(const ManifestDependency& raw) {
  EffectParamDependency out;
  if (raw.behavior) {
    if (*raw.behavior == "disable") {
      out.behavior = DependencyBehavior::Disable;
    } else if (*raw.behavior == "hide") {
      out.behavior = DependencyBehavior::Hide;
    } else {
      return common::fail(fmt::format("Unknown dependency behavior '{}'", *raw.behavior));
    }
  }
  auto equals = dependency_value("equals", raw.equals);
  if (!equals) return std::move(equals).take_error();
  auto not_equals = dependency_value("not_equals", raw.not_equals);
  if (!not_equals) return std::move(not_equals).take_error();
  // Without a key only the behaviour means anything.
  if (raw.key) {
    out.key = *raw.key;
    out.equals = *equals;
    out.not_equals = *not_equals;
  }
  return out;
}

enum class KindName : uint8_t { Slider, RangeSlider, Select, Toggle, Color, MultiColor };

common::Result<KindName> kind_name(const std::optional<std::string>& kind) {
  if (!kind || *kind == "slider") return KindName::Slider;
  if (*kind == "range-slider" || *kind == "range_slider") return KindName::RangeSlider;
  if (*kind == "select") return KindName::Select;
  if (*kind == "toggle") return KindName::Toggle;
  if (*kind == "color") return KindName::Color;
  if (*kind == "multi-color" || *kind == "multi_color") return KindName::MultiColor;
  return common::fail(fmt::format("Unsupported param kind '{}'", *kind));
}

bool has_default(const ManifestParam& p) { return p.default_value && !p.default_value->is_null(); }

SliderParam load_slider(const ManifestParam& p) {
  SliderParam out;
  out.min = p.min.value_or(0);
  out.max = p.max.value_or(100);
  out.step = p.step.value_or(1);
  out.default_value = has_default(p) && p.default_value->is_number() ? p.default_value->get<double>() : out.min;
  return out;
}

common::Result<RangeSliderParam> load_range_slider(const ManifestParam& p) {
  RangeSliderParam out;
  out.min = p.min.value_or(0);
  out.max = p.max.value_or(100);
  out.step = p.step.value_or(1);
  out.low = out.min;
  out.high = out.max;
  if (!has_default(p)) return out;
  const auto& value = *p.default_value;
  constexpr std::string_view kKind = "for kind 'range-slider'";
  if (!value.is_array()) {
    return common::fail(fmt::format("Param '{}' default must be an array of two numbers {}", p.key, kKind));
  }
  if (value.size() != 2) {
    return common::fail(fmt::format("Param '{}' default must contain exactly two numbers {}", p.key, kKind));
  }
  for (size_t i = 0; i < 2; ++i) {
    if (!value[i].is_number()) {
      return common::fail(fmt::format("Param '{}' default value at index {} must be a number {}", p.key, i, kKind));
    }
  }
  const double a = value[0].get<double>();
  const double b = value[1].get<double>();
  out.low = std::min(a, b);
  out.high = std::max(a, b);
  return out;
}

SelectParam load_select(const ManifestParam& p) {
  SelectParam out;
  if (p.options) {
    out.options.reserve(p.options->size());
    for (const auto& option : *p.options) out.options.push_back(EffectSelectOption{option.label, option.value});
  }
  out.default_value = has_default(p) && p.default_value->is_number() ? p.default_value->get<double>() : 0;
  return out;
}

common::Result<MultiColorParam> load_multi_color(const ManifestParam& p) {
  MultiColorParam out;
  if (!has_default(p)) {
    out.colors.emplace_back("#FFFFFF");
  } else {
    const auto& value = *p.default_value;
    if (!value.is_array()) {
      return common::fail(
          fmt::format("Param '{}' default must be an array of hex color strings for kind 'multi-color'", p.key));
    }
    if (value.empty()) {
      return common::fail(
          fmt::format("Param '{}' default must contain at least one color for kind 'multi-color'", p.key));
    }
    out.colors.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      if (!value[i].is_string()) {
        return common::fail(fmt::format("Param '{}' default color at index {} must be a string", p.key, i));
      }
      out.colors.push_back(value[i].get<std::string>());
    }
  }
  out.fixed_count = p.fixed_count;
  out.min_count = p.min_count;
  out.max_count = p.max_count;

  const uint64_t n = out.colors.size();
  if (p.fixed_count) {
    const uint64_t fixed = *p.fixed_count;
    if (p.min_count && *p.min_count != fixed) {
      return common::fail(fmt::format("Param '{}' fixedCount ({}) must match minCount ({}) when both are set", p.key,
                                      fixed, *p.min_count));
    }
    if (p.max_count && *p.max_count != fixed) {
      return common::fail(fmt::format("Param '{}' fixedCount ({}) must match maxCount ({}) when both are set", p.key,
                                      fixed, *p.max_count));
    }
    if (n != fixed) {
      return common::fail(fmt::format("Param '{}' default length ({}) must equal fixedCount ({})", p.key, n, fixed));
    }
  }
  if (p.min_count && p.max_count && *p.max_count < *p.min_count) {
    return common::fail(fmt::format("Param '{}' maxCount ({}) must be greater than or equal to minCount ({})", p.key,
                                    *p.max_count, *p.min_count));
  }
  if (p.min_count && n < *p.min_count) {
    return common::fail(
        fmt::format("Param '{}' default length ({}) must be at least minCount ({})", p.key, n, *p.min_count));
  }
  if (p.max_count && n > *p.max_count) {
    return common::fail(
        fmt::format("Param '{}' default length ({}) must not exceed maxCount ({})", p.key, n, *p.max_count));
  }
  return out;
}

common::Result<EffectParamKind> load_kind(const ManifestParam& p) {
  auto name = kind_name(p.kind);
  if (!name) return std::move(name).take_error();
  switch (*name) {
    case KindName::Slider: return EffectParamKind(load_slider(p));
    case KindName::RangeSlider: {
      auto range = load_range_slider(p);
      if (!range) return std::move(range).take_error();
      return EffectParamKind(std::move(*range));
    }
    case KindName::Select: return EffectParamKind(load_select(p));
    case KindName::Toggle:
      return EffectParamKind(
          ToggleParam{has_default(p) && p.default_value->is_boolean() && p.default_value->get<bool>()});
    case KindName::Color: {
      ColorParam color;
      if (has_default(p) && p.default_value->is_string()) color.default_value = p.default_value->get<std::string>();
      return EffectParamKind(std::move(color));
    }
    case KindName::MultiColor: {
      auto colors = load_multi_color(p);
      if (!colors) return std::move(colors).take_error();
      return EffectParamKind(std::move(*colors));
    }
  }
  return common::fail("Unsupported param kind");  // unreachable: every name is handled above
}

}  // namespace

std::string_view kind_name(const EffectParamKind& kind) {
  static constexpr std::string_view kNames[] = {"slider", "range-slider", "select", "toggle", "color", "multi-color"};
  return kNames[kind.index()];
}

nlohmann::json default_value_json(const EffectParamKind& kind) {
  struct Visitor {
    nlohmann::json operator()(const SliderParam& p) const { return p.default_value; }
    nlohmann::json operator()(const RangeSliderParam& p) const { return nlohmann::json::array({p.low, p.high}); }
    nlohmann::json operator()(const SelectParam& p) const { return p.default_value; }
    nlohmann::json operator()(const ToggleParam& p) const { return p.default_value; }
    nlohmann::json operator()(const ColorParam& p) const { return p.default_value; }
    nlohmann::json operator()(const MultiColorParam& p) const { return p.colors; }
  };
  return std::visit(Visitor{}, kind);
}

std::string debug_text(const nlohmann::json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

common::Result<std::vector<EffectParam>> normalize_params(const std::optional<std::vector<ManifestParam>>& params) {
  std::vector<EffectParam> out;
  if (!params) return out;
  out.reserve(params->size());
  for (const auto& p : *params) {
    std::optional<EffectParamDependency> dependency;
    if (p.dependency) {
      auto loaded = load_dependency(*p.dependency);
      if (!loaded) return std::move(loaded).take_error();
      dependency = std::move(*loaded);
    }
    auto kind = load_kind(p);
    if (!kind) return std::move(kind).take_error();
    out.push_back(EffectParam{p.key, p.label, p.group, p.group_collapsed, std::move(*kind), std::move(dependency)});
  }
  return out;
}

}  // namespace plugin::effect
