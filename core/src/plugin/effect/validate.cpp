#include "plugin/effect/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/text.h"

namespace plugin::effect {

namespace {

using common::Result;

// A declaration with min above max leaves no value to clamp to; it is refused rather than
// clamped into an empty interval.
common::Status check_range(const std::string& key, double min, double max) {
  if (min > max) return common::fail(fmt::format("Param '{}' has an empty range ({} > {})", key, min, max));
  return {};
}

Result<nlohmann::json> slider_value(const std::string& key, const SliderParam& p, const nlohmann::json& v) {
  if (!v.is_number()) return common::fail(fmt::format("Param '{}' must be a number", key));
  if (auto range = check_range(key, p.min, p.max); !range) return std::move(range).take_error();
  return nlohmann::json(std::clamp(v.get<double>(), p.min, p.max));
}

Result<nlohmann::json> range_value(const std::string& key, const RangeSliderParam& p, const nlohmann::json& v) {
  if (!v.is_array()) return common::fail(fmt::format("Param '{}' must be an array of two numbers", key));
  if (v.size() != 2) return common::fail(fmt::format("Param '{}' must contain exactly two numbers", key));
  for (size_t i = 0; i < 2; ++i) {
    if (!v[i].is_number()) return common::fail(fmt::format("Param '{}' value at index {} must be a number", key, i));
  }
  if (auto range = check_range(key, p.min, p.max); !range) return std::move(range).take_error();
  const double a = std::clamp(v[0].get<double>(), p.min, p.max);
  const double b = std::clamp(v[1].get<double>(), p.min, p.max);
  return nlohmann::json::array({std::min(a, b), std::max(a, b)});
}

Result<nlohmann::json> select_value(const std::string& key, const SelectParam& p, const nlohmann::json& v) {
  if (!v.is_number()) return common::fail(fmt::format("Param '{}' must be a number", key));
  const double value = v.get<double>();
  // An empty option list accepts any number.
  const bool matches = p.options.empty() || std::any_of(p.options.begin(), p.options.end(), [&](const auto& option) {
                         return std::abs(option.value - value) < std::numeric_limits<double>::epsilon();
                       });
  if (!matches) return common::fail(fmt::format("Param '{}' must match one of the declared select options", key));
  return nlohmann::json(value);
}

Result<nlohmann::json> color_value(const std::string& key, const nlohmann::json& v) {
  if (!v.is_string()) return common::fail(fmt::format("Param '{}' must be a string", key));
  if (!common::is_short_text(v.get_ref<const std::string&>())) {
    return common::fail(fmt::format("Param '{}' must be at most {} characters", key, common::kMaxShortTextChars));
  }
  return v;
}

Result<nlohmann::json> colors_value(const std::string& key, const MultiColorParam& p, const nlohmann::json& v) {
  if (!v.is_array()) return common::fail(fmt::format("Param '{}' must be an array of color strings", key));
  const uint64_t n = v.size();
  if (p.fixed_count && n != *p.fixed_count) {
    return common::fail(fmt::format("Param '{}' must contain exactly {} colors", key, *p.fixed_count));
  }
  if (p.min_count && n < *p.min_count) {
    return common::fail(fmt::format("Param '{}' must contain at least {} colors", key, *p.min_count));
  }
  const uint64_t max_count = std::min(p.max_count.value_or(manager::kMaxParamItems), manager::kMaxParamItems);
  if (n > max_count) return common::fail(fmt::format("Param '{}' must contain at most {} colors", key, max_count));
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) return common::fail(fmt::format("Param '{}' color at index {} must be a string", key, i));
  }
  for (size_t i = 0; i < v.size(); ++i) {
    if (!common::is_short_text(v[i].get_ref<const std::string&>())) {
      return common::fail(fmt::format("Param '{}' color at index {} must be at most {} characters", key, i,
                                      common::kMaxShortTextChars));
    }
  }
  return v;
}

Result<nlohmann::json> checked_value(const EffectParam& param, const nlohmann::json& v) {
  const std::string& key = param.key;
  struct Visitor {
    const std::string& key;
    const nlohmann::json& v;
    Result<nlohmann::json> operator()(const SliderParam& p) const { return slider_value(key, p, v); }
    Result<nlohmann::json> operator()(const RangeSliderParam& p) const { return range_value(key, p, v); }
    Result<nlohmann::json> operator()(const SelectParam& p) const { return select_value(key, p, v); }
    Result<nlohmann::json> operator()(const ToggleParam&) const {
      if (!v.is_boolean()) return common::fail(fmt::format("Param '{}' must be a boolean", key));
      return v;
    }
    Result<nlohmann::json> operator()(const ColorParam&) const { return color_value(key, v); }
    Result<nlohmann::json> operator()(const MultiColorParam& p) const { return colors_value(key, p, v); }
  };
  return std::visit(Visitor{key, v}, param.kind);
}

}  // namespace

common::Result<manager::ParamObject> validate_param_values(std::string_view effect_id,
                                                           const std::vector<EffectParam>& params,
                                                           const nlohmann::json& values) {
  if (!values.is_object()) return common::fail("Params must be a JSON object");
  manager::ParamObject accepted;
  // nlohmann keeps object members in ascending key order, the order the first fault is named in.
  for (const auto& [key, value] : values.items()) {
    auto param = std::find_if(params.begin(), params.end(), [&](const EffectParam& p) { return p.key == key; });
    if (param == params.end()) {
      return common::fail(fmt::format("Effect '{}' has no parameter '{}'", effect_id, key));
    }
    auto stored = checked_value(*param, value);
    if (!stored) return std::move(stored).take_error();
    accepted.insert_or_assign(key, std::move(*stored));
  }
  return accepted;
}

}  // namespace plugin::effect
