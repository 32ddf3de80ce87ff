#include "plugin/core/store_change_record.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/text.h"

namespace plugin::core::store_change::record {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr size_t kDigits = 20;

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

json entry_json(const RegistryEntry& entry) {
  json out{{"hashedDir", entry.hashed_dir},
           {"type", entry.type},
           {"version", entry.version},
           {"publisher", entry.publisher},
           {"source", to_string(entry.source)}};
  if (entry.imported_at) out["importedAt"] = *entry.imported_at;
  return out;
}

RegistryEntry entry_from(const json& in) {
  RegistryEntry entry;
  entry.hashed_dir = in.at("hashedDir").get<std::string>();
  entry.type = in.at("type").get<std::string>();
  entry.version = in.at("version").get<std::string>();
  entry.publisher = in.at("publisher").get<std::string>();
  entry.source = registry_source_from_text(in.at("source").get<std::string>()).value_or(RegistrySource::Manual);
  if (in.contains("importedAt")) entry.imported_at = in["importedAt"].get<std::string>();
  return entry;
}

// The places of the store, relative to the configuration folder ("plugins", "data", ...).
struct Places {
  std::string data;
  std::string import;
};

Places places_of(const PluginPaths& paths) {
  const fs::path root = paths.plugins_dir.parent_path();
  return {paths.data_dir.lexically_relative(root).generic_string(),
          paths.import_plugin_dir.lexically_relative(root).generic_string()};
}

// Relative, '/'-separated, and every part a real name: no "", "." or "..", no NUL.
bool plain_relative(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('/', start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// `text` lies below the folder `base` (both relative and plain).
bool below(std::string_view text, std::string_view base) {
  return text.size() > base.size() + 1 && text.starts_with(base) && text[base.size()] == '/';
}

std::string_view parent_of(std::string_view text) {
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : text.substr(0, slash);
}
std::string_view name_of(std::string_view text) {
  const size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// A text of the record that JSON cannot hold: the error names it, its bytes escaped.
common::Status check_text(std::string_view text, std::string_view what) {
  if (common::valid_utf8(text)) return {};
  return common::fail(fmt::format("{} is not UTF-8: {}", what, common::utf8_escaped(text)));
}

common::Status check_data(const DataRename& rename, const PluginStep& plugin, std::string_view digits,
                          const Places& places) {
  const std::string what = fmt::format("the name of a data file of '{}'", plugin.id);
  if (auto text = check_text(rename.temp, what); !text) return text;
  if (auto text = check_text(rename.dest, what); !text) return text;
  if (!plain_relative(rename.temp) || !plain_relative(rename.dest)) {
    return common::fail(fmt::format("a data file of '{}' names a path outside its data folder", plugin.id));
  }
  // A whole data folder is staged beside it in data/; anything else inside the plugin's own.
  const std::string folder = places.data + "/" + plugin.hashed;
  const bool whole = rename.dest == folder;
  if (!whole && !below(rename.dest, folder)) {
    return common::fail(fmt::format("a data file of '{}' goes outside its data folder", plugin.id));
  }
  if (parent_of(rename.temp) != parent_of(rename.dest) || !name_of(rename.temp).starts_with(temp_prefix(digits))) {
    return common::fail(fmt::format("a data file of '{}' is not staged beside its place", plugin.id));
  }
  // Any other name is the package's own, ".plugin-update-notes.txt" included: only one that
  // carries a change number would be taken for a change's left-over and removed.
  if (change_digits(name_of(rename.dest))) {
    return common::fail(fmt::format("a data file of '{}' is named as the store names its temporaries: {}", plugin.id,
                                    name_of(rename.dest)));
  }
  return {};
}

common::Status check_entry(const PluginStep& plugin) {
  if (!plugin.entry) return {};
  const auto& entry = *plugin.entry;
  for (const auto* text : {&entry.type, &entry.version, &entry.publisher}) {
    if (auto checked = check_text(*text, fmt::format("the registry entry of plugin '{}'", plugin.id)); !checked) {
      return checked;
    }
  }
  if (entry.imported_at) return check_text(*entry.imported_at, "an import time");
  return {};
}

}  // namespace

common::Status check_id(std::string_view id) {
  if (id.empty()) return common::fail("the plugin id is empty");
  return check_text(id, "the plugin id");
}

bool has_state(std::string_view type) { return type == "controller" || type == "effect" || type == "extension"; }

common::Status check(const Record& record, const PluginPaths& paths) {
  const Places places = places_of(paths);
  const std::string digits = number_text(record.number);
  for (const auto& plugin : record.plugins) {
    if (auto id = check_id(plugin.id); !id) return id;
    if (auto entry = check_entry(plugin); !entry) return entry;
    if (plugin.hashed != hashed_dir_name(plugin.id)) {
      return common::fail(fmt::format("the folder of plugin '{}' is not its own", plugin.id));
    }
    if (plugin.install != plugin.entry.has_value() || (plugin.entry && plugin.entry->hashed_dir != plugin.hashed)) {
      return common::fail(fmt::format("the registry entry of plugin '{}' does not match its step", plugin.id));
    }
    if (!plugin.install && !plugin.data.empty()) {
      return common::fail(fmt::format("plugin '{}' is removed with data files to place", plugin.id));
    }
    for (const auto& rename : plugin.data) {
      if (auto checked = check_data(rename, plugin, digits, places); !checked) return checked;
    }
  }
  for (const auto& source : record.sources) {
    if (auto text = check_text(source, "the name of an imported source"); !text) return text;
    // Strictly below the import folder: the folder itself, with whatever else waits there, never goes.
    if (!plain_relative(source) || !below(source, places.import) || is_change_name(name_of(source))) {
      return common::fail(fmt::format("an imported source is outside the import folder: {}", source));
    }
  }
  for (const auto& state : record.states) {
    if (auto id = check_id(state.id); !id) return id;
    if (!has_state(state.type)) {
      return common::fail(
          fmt::format("a recorded state names no plugin type: {} {}", state.id, common::utf8_escaped(state.type)));
    }
  }
  return {};
}

std::string number_text(uint64_t number) { return fmt::format("{:020}", number); }

std::string_view stage_text(Stage stage) {
  switch (stage) {
    case Stage::Prepared: return "prepared";
    case Stage::Committed: return "committed";
    case Stage::Placed: return "placed";
    case Stage::Done: break;
  }
  return "done";
}

std::string file_name(uint64_t number, Stage stage) {
  return fmt::format("{}.{}.json", number_text(number), stage_text(stage));
}

std::optional<Name> parse_name(std::string_view name) {
  if (name.size() <= kDigits || name[kDigits] != '.' || !all_digits(name.substr(0, kDigits))) return std::nullopt;
  for (auto stage : {Stage::Prepared, Stage::Committed, Stage::Placed, Stage::Done}) {
    if (name.substr(kDigits) != fmt::format(".{}.json", stage_text(stage))) continue;
    Name parsed{std::string(name.substr(0, kDigits)), stage, std::nullopt};
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(parsed.digits.data(), parsed.digits.data() + kDigits, number);
    if (error == std::errc() && end == parsed.digits.data() + kDigits && number <= kLastNumber) parsed.number = number;
    return parsed;
  }
  return std::nullopt;
}

std::string temp_prefix(std::string_view digits) { return fmt::format("{}{}-", kTempPrefix, digits); }
std::string gone_prefix(std::string_view digits) { return fmt::format("{}{}-", kGonePrefix, digits); }

bool is_change_name(std::string_view name) { return name.starts_with(kTempPrefix) || name.starts_with(kGonePrefix); }

std::optional<std::string> change_digits(std::string_view name) {
  for (auto prefix : {kTempPrefix, kGonePrefix}) {
    if (!name.starts_with(prefix)) continue;
    const auto rest = name.substr(prefix.size());
    if (rest.size() <= kDigits || rest[kDigits] != '-' || !all_digits(rest.substr(0, kDigits))) return std::nullopt;
    return std::string(rest.substr(0, kDigits));
  }
  return std::nullopt;
}

std::string serialize(const Record& record) {
  json plugins = json::array();
  for (const auto& plugin : record.plugins) {
    json data = json::array();
    for (const auto& rename : plugin.data) data.push_back(json::array({rename.temp, rename.dest}));
    plugins.push_back({{"id", plugin.id},
                       {"hashed", plugin.hashed},
                       {"install", plugin.install},
                       {"entry", plugin.entry ? entry_json(*plugin.entry) : json(nullptr)},
                       {"removeData", plugin.remove_data},
                       {"data", std::move(data)}});
  }
  json states = json::array();
  for (const auto& state : record.states) {
    states.push_back({{"id", state.id}, {"type", state.type}, {"enabled", state.enabled}});
  }
  return json{{"plugins", std::move(plugins)}, {"sources", record.sources}, {"states", std::move(states)}}.dump(1);
}

common::Result<Record> parse(uint64_t number, std::string_view text, const PluginPaths& paths) {
  if (number > kLastNumber) return common::fail("the change number does not fit");
  Record record;
  record.number = number;
  try {
    const json in = json::parse(text);
    for (const auto& plugin : in.at("plugins")) {
      PluginStep step;
      step.id = plugin.at("id").get<std::string>();
      step.hashed = plugin.at("hashed").get<std::string>();
      step.install = plugin.at("install").get<bool>();
      if (!plugin.at("entry").is_null()) step.entry = entry_from(plugin["entry"]);
      step.remove_data = plugin.at("removeData").get<bool>();
      for (const auto& rename : plugin.at("data")) {
        if (!rename.is_array() || rename.size() != 2) return common::fail("a data file is not a pair of paths");
        step.data.push_back({rename.at(0).get<std::string>(), rename.at(1).get<std::string>()});
      }
      record.plugins.push_back(std::move(step));
    }
    record.sources = in.at("sources").get<std::vector<std::string>>();
    for (const auto& state : in.at("states")) {
      record.states.push_back(
          {state.at("id").get<std::string>(), state.at("type").get<std::string>(), state.at("enabled").get<bool>()});
    }
  } catch (const std::exception& e) {
    return common::fail(e.what());
  }
  if (auto checked = check(record, paths); !checked) return std::move(checked).take_error();
  return record;
}

}  // namespace plugin::core::store_change::record
