#include "plugin/core/locales.h"

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "logger/log.h"
#include "plugin/core/manifest.h"

namespace plugin::core::locales {
namespace {

constexpr std::string_view kLogTarget = "core_lib::plugin::core::locales";
constexpr size_t kMaxKeyBytes = 63;

// The member `name` of an object document, or nothing.
const nlohmann::json* member(const nlohmann::json& document, const std::string& name) {
  if (!document.is_object()) return nullptr;
  auto it = document.find(name);
  return it == document.end() ? nullptr : &*it;
}

const nlohmann::json* dotted_walk(const nlohmann::json& document, std::string_view key) {
  const nlohmann::json* at = &document;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string segment(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    at = member(*at, segment);
    if (at == nullptr || dot == std::string_view::npos) return at;
    start = dot + 1;
  }
}

}  // namespace

nlohmann::json LocalizedText::to_json() const {
  nlohmann::json out = {{"raw", raw}};
  if (!by_locale.empty()) out["byLocale"] = by_locale;
  return out;
}

LocaleTable load_locales(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  auto table = std::make_shared<std::vector<PluginLocale>>();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return table;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logger::warn(kLogTarget, "[plugins] Failed to read locales dir",
                 {{"dir", dir}, {"err", common::os_error_text(ec)}});
    return table;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(path, type_ec)) continue;
    if (path.extension() != ".json") continue;
    std::string stem = path.stem().string();
    if (!common::valid_utf8(stem)) continue;
    auto code = common::trim_unicode(stem);
    if (code.empty()) continue;
    auto text = common::read_text_file(path);
    if (!text) {
      logger::warn(kLogTarget, "[plugins] Failed to read locale file", {{"file", path}, {"err", text.error()}});
      continue;
    }
    auto tree = common::json::parse(*text);
    if (!tree) {
      logger::warn(kLogTarget, "[plugins] Invalid locale JSON", {{"file", path}, {"err", tree.error()}});
      continue;
    }
    table->push_back(PluginLocale{std::string(code), common::json::to_nlohmann(*tree)});
  }
  return table;
}

LocalizedText lookup_locale_key(std::string_view text, const LocaleTable& table) {
  LocalizedText out{std::string(text), {}};
  if (text.empty() || text.size() > kMaxKeyBytes || text.find(' ') != std::string_view::npos || !table) return out;
  const std::string key(text);
  for (const auto& locale : *table) {
    const nlohmann::json* found = member(locale.document, key);
    if (found == nullptr) found = dotted_walk(locale.document, text);
    if (found != nullptr && found->is_string()) out.by_locale[locale.locale_code] = found->get<std::string>();
  }
  return out;
}

PluginInfo assemble_plugin_info(const PluginManifest& manifest, LocaleTable table, const std::filesystem::path& dir,
                                const std::filesystem::path& entry_path, bool built_in) {
  PluginInfo info;
  info.id = manifest.id;
  info.version = manifest.version;
  info.name = manifest.name;
  info.publisher = manifest.publisher;
  info.permissions = manifest.permissions;
  info.dir = dir;
  info.entry_path = entry_path;
  info.description = manifest.description;
  info.repository = manifest.repository;
  info.license = manifest.license;
  info.locales = table ? std::move(table) : std::make_shared<const std::vector<PluginLocale>>();
  info.built_in = built_in;
  return info;
}

}  // namespace plugin::core::locales
