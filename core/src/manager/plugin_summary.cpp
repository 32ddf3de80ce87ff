#include "manager/plugin_summary.h"

#include <map>

namespace manager::plugin_summary {

namespace {

void put_common_tail(nlohmann::json& out, const std::string& plugin_dir, const std::optional<std::string>& data_dir,
                     bool built_in, const InstallSource& source) {
  out["pluginDir"] = plugin_dir;
  if (data_dir) out["dataDir"] = *data_dir;
  out["builtIn"] = built_in;
  out["installSource"] = source.install_source;
  out["reimportsOnRefresh"] = source.reimports_on_refresh;
}

}  // namespace

InstallSource install_source(std::string_view plugin_id, bool built_in,
                             const std::optional<std::string>& registry_source,
                             const std::set<std::string, std::less<>>& dev_import_ids) {
  if (built_in) return {"built-in", false};
  InstallSource out{registry_source.value_or("manual"), false};
  out.reimports_on_refresh = registry_source == "import-dev" && dev_import_ids.find(plugin_id) != dev_import_ids.end();
  return out;
}

nlohmann::json plugin_entry_json(const PluginEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["enabled"] = entry.enabled;
  if (entry.description) out["description"] = *entry.description;
  if (!entry.permissions.empty()) out["permissions"] = entry.permissions;
  out["version"] = entry.version;
  out["publisher"] = entry.publisher;
  if (entry.repository) out["repository"] = *entry.repository;
  if (entry.license) out["license"] = *entry.license;
  if (entry.page) out["page"] = {{"type", entry.page->first}, {"value", entry.page->second}};
  put_common_tail(out, entry.plugin_dir, entry.data_dir, entry.built_in, entry.source);
  return out;
}

nlohmann::json effect_entry_json(const EffectEntry& entry) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["enabled"] = entry.enabled;
  if (entry.description) out["description"] = *entry.description;
  if (entry.group) out["group"] = *entry.group;
  out["icon"] = entry.icon ? nlohmann::json(*entry.icon) : nlohmann::json(nullptr);
  if (!entry.permissions.empty()) out["permissions"] = entry.permissions;
  out["version"] = entry.version;
  out["publisher"] = entry.publisher;
  if (entry.repository) out["repository"] = *entry.repository;
  if (entry.license) out["license"] = *entry.license;
  out["params"] = entry.params;
  put_common_tail(out, entry.plugin_dir, entry.data_dir, entry.built_in, entry.source);
  return out;
}

nlohmann::json api_effect_entry(std::string_view id, nlohmann::json name, std::optional<nlohmann::json> description,
                                std::optional<nlohmann::json> group, std::optional<std::string> icon) {
  nlohmann::json out = {{"id", id}, {"name", std::move(name)}};
  if (description) out["description"] = std::move(*description);
  if (group) out["group"] = std::move(*group);
  if (icon) out["icon"] = std::move(*icon);
  return out;
}

nlohmann::json select_option(nlohmann::json label, double value) {
  return {{"label", std::move(label)}, {"value", value}};
}

uint64_t extension_output_leds_count(uint64_t registered, uint64_t min_total_leds, uint64_t max_total_leds) {
  if (registered != 0) return registered;
  // Halves first, so the sum cannot wrap; the lost halves add one when both were odd.
  return min_total_leds / 2 + max_total_leds / 2 + (min_total_leds % 2 + max_total_leds % 2) / 2;
}

resource::controller::Frame extension_turn_off_frame(const std::vector<std::pair<std::string, uint64_t>>& stored) {
  resource::controller::Frame frame;
  frame.reserve(stored.size());
  for (const auto& [id, leds] : stored)
    frame.emplace_back(id, resource::controller::Rgb(static_cast<size_t>(leds) * 3, 0));
  return frame;
}

std::vector<std::pair<std::string, std::string>> group_response_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> grouped;
  for (const auto& [name, value] : headers) {
    auto [it, inserted] = grouped.try_emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }
  return {grouped.begin(), grouped.end()};
}

}  // namespace manager::plugin_summary
