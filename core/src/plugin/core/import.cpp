#include "plugin/core/import.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "logger/log.h"
#include "plugin/controller/registry.h"
#include "plugin/core/chunk.h"
#include "plugin/core/store_change.h"
#include "plugin/effect/registry.h"
#include "plugin/extension/registry.h"

namespace plugin::core {
namespace {

namespace fs = std::filesystem;
using common::directory_at;
constexpr std::string_view kLogTarget = "core_lib::plugin::core::import";

// The path's components without "." and without the empty name a trailing separator leaves.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// The same path written the same way, component by component; links are not resolved, so two
// spellings of one folder through a link count as different paths.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Something is there (links followed); an unreadable path counts as nothing.
bool something_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

common::Error io_error(const std::error_code& ec) { return common::fail(common::os_error_text(ec)); }

RegistryEntry entry_for(std::string_view hashed, const PluginManifest& manifest, RegistrySource source) {
  return RegistryEntry{std::string(hashed), manifest.type, manifest.version,
                       manifest.publisher,  source,        registry_index::imported_at_now()};
}

}  // namespace

namespace import {

common::Status check_loadable(const ScannedPlugin& plugin) {
  const auto& manifest = plugin.manifest;
  const bool effect = manifest.type == "effect";
  const bool controller = manifest.type == "controller";
  if (!effect && !controller && manifest.type != "extension") return {};
  auto refusal = [&](std::string_view reason) -> common::Status {
    return common::fail(fmt::format("Plugin '{}' would not load: {}", manifest.id, reason));
  };
  if (manifest.language != "lua") return refusal(fmt::format("unsupported language '{}'", manifest.language));
  auto info = registry::build_plugin_info(plugin);
  auto check = [&](const auto& entry) -> common::Status {
    if (entry) return {};
    return refusal(entry.error());
  };
  common::Status kind;
  if (effect) {
    kind = check(effect::registry::effect_entry(plugin, std::move(info)));
  } else if (controller) {
    kind = check(controller::registry::controller_entry(plugin, std::move(info)));
  } else {
    kind = check(extension::registry::extension_entry(plugin, std::move(info)));
  }
  if (!kind) return kind;
  // Compiled as its state will run it: only an extension with the "native" permission gets a
  // state that takes precompiled chunks.
  const auto& permissions = manifest.permissions;
  const bool native =
      !effect && !controller && std::find(permissions.begin(), permissions.end(), "native") != permissions.end();
  if (auto compiled = chunk::check_entry(plugin.entry_path, native); !compiled) return refusal(compiled.error());
  return {};
}

common::Status check_plugin_dir(const fs::path& dir) {
  std::string reason;
  auto plugin = scan::read_plugin(dir, dir / "manifest.json", &reason);
  if (!plugin) {
    return common::fail(
        fmt::format("Plugin folder '{}' would not load: {}", common::utf8_escaped(dir.string()), reason));
  }
  return check_loadable(*plugin);
}

void ensure_plugin_dirs(const PluginPaths& paths) {
  for (const auto* dir :
       {&paths.import_plugin_dir, &paths.import_plugin_dev_dir, &paths.plugins_dir, &paths.data_dir}) {
    if (auto made = common::create_dirs(*dir); !made) {
      logger::warn(kLogTarget, "[plugins] Failed to create directory", {{"dir", *dir}, {"err", made.error()}});
    }
  }
}

bool is_hashed_dir_name(std::string_view name) {
  return name.size() == 16 &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool contains_manifest(const fs::path& dir, uint32_t depth) {
  if (depth > 3) return false;
  if (something_at(dir / "manifest.json")) return true;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (directory_at(it->path()) && contains_manifest(it->path(), depth + 1)) return true;
  }
  return false;
}

void relocate_unhashed_plugins(const PluginPaths& paths) {
  std::error_code ec;
  fs::directory_iterator it(paths.plugins_dir, ec);
  if (ec) return;
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& path : entries) {
    auto name = path.filename().string();
    if (name == "registry.json" || name == "registry.json.tmp" || is_hashed_dir_name(name) ||
        store_change::record::is_change_name(name)) {
      continue;
    }
    if (!directory_at(path)) continue;
    if (!contains_manifest(path, 0)) {
      logger::info(kLogTarget, "[plugins] Skipping non-plugin directory in plugins/", {{"dir", path}});
      continue;
    }
    auto dest = paths.import_plugin_dir / name;
    if (something_at(dest)) {
      logger::warn(kLogTarget, "[plugins] Cannot relocate: destination already exists in import/plugin/",
                   {{"src", path}, {"dest", dest}});
      continue;
    }
    std::error_code moved;
    fs::rename(path, dest, moved);
    if (moved) {
      logger::warn(kLogTarget, "[plugins] Failed to relocate non-hashed plugin",
                   {{"src", path}, {"err", common::os_error_text(moved)}});
    } else {
      logger::info(kLogTarget, "[plugins] Relocated non-hashed plugin to import/plugin/",
                   {{"src", path}, {"dest", dest}});
    }
  }
}

uint64_t scan_import_root(const fs::path& dir) {
  if (!directory_at(dir)) return 0;
  return scan::scan_roots({dir}, 3).size();
}

std::vector<PluginImportOutcome> import_from_root(const PluginPaths& paths, const fs::path& root, RegistrySource source,
                                                  bool delete_source, runtime::PluginImportProgressDto& record,
                                                  const ImportProgressFn& progress, const ImportOptions& options) {
  std::vector<PluginImportOutcome> outcomes;
  auto report = [&] {
    if (progress) progress(record);
  };
  for (auto& plugin : scan::scan_roots({root}, 3)) {
    const auto& id = plugin.manifest.id;
    record.current_plugin_id = id;
    report();
    auto hashed = hashed_dir_name(id);
    // Files, data, registry entry, state and the source's removal are one change: a copy that does
    // not fit changes nothing and its source stays for the next run, and a kill at any moment
    // leaves the plugin at one version or the other.
    // A failure is this plugin's alone (a folder name the store cannot record among them): its
    // source stays where it is, and the next plugin is imported all the same.
    common::Status done;
    try {
      if (auto change = store_change::StoreChange::begin(paths, options.states); !change) {
        done = common::fail(change.error());
      } else {
        done = change->stage_install(plugin.dir, id, entry_for(hashed, plugin.manifest, source));
        if (done && delete_source) change->remove_source(plugin.dir);
        // Only plugin types have a state; any other type is installed as a start installs it.
        if (done && store_change::record::has_state(plugin.manifest.type) && options.record_enabled &&
            options.record_enabled(id)) {
          change->record_state({id, plugin.manifest.type, true});
        }
        if (done) done = change->commit();
      }
    } catch (const std::exception& e) {
      done = common::fail(e.what());
    }
    if (!done) {
      ++record.completed;
      ++record.failed;
      record.last_error = done.error();
      report();
      outcomes.push_back({id, done.error(), false});
      continue;
    }
    logger::info(kLogTarget, "[plugins] Imported plugin",
                 {{"id", id}, {"hashed_dir", hashed}, {"source_dir", plugin.dir}});
    ++record.completed;
    ++record.succeeded;
    record.last_error.reset();
    report();
    outcomes.push_back({id, std::nullopt, true});
  }
  return outcomes;
}

std::vector<PluginImportOutcome> import_pending_plugins(const PluginPaths& paths, const ImportProgressFn& progress,
                                                        const ImportOptions& options) {
  runtime::PluginImportProgressDto record;
  record.total = scan_import_root(paths.import_plugin_dir) + scan_import_root(paths.import_plugin_dev_dir);
  if (record.total > 0 && progress) progress(record);
  std::vector<PluginImportOutcome> outcomes;
  if (directory_at(paths.import_plugin_dir)) {
    outcomes =
        import_from_root(paths, paths.import_plugin_dir, RegistrySource::Import, true, record, progress, options);
  }
  if (directory_at(paths.import_plugin_dev_dir)) {
    auto dev = import_from_root(paths, paths.import_plugin_dev_dir, RegistrySource::ImportDev, false, record, progress,
                                options);
    outcomes.insert(outcomes.end(), std::make_move_iterator(dev.begin()), std::make_move_iterator(dev.end()));
  }
  if (record.total > 0) {
    record.current_plugin_id.reset();
    if (progress) progress(record);
  }
  return outcomes;
}

namespace {

enum class EntryKind { Directory, File, Other };

EntryKind entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::Other;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

void warn_skipped(const fs::path& path) {
  logger::warn(kLogTarget, "[plugins] Skipping link or special file while copying", {{"path", path}});
}

common::Status copy_tree(const fs::path& source, const fs::path& dest, const fs::path& root,
                         const corignore::IgnoreMatcher* matcher, const std::vector<std::string>* skip_dirs) {
  if (auto made = common::create_dirs(dest); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return io_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error(ec);
    const auto& path = it->path();
    auto name = path.filename().string();
    auto relative = path.lexically_relative(root).generic_string();
    switch (entry_kind(path)) {
      case EntryKind::Directory: {
        if (skip_dirs != nullptr && std::find(skip_dirs->begin(), skip_dirs->end(), name) != skip_dirs->end()) break;
        if (matcher != nullptr && matcher->is_ignored(relative, true)) break;
        if (auto copied = copy_tree(path, dest / name, root, matcher, skip_dirs); !copied) return copied;
        break;
      }
      case EntryKind::File:
        if (matcher != nullptr && matcher->is_ignored(relative, false)) break;
        if (auto copied = copy_file_contents(path, dest / name); !copied) return copied;
        break;
      case EntryKind::Other: warn_skipped(path); break;
    }
  }
  if (ec) return io_error(ec);
  return {};
}

}  // namespace

common::Status copy_plugin_files(const fs::path& source, const fs::path& dest, const corignore::IgnoreMatcher& matcher,
                                 const std::vector<std::string>& skip_dirs) {
  return copy_tree(source, dest, source, &matcher, &skip_dirs);
}

common::Status copy_file_contents(const fs::path& from, const fs::path& to) {
  auto failed = [] { return io_error({errno, std::generic_category()}); };
  common::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) return failed();
  common::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return failed();
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    // Each write's own error: a full disk says so, not a short copy.
    if (auto written = common::write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)));
        !written) {
      return common::fail(written.error());
    }
  }
  if (out.close() != 0) return failed();
  return {};
}

common::Status copy_dir_recursive(const fs::path& source, const fs::path& dest) {
  return copy_tree(source, dest, source, nullptr, nullptr);
}

std::set<std::string> dev_import_plugin_ids(const PluginPaths& paths) {
  if (!directory_at(paths.import_plugin_dev_dir)) return {};
  return scan::collect_scanned_ids(scan::scan_roots({paths.import_plugin_dev_dir}, 3));
}

std::vector<PluginRoot> plugin_roots(const PluginPaths& paths, bool builtin_only,
                                     const std::optional<fs::path>& builtin_dir) {
  std::vector<PluginRoot> roots;
  bool builtin_present = builtin_dir && something_at(*builtin_dir);
  if (builtin_only) {
    if (builtin_present) roots.push_back({*builtin_dir, 1, true});
    return roots;
  }
  roots.push_back({paths.plugins_dir, 1, false});
  if (builtin_present && !same_path(*builtin_dir, paths.plugins_dir)) roots.push_back({*builtin_dir, 1, true});
  return roots;
}

std::vector<PluginRoot> plugin_roots(const fs::path& config_dir, bool builtin_only) {
  return plugin_roots(PluginPaths::for_config_dir(config_dir), builtin_only, builtin_plugins_dir());
}

std::vector<ScannedPlugin> scan_plugin_roots(std::vector<PluginRoot> roots) {
  std::vector<ScannedPlugin> out;
  for (auto& root : roots) {
    auto found = scan::scan_roots({std::move(root.dir)}, root.max_depth);
    for (auto& plugin : found) {
      plugin.built_in = root.built_in;
      out.push_back(std::move(plugin));
    }
  }
  return out;
}

namespace {
void build_all(std::vector<PluginRoot> roots, bool force) {
  auto scanned = scan_plugin_roots(std::move(roots));
  effect::registry::load_effect_manifests(scanned, force);
  controller::registry::load_controller_manifests(scanned, force);
  extension::registry::load_extension_manifests(scanned, force);
}
}  // namespace

void load_plugin_registries(std::vector<PluginRoot> roots) { build_all(std::move(roots), false); }

void reload_plugin_registries(std::vector<PluginRoot> roots) { build_all(std::move(roots), true); }

}  // namespace import
}  // namespace plugin::core
