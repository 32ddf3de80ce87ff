#include "manager/persisted.h"

#include <algorithm>

#include "common/json_extra.h"

namespace manager {

using common::Status;
using common::json::RecordReader;
using common::json::Value;

// ---- section helpers -------------------------------------------------------------------------

PersistedIdentityAlias PersistedIdentityAlias::from_identity(const DeviceIdentity& identity) {
  return PersistedIdentityAlias{identity.key(), identity.manufacturer, identity.model, identity.serial_id};
}

void PersistedDeviceSection::merge_identity_aliases(const std::vector<DeviceIdentity>& identities) {
  for (const auto& identity : identities) {
    auto alias = PersistedIdentityAlias::from_identity(identity);
    if (std::find(identity_aliases.begin(), identity_aliases.end(), alias) == identity_aliases.end()) {
      identity_aliases.push_back(std::move(alias));
    }
  }
}

void PersistedDeviceSection::record_device_path(std::string_view path) {
  std::string trimmed(trim_unicode(path));
  if (trimmed.empty()) return;
  bool known = std::any_of(device_path_history.begin(), device_path_history.end(),
                           [&](const std::string& seen) { return HardwareId::paths_equivalent(seen, trimmed); });
  if (!known) device_path_history.push_back(trimmed);
  last_seen_device_path = std::move(trimmed);
}

// ---- reading ---------------------------------------------------------------------------------

Status decode(const Value& v, PersistedOutputLayout& out) {
  return RecordReader("PersistedOutputLayout")
      .defaulted("nickname", out.nickname)
      .defaulted("transform", out.transform)
      .defaulted("segments", out.segments)
      .read(v);
}

Status decode(const Value& v, PersistedIdentityAlias& out) {
  return RecordReader("PersistedIdentityAlias")
      .required("deviceId", out.device_id)
      .defaulted("manufacturer", out.manufacturer)
      .defaulted("model", out.model)
      .defaulted("serialId", out.serial_id)
      .read(v);
}

Status decode(const Value& v, PersistedDeviceSection& out) {
  return RecordReader("PersistedDeviceSection")
      .defaulted("nickname", out.nickname)
      .defaulted("layout", out.layout)
      .defaulted("identityAliases", out.identity_aliases)
      .defaulted("devicePathHistory", out.device_path_history)
      .defaulted("preferredControllerId", out.preferred_controller_id)
      .defaulted("lastSeenDevicePath", out.last_seen_device_path)
      .defaulted("lastSeenControllerId", out.last_seen_controller_id)
      .read(v);
}

// The members an output and a segment share, in their declared order.
template <class ScopeEffects>
RecordReader scope_effects_reader(std::string_view name, ScopeEffects& out) {
  RecordReader reader(name);
  reader.required("id", out.id)
      .optional("brightness", out.brightness)
      .optional("screenIndex", out.screen_index)
      .defaulted("screenRegion", out.screen_region)
      .optional("audioDeviceIndex", out.audio_device_index)
      .defaulted("powerOff", out.power_off)
      .optional("selected", out.selected)
      .defaulted("params", out.params);
  return reader;
}

Status decode(const Value& v, PersistedSegmentEffectsConfig& out) {
  return scope_effects_reader("PersistedSegmentEffectsConfig", out).read(v);
}

Status decode(const Value& v, PersistedOutputEffectsConfig& out) {
  return scope_effects_reader("PersistedOutputEffectsConfig", out).defaulted("segments", out.segments).read(v);
}

Status decode(const Value& v, PersistedEffectsSection& out) {
  return RecordReader("PersistedEffectsSection")
      .optional("selected", out.selected)
      .defaulted("params", out.params)
      .defaulted("brightness", out.brightness)
      .optional("screenIndex", out.screen_index)
      .defaulted("screenRegion", out.screen_region)
      .optional("audioDeviceIndex", out.audio_device_index)
      .defaulted("powerOff", out.power_off)
      .defaulted("outputs", out.outputs)
      .read(v);
}

Status decode(const Value& v, PersistedDeviceConfig& out) {
  return RecordReader("PersistedDeviceConfig").required("device", out.device).required("effects", out.effects).read(v);
}

common::Result<PersistedDeviceConfig> PersistedDeviceConfig::from_json_text(std::string_view text) {
  return common::json::from_text<PersistedDeviceConfig>(text);
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json params_json(const EffectParams& params) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [effect, values] : params) {
    auto object = nlohmann::ordered_json::object();
    for (const auto& [key, value] : values) object[key] = common::json::to_ordered(value);
    out[effect] = std::move(object);
  }
  return out;
}

// The members shared by output and segment scopes, in their order.
template <class Scope>
void scope_members(nlohmann::ordered_json& out, const Scope& scope) {
  out["id"] = scope.id;
  if (scope.brightness) out["brightness"] = *scope.brightness;
  if (scope.screen_index) out["screenIndex"] = *scope.screen_index;
  if (!scope.screen_region.is_full()) out["screenRegion"] = to_ordered_json(scope.screen_region);
  if (scope.audio_device_index) out["audioDeviceIndex"] = *scope.audio_device_index;
  out["powerOff"] = scope.power_off;
  out["selected"] = optional_text(scope.selected);
  out["params"] = params_json(scope.params);
}

}  // namespace

nlohmann::ordered_json to_ordered_json(const PersistedOutputLayout& layout) {
  auto out = nlohmann::ordered_json::object();
  if (layout.nickname) out["nickname"] = *layout.nickname;
  if (layout.transform.any()) out["transform"] = to_ordered_json(layout.transform);
  auto segments = nlohmann::ordered_json::array();
  for (const auto& segment : layout.segments) segments.push_back(to_ordered_json(segment));
  out["segments"] = std::move(segments);
  return out;
}

nlohmann::ordered_json to_ordered_json(const PersistedIdentityAlias& alias) {
  auto out = nlohmann::ordered_json::object();
  out["deviceId"] = alias.device_id;
  if (!alias.manufacturer.empty()) out["manufacturer"] = alias.manufacturer;
  if (!alias.model.empty()) out["model"] = alias.model;
  if (!alias.serial_id.empty()) out["serialId"] = alias.serial_id;
  return out;
}

nlohmann::ordered_json to_ordered_json(const PersistedDeviceSection& section) {
  auto out = nlohmann::ordered_json::object();
  if (section.nickname) out["nickname"] = *section.nickname;
  auto layout = nlohmann::ordered_json::object();
  for (const auto& [output_id, entry] : section.layout) layout[output_id] = to_ordered_json(entry);
  out["layout"] = std::move(layout);
  if (!section.identity_aliases.empty()) {
    auto aliases = nlohmann::ordered_json::array();
    for (const auto& alias : section.identity_aliases) aliases.push_back(to_ordered_json(alias));
    out["identityAliases"] = std::move(aliases);
  }
  if (!section.device_path_history.empty()) out["devicePathHistory"] = section.device_path_history;
  if (section.preferred_controller_id) out["preferredControllerId"] = *section.preferred_controller_id;
  if (section.last_seen_device_path) out["lastSeenDevicePath"] = *section.last_seen_device_path;
  if (section.last_seen_controller_id) out["lastSeenControllerId"] = *section.last_seen_controller_id;
  return out;
}

nlohmann::ordered_json to_ordered_json(const PersistedSegmentEffectsConfig& segment) {
  auto out = nlohmann::ordered_json::object();
  scope_members(out, segment);
  return out;
}

nlohmann::ordered_json to_ordered_json(const PersistedOutputEffectsConfig& output) {
  auto out = nlohmann::ordered_json::object();
  scope_members(out, output);
  auto segments = nlohmann::ordered_json::array();
  for (const auto& segment : output.segments) segments.push_back(to_ordered_json(segment));
  out["segments"] = std::move(segments);
  return out;
}

nlohmann::ordered_json to_ordered_json(const PersistedEffectsSection& effects) {
  auto out = nlohmann::ordered_json::object();
  out["selected"] = optional_text(effects.selected);
  out["params"] = params_json(effects.params);
  out["brightness"] = effects.brightness;
  if (effects.screen_index) out["screenIndex"] = *effects.screen_index;
  if (!effects.screen_region.is_full()) out["screenRegion"] = to_ordered_json(effects.screen_region);
  if (effects.audio_device_index) out["audioDeviceIndex"] = *effects.audio_device_index;
  out["powerOff"] = effects.power_off;
  auto outputs = nlohmann::ordered_json::array();
  for (const auto& output : effects.outputs) outputs.push_back(to_ordered_json(output));
  out["outputs"] = std::move(outputs);
  return out;
}

nlohmann::ordered_json to_ordered_json(const PersistedDeviceConfig& config) {
  auto out = nlohmann::ordered_json::object();
  out["device"] = to_ordered_json(config.device);
  out["effects"] = to_ordered_json(config.effects);
  return out;
}

std::string PersistedDeviceConfig::write_pretty() const { return common::json::dump_pretty(to_ordered_json(*this)); }

nlohmann::json PersistedDeviceConfig::to_value() const { return common::json::to_sorted(to_ordered_json(*this)); }

}  // namespace manager

namespace manager::persisted {

void normalize_persisted_config(PersistedDeviceConfig& config, std::string_view device_id) {
  auto& section = config.device;
  auto& aliases = section.identity_aliases;
  if (aliases.empty()) aliases.push_back(PersistedIdentityAlias{std::string(device_id), {}, {}, {}});
  std::erase_if(aliases, [](const PersistedIdentityAlias& a) { return trim_unicode(a.device_id).empty(); });
  std::stable_sort(
      aliases.begin(), aliases.end(),
      [](const PersistedIdentityAlias& a, const PersistedIdentityAlias& b) { return a.device_id < b.device_id; });
  aliases.erase(std::unique(aliases.begin(), aliases.end()), aliases.end());

  std::vector<std::string> paths;
  for (const auto& stored : section.device_path_history) {
    std::string trimmed(trim_unicode(stored));
    if (trimmed.empty()) continue;
    bool known = std::any_of(paths.begin(), paths.end(),
                             [&](const std::string& kept) { return HardwareId::paths_equivalent(kept, trimmed); });
    if (!known) paths.push_back(std::move(trimmed));
  }
  // Sorted by path key, then by the text, so that equivalent histories normalise alike.
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(paths.size());
  for (auto& path : paths) keyed.emplace_back(HardwareId::grouping_key(path), std::move(path));
  std::sort(keyed.begin(), keyed.end());
  section.device_path_history.clear();
  for (auto& [key, path] : keyed) section.device_path_history.push_back(std::move(path));

  if (section.last_seen_device_path) {
    std::string trimmed(trim_unicode(*section.last_seen_device_path));
    if (trimmed.empty()) {
      section.last_seen_device_path.reset();
    } else {
      section.last_seen_device_path = std::move(trimmed);
    }
  }
}

}  // namespace manager::persisted
