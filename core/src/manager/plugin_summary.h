#pragma once
// The per-entry rules of the small records that describe plugins to clients and to plugins: the
// entries of the plugin lists, the effect list of the plugin API, select options, the outputs and
// the turn-off frame of a device an extension registered, and the extension HTTP API's response
// headers. The callers gather the inputs from the plugin registries and own the answers around
// these entries.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "resource/controller/controller.h"

namespace manager::plugin_summary {

// Where a listed plugin came from and whether a refresh imports it again.
struct InstallSource {
  std::string install_source;  // "built-in", or the registry entry's source, or "manual"
  bool reimports_on_refresh = false;

  bool operator==(const InstallSource&) const = default;
};

// `registry_source` is the `source` of the plugin's entry in registry.json, when it has one;
// `dev_import_ids` the ids found under the development import folder now.
InstallSource install_source(std::string_view plugin_id, bool built_in,
                             const std::optional<std::string>& registry_source,
                             const std::set<std::string, std::less<>>& dev_import_ids);

// What a controller or extension entry of the plugin list is made of.
struct PluginEntry {
  std::string id;
  nlohmann::json name;  // a localized text
  bool enabled = true;
  std::optional<nlohmann::json> description;  // localized; omitted when absent
  std::vector<std::string> permissions;       // omitted when empty
  std::string version;
  std::string publisher;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  // Extensions only: the page's source kind ("path" or "url") and its text.
  std::optional<std::pair<std::string, std::string>> page;
  std::string plugin_dir;
  std::optional<std::string> data_dir;  // present only when the folder exists
  bool built_in = false;
  InstallSource source;
};

struct EffectEntry {
  std::string id;
  nlohmann::json name;
  bool enabled = true;
  std::optional<nlohmann::json> description;
  std::optional<nlohmann::json> group;
  std::optional<std::string> icon;  // written as null when absent
  std::vector<std::string> permissions;
  std::string version;
  std::string publisher;
  std::optional<std::string> repository;
  std::optional<std::string> license;
  nlohmann::json params = nlohmann::json::array();  // the declared parameters' client records, in order
  std::string plugin_dir;
  std::optional<std::string> data_dir;
  bool built_in = false;
  InstallSource source;
};

nlohmann::json plugin_entry_json(const PluginEntry& entry);
nlohmann::json effect_entry_json(const EffectEntry& entry);

// An effect of the plugin API's effect list: texts as localized values, optional ones only when
// the effect has them.
nlohmann::json api_effect_entry(std::string_view id, nlohmann::json name, std::optional<nlohmann::json> description,
                                std::optional<nlohmann::json> group, std::optional<std::string> icon);
// A select option of the plugin API's parameter list; the value as a JSON number (double).
nlohmann::json select_option(nlohmann::json label, double value);

// The LED count an extension output reports: the registered count, or with 0 registered the
// midpoint of its limits, rounded down.
uint64_t extension_output_leds_count(uint64_t registered, uint64_t min_total_leds, uint64_t max_total_leds);
// A black frame of each output's stored LED count (no midpoint: a stored 0 gives no LEDs).
resource::controller::Frame extension_turn_off_frame(const std::vector<std::pair<std::string, uint64_t>>& stored);

// One pair per header name, in ascending name order, its values joined with ", " as received.
std::vector<std::pair<std::string, std::string>> group_response_headers(
    const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace manager::plugin_summary
