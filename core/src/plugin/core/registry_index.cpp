#include "plugin/core/registry_index.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "logger/log.h"

namespace plugin::core {

namespace {
constexpr std::array<std::pair<RegistrySource, std::string_view>, 4> kSources = {{
    {RegistrySource::Import, "import"},
    {RegistrySource::ImportDev, "import-dev"},
    {RegistrySource::Package, "package"},
    {RegistrySource::Manual, "manual"},
}};
}  // namespace

std::string_view to_string(RegistrySource source) {
  for (auto [value, text] : kSources) {
    if (value == source) return text;
  }
  return "manual";
}

std::optional<RegistrySource> registry_source_from_text(std::string_view text) {
  for (auto [value, name] : kSources) {
    if (name == text) return value;
  }
  return std::nullopt;
}

namespace registry_index {
namespace {

namespace json = common::json;

// Refuses a second occurrence of one of the named members in one object.
common::Status check_no_repeats(const json::Value& object, std::initializer_list<std::string_view> names) {
  std::set<std::string_view> seen;
  for (const auto& member : object.members) {
    bool named = false;
    for (auto name : names) named = named || name == member.key;
    if (!named) continue;
    if (!seen.insert(member.key).second) {
      return json::at(fmt::format("duplicate field `{}`", member.key), member.value.start);
    }
  }
  return {};
}

const json::Value* member(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

common::Status read_string(const json::Value& object, std::string_view key, std::string& out) {
  const auto* value = member(object, key);
  if (value == nullptr) return json::at(fmt::format("missing field `{}`", key), object.end);
  return json::decode(*value, out);
}

common::Result<RegistryEntry> read_entry(const json::Value& value) {
  if (value.kind != json::Value::Kind::Object) return json::invalid_type(value, "struct RegistryEntry");
  if (auto ok = check_no_repeats(value, {"hashedDir", "type", "version", "publisher", "source", "importedAt"}); !ok) {
    return std::move(ok).take_error();
  }
  RegistryEntry entry;
  if (auto ok = read_string(value, "hashedDir", entry.hashed_dir); !ok) return std::move(ok).take_error();
  if (auto ok = read_string(value, "type", entry.type); !ok) return std::move(ok).take_error();
  if (auto ok = read_string(value, "version", entry.version); !ok) return std::move(ok).take_error();
  if (auto ok = read_string(value, "publisher", entry.publisher); !ok) return std::move(ok).take_error();
  std::string source;
  if (auto ok = read_string(value, "source", source); !ok) return std::move(ok).take_error();
  auto parsed = registry_source_from_text(source);
  if (!parsed) {
    return json::invalid_value(*member(value, "source"), "one of `import`, `import-dev`, `package`, `manual`");
  }
  entry.source = *parsed;
  if (const auto* at = member(value, "importedAt"); at != nullptr && at->kind != json::Value::Kind::Null) {
    std::string text;
    if (auto ok = json::decode(*at, text); !ok) return std::move(ok).take_error();
    entry.imported_at = std::move(text);
  }
  return entry;
}

}  // namespace

common::Result<RegistryIndex> parse(std::string_view text) {
  auto root = json::parse(text);
  if (!root) return std::move(root).take_error();
  if (root->kind != json::Value::Kind::Object) return json::invalid_type(*root, "struct RegistryIndex");
  if (auto ok = check_no_repeats(*root, {"schemaVersion", "plugins"}); !ok) return std::move(ok).take_error();
  const auto* version = member(*root, "schemaVersion");
  if (version == nullptr) return json::at("missing field `schemaVersion`", root->end);
  RegistryIndex index;
  if (auto ok = json::decode(*version, index.schema_version); !ok) return std::move(ok).take_error();
  const auto* plugins = member(*root, "plugins");
  if (plugins == nullptr) return json::at("missing field `plugins`", root->end);
  if (plugins->kind != json::Value::Kind::Object) return json::invalid_type(*plugins, "a map");
  // Document order: a plugin id given twice keeps its later entry.
  for (const auto& m : plugins->members) {
    auto entry = read_entry(m.value);
    if (!entry) return std::move(entry).take_error();
    index.plugins.insert_or_assign(m.key, std::move(*entry));
  }
  return index;
}

std::string serialize(const RegistryIndex& index) {
  nlohmann::ordered_json plugins = nlohmann::ordered_json::object();
  for (const auto& [id, entry] : index.plugins) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["hashedDir"] = entry.hashed_dir;
    e["type"] = entry.type;
    e["version"] = entry.version;
    e["publisher"] = entry.publisher;
    e["source"] = std::string(to_string(entry.source));
    if (entry.imported_at) e["importedAt"] = *entry.imported_at;
    plugins[id] = std::move(e);
  }
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["schemaVersion"] = index.schema_version;
  root["plugins"] = std::move(plugins);
  return json::dump_pretty(root);
}

namespace {

// The indexes whose last save failed, by folder, for the rest of the run. The lock is also held
// across every write, so a retry of a kept index never lands after a newer save of the same file.
struct Kept {
  std::mutex mutex;
  std::map<std::filesystem::path, RegistryIndex> indexes;
};

Kept& kept() {
  static Kept instance;
  return instance;
}

// One key for every spelling of a folder's path.
std::filesystem::path key_of(const std::filesystem::path& plugins_dir) {
  auto normal = plugins_dir.lexically_normal();
  // "dir/" and "dir" are one folder.
  return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
}

common::Status write_index(const std::filesystem::path& plugins_dir, const RegistryIndex& index) {
  if (auto made = common::create_dirs(plugins_dir); !made) {
    return common::fail(fmt::format("Failed to create plugins dir: {}", made.error()));
  }
  common::WriteFailure failure;
  auto written = common::write_file_atomic(plugins_dir / kFileName, serialize(index), &failure);
  if (written) return {};
  if (failure.stage == common::WriteFailure::Stage::Move) {
    return common::fail(fmt::format("Failed to replace registry index: {}", failure.os_error));
  }
  return common::fail(fmt::format("Failed to write registry index tmp: {}", failure.os_error));
}

}  // namespace

RegistryIndex load_registry_index(const std::filesystem::path& plugins_dir) {
  {
    std::lock_guard lock(kept().mutex);
    if (auto it = kept().indexes.find(key_of(plugins_dir)); it != kept().indexes.end()) return it->second;
  }
  auto file = plugins_dir / kFileName;
  auto text = common::read_text_file(file);
  if (!text) return RegistryIndex{};
  auto index = parse(*text);
  if (!index) {
    logger::warn(kLogTarget, "[plugins] Invalid registry index JSON, starting fresh",
                 {{"file", file}, {"err", index.error()}});
    return RegistryIndex{};
  }
  return std::move(*index);
}

common::Status save_registry_index(const std::filesystem::path& plugins_dir, const RegistryIndex& index) {
  std::lock_guard lock(kept().mutex);
  auto written = write_index(plugins_dir, index);
  if (written) {
    kept().indexes.erase(key_of(plugins_dir));
  } else {
    kept().indexes.insert_or_assign(key_of(plugins_dir), index);
  }
  return written;
}

common::Result<bool> write_kept(const std::filesystem::path& plugins_dir) {
  std::lock_guard lock(kept().mutex);
  auto it = kept().indexes.find(key_of(plugins_dir));
  if (it == kept().indexes.end()) return false;
  if (auto written = write_index(plugins_dir, it->second); !written) return std::move(written).take_error();
  kept().indexes.erase(it);
  return true;
}

RegistryIndex load_for_base(const std::filesystem::path& config_dir) {
  return load_registry_index(config_dir / "plugins");
}

common::Status save_for_base(const std::filesystem::path& config_dir, const RegistryIndex& index) {
  return save_registry_index(config_dir / "plugins", index);
}

std::string format_imported_at(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  if (seconds < 0) seconds = 0;
  auto day_point = sys_days{} + days{seconds / 86400};
  year_month_day date{day_point};
  int64_t rest = seconds % 86400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), rest / 3600,
                     (rest / 60) % 60, rest % 60);
}

std::string imported_at_now() { return format_imported_at(std::chrono::system_clock::now()); }

}  // namespace registry_index
}  // namespace plugin::core
