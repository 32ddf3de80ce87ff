#include "plugin/core/store_change_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "logger/log.h"
#include "plugin/core/import.h"
#include "plugin/core/manifest.h"
#include "plugin/core/scan.h"

namespace plugin::core::store_change::folders {
namespace {

namespace fs = std::filesystem;
using record::PluginStep;
using record::Record;
constexpr std::string_view kLogTarget = "core_lib::plugin::core::store_change";

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& hook_slot() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Every folder between `base` and `path` (both excluded) is a real folder, no link: what is
// renamed or removed at `path` stays below `base`.
bool no_link_between(const fs::path& base, const fs::path& path) {
  const fs::path relative = path.lexically_relative(base);
  std::vector<fs::path> parts(relative.begin(), relative.end());
  fs::path at = base;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    if (kind_at(at, false) != Kind::Directory) return false;
  }
  return true;
}

}  // namespace

// Tells that a data file of the package stays out of the plugin's data folder: `error` empty when
// something of another kind stands in its place or on its way.
void left_out(const PluginStep& plugin, const fs::path& dest, const std::string& error) {
  if (error.empty()) {
    logger::warn(kLogTarget, "[plugins] A data file of the plugin's package was left out: its place is taken",
                 {{"id", plugin.id}, {"path", dest}});
  } else {
    logger::warn(kLogTarget, "[plugins] A data file of the plugin's package was left out: it could not be placed",
                 {{"id", plugin.id}, {"path", dest}, {"err", error}});
  }
}

namespace {

// Puts `from` in the place of `to` by rename. A folder that meets a folder already there (one the
// plugin made meanwhile) is merged into it entry by entry, so a run cut short goes on from what is
// left of `from`; a link in `to`'s place is replaced, never followed. Whatever cannot take its
// place, at any depth (something of another kind there, or a rename the folder refuses), is left
// out: the plugin's own stays, and the failure touches no other file and no other plugin.
void rename_over(const PluginStep& plugin, const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  const int error = errno;
  const Kind source = kind_at(from, false);
  const Kind target = kind_at(to, false);
  if ((error == ENOTEMPTY || error == EEXIST) && source == Kind::Directory && target == Kind::Directory) {
    for (const auto& entry : entries_of(from)) rename_over(plugin, entry, to / entry.filename());
    if (::rmdir(from.c_str()) == 0) return;
  } else {
    const bool taken = target != Kind::Missing && (source != target || error == EISDIR || error == ENOTDIR);
    left_out(plugin, to, taken ? std::string() : common::os_error_text(error));
  }
  (void)scan::remove_dir_tree(from, "remove a staged plugin data file");
}

// `name` is `base`, or `base` with the suffix a second one of its name gets.
bool named_as(const std::string& name, const std::string& base) {
  return name == base || (name.size() > base.size() + 1 && name.starts_with(base) && name[base.size()] == '-');
}

// A free name in `dir` for what goes aside from change `digits`: "<gone prefix><name>", then
// "...-1", "...-2".
fs::path aside_path(const fs::path& dir, const std::string& digits, const std::string& name) {
  const std::string base = record::gone_prefix(digits) + name;
  fs::path path = dir / base;
  for (int n = 1; exists_no_follow(path); ++n) path = dir / fmt::format("{}-{}", base, n);
  return path;
}

// Removes the temporaries named `prefix...` in `dir` and the folders below it, never through a
// link below `dir`.
void remove_temporaries_below(const fs::path& dir, const std::string& prefix) {
  for (const auto& path : entries_of(dir)) {
    if (path.filename().string().starts_with(prefix)) {
      if (auto removed = scan::remove_dir_tree(path, "remove a staged plugin data file"); !removed) {
        logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
      }
    } else if (kind_at(path, false) == Kind::Directory) {
      remove_temporaries_below(path, prefix);
    }
  }
}

// The temporaries a killed run made after it last wrote the record, looked for in the data folders
// of the plugins the change installs.
void remove_temporaries_of(const PluginPaths& paths, const Record& record) {
  const std::string prefix = record::temp_prefix(record::number_text(record.number));
  // Temporaries of a new data folder stand in data/ itself.
  for (const auto& path : entries_of(paths.data_dir)) {
    if (path.filename().string().starts_with(prefix)) {
      (void)scan::remove_dir_tree(path, "remove a staged plugin data folder");
    }
  }
  for (const auto& plugin : record.plugins) {
    if (plugin.install) remove_temporaries_below(paths.data_dir / plugin.hashed, prefix);
  }
}

// The base below which a data file of `plugin` is renamed: its data folder, or the data folder
// itself when it is staged whole.
fs::path data_base(const PluginPaths& paths, const PluginStep& plugin, const fs::path& dest) {
  return dest == paths.data_dir / plugin.hashed ? paths.data_dir : paths.data_dir / plugin.hashed;
}

// Where the manifest of a removed plugin whose folder no rename can take goes aside, inside it.
fs::path manifest_aside(const fs::path& installed, const std::string& digits) {
  return installed / (record::gone_prefix(digits) + "manifest.json");
}

// Removes what a folder no rename can take (a mount point) holds, its manifest first, so that what
// a failure leaves is no plugin.
common::Status empty_in_place(const fs::path& dir, std::string_view what) {
  if (::unlink((dir / "manifest.json").c_str()) != 0 && errno != ENOENT) {
    return failure(what, last_error(), dir / "manifest.json");
  }
  for (const auto& entry : entries_of(dir)) {
    if (auto removed = scan::remove_dir_tree(entry, what); !removed) return removed;
  }
  return {};
}

// Takes `path` out of its place: aside by one rename in its own folder, or where no rename can take
// it (a mount point) emptied where it is. Its removal waits until the change is done.
common::Status move_aside(const fs::path& path, const std::string& digits, const std::string& name,
                          std::string_view what) {
  const fs::path aside = aside_path(path.parent_path(), digits, name);
  if (::rename(path.c_str(), aside.c_str()) == 0) return {};
  const int error = errno;
  if (error != EBUSY && error != EXDEV) return failure(what, {error, std::generic_category()}, path);
  return empty_in_place(path, what);
}

void log_leftover(const std::string& error) {
  logger::warn(kLogTarget, "[plugins] Failed to remove what a plugin change left; it is tried again at the next start",
               {{"err", error}});
}

// Whether anything of the change stands aside for `name` in `dir`.
bool aside_in(const fs::path& dir, const std::string& digits, const std::string& name) {
  const std::string base = record::gone_prefix(digits) + name;
  for (const auto& path : entries_of(dir)) {
    if (named_as(path.filename().string(), base)) return true;
  }
  return false;
}

}  // namespace

std::error_code last_error() { return {errno, std::generic_category()}; }

void step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(name);
}

bool exists_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

common::Error failure(std::string_view what, const std::error_code& ec, const fs::path& path) {
  return common::fail(fmt::format("{}: {} (path: {})", what, common::os_error_text(ec), path.string()));
}

common::Status rename_entry(const fs::path& from, const fs::path& to, std::string_view what) {
  if (::rename(from.c_str(), to.c_str()) != 0) return failure(what, last_error(), from);
  return {};
}

Kind kind_at(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Kind::Missing;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

// The entries of a folder (links to folders followed for the folder itself only).
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  return entries;
}

// Paths in the record are relative to the configuration folder, so that the record names the
// same places whatever the folder is called.
fs::path config_root(const PluginPaths& paths) { return paths.plugins_dir.parent_path(); }

fs::path staging_root(const PluginPaths& paths) { return config_root(paths) / ".plugin-staging"; }

std::string relative_text(const PluginPaths& paths, const fs::path& path) {
  return path.lexically_relative(config_root(paths)).generic_string();
}

fs::path absolute_of(const PluginPaths& paths, const std::string& text) { return config_root(paths) / text; }

// The staged copy of a plugin, beside its installed copy.
fs::path staged_copy(const PluginPaths& paths, const std::string& digits, const std::string& hashed) {
  return paths.plugins_dir / (record::temp_prefix(digits) + hashed);
}

// Where a version before this one staged its copies: beside the records.
fs::path legacy_change_dir(const PluginPaths& paths, const std::string& digits) { return staging_root(paths) / digits; }

// What changes whose records are gone or unreadable (`orphan` says which, by their digits) left
// in the plugins and data folders, with no record to say what it is: it goes, but for what `how`
// puts back.
void sweep_changes(const PluginPaths& paths, const std::function<bool(const std::string&)>& orphan, Sweep how) {
  std::set<std::string> walked;
  for (const auto& dir : {paths.plugins_dir, paths.data_dir}) {
    for (const auto& path : entries_of(dir)) {
      const std::string name = path.filename().string();
      auto digits = record::change_digits(name);
      if (!digits || !orphan(*digits)) continue;
      if (how.walk) walked.insert(*digits);
      const std::string gone = record::gone_prefix(*digits);
      if (how.put_back && name.starts_with(gone)) {
        const fs::path original = dir / name.substr(gone.size());
        if (import::is_hashed_dir_name(original.filename().string()) && !exists_no_follow(original) &&
            ::rename(path.c_str(), original.c_str()) == 0) {
          continue;
        }
      }
      if (auto removed = scan::remove_dir_tree(path, "remove what a plugin change left"); !removed) {
        log_leftover(removed.error());
      }
    }
  }
  for (const auto& digits : walked) {
    for (const auto& folder : entries_of(paths.data_dir)) {
      if (kind_at(folder, true) == Kind::Directory && !record::is_change_name(folder.filename().string())) {
        remove_temporaries_below(folder, record::temp_prefix(digits));
      }
    }
  }
}

void remove_data_temporaries(const PluginPaths& paths, const PluginStep& plugin) {
  for (const auto& rename : plugin.data) {
    const fs::path temp = absolute_of(paths, rename.temp);
    if (no_link_between(data_base(paths, plugin, absolute_of(paths, rename.dest)), temp) && exists_no_follow(temp)) {
      (void)scan::remove_dir_tree(temp, "remove a staged plugin data file");
    }
  }
}

// Undoes a change that was never committed: nothing in the store changed but its temporary names.
// Those the record lists go; with `search`, so do those a killed run made after it last wrote the
// record, looked for in the data folders of the plugins it installs.
bool roll_back(const PluginPaths& paths, const Record& record, bool search) {
  const std::string digits = record::number_text(record.number);
  for (const auto& plugin : record.plugins) {
    remove_data_temporaries(paths, plugin);
    if (!plugin.install) continue;
    if (auto removed = scan::remove_dir_tree(staged_copy(paths, digits, plugin.hashed), "remove staged plugin copies");
        !removed) {
      logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
    }
  }
  (void)scan::remove_dir_tree(legacy_change_dir(paths, digits), "remove staged plugin copies");
  if (search) remove_temporaries_of(paths, record);
  for (const auto& plugin : record.plugins) {
    if (plugin.install && exists_no_follow(staged_copy(paths, digits, plugin.hashed))) return false;
    for (const auto& rename : plugin.data) {
      if (exists_no_follow(absolute_of(paths, rename.temp))) return false;
    }
  }
  return true;
}

// The installed copy of an installed plugin is the version its registry entry names.
bool installed_at(const PluginPaths& paths, const PluginStep& plugin) {
  auto text = common::read_text_file(paths.plugins_dir / plugin.hashed / "manifest.json");
  if (!text) return false;
  auto manifest = read_plugin_manifest(*text);
  return manifest && plugin.entry && manifest->id == plugin.id && manifest->version == plugin.entry->version;
}

// Each step looks at what is there, so a run cut short anywhere is finished by running it again.
common::Status place_plugins(const PluginPaths& paths, const Record& record, Moves& moves) {
  const std::string digits = record::number_text(record.number);
  auto move = [&](const fs::path& from, const fs::path& to, std::string_view what) -> common::Status {
    if (auto moved = rename_entry(from, to, what); !moved) return moved;
    moves.emplace_back(from, to);
    return {};
  };
  for (const auto& plugin : record.plugins) {
    const fs::path installed = paths.plugins_dir / plugin.hashed;
    if (!plugin.install) {
      if (!exists_no_follow(installed)) continue;
      step("files");
      const fs::path aside = aside_path(paths.plugins_dir, digits, plugin.hashed);
      if (::rename(installed.c_str(), aside.c_str()) == 0) {
        moves.emplace_back(installed, aside);
        continue;
      }
      // No rename takes a mount point: its manifest goes aside inside it, so it is no plugin any
      // more (and can be put back), and the rest goes with what the change left.
      const int error = errno;
      if (error != EBUSY && error != EXDEV) {
        return failure("Failed to delete plugin directory", {error, std::generic_category()}, installed);
      }
      if (exists_no_follow(installed / "manifest.json")) {
        if (auto moved = move(installed / "manifest.json", manifest_aside(installed, digits),
                              "Failed to delete plugin directory");
            !moved) {
          return moved;
        }
      }
      continue;
    }
    fs::path staged = staged_copy(paths, digits, plugin.hashed);
    if (!exists_no_follow(staged)) staged = legacy_change_dir(paths, digits) / plugin.hashed;
    if (exists_no_follow(staged)) {
      if (exists_no_follow(installed)) {
        step("files-aside");
        if (auto moved = move(installed, aside_path(paths.plugins_dir, digits, plugin.hashed),
                              "Failed to move the replaced plugin aside");
            !moved) {
          return moved;
        }
      }
      step("files");
      if (auto moved = move(staged, installed, "Failed to move the plugin into the store"); !moved) return moved;
    } else if (!exists_no_follow(installed)) {
      // Never an empty place: the copy that stood there goes back.
      for (const auto& old : {paths.plugins_dir / (record::gone_prefix(digits) + plugin.hashed),
                              legacy_change_dir(paths, digits) / (plugin.hashed + ".old")}) {
        if (!exists_no_follow(old)) continue;
        if (auto moved = rename_entry(old, installed, "Failed to put the plugin back"); !moved) return moved;
        break;
      }
    }
  }
  return {};
}

bool undo_plugins(const PluginPaths& paths, const Record& record, const Moves& moves) {
  for (auto it = moves.rbegin(); it != moves.rend(); ++it) {
    step("undo");
    if (auto back = rename_entry(it->second, it->first, "Failed to undo a plugin change"); !back) {
      logger::warn(kLogTarget, "[plugins] A move of a plugin change could not be undone", {{"err", back.error()}});
      return false;
    }
  }
  const std::string digits = record::number_text(record.number);
  const auto index = registry_index::load_registry_index(paths.plugins_dir);
  for (const auto& plugin : record.plugins) {
    const fs::path installed = paths.plugins_dir / plugin.hashed;
    const fs::path aside = paths.plugins_dir / (record::gone_prefix(digits) + plugin.hashed);
    const fs::path staged_path = staged_copy(paths, digits, plugin.hashed);
    // A copy an earlier run of this change put in place goes back to its staged name: it is the
    // change's own where the copy it replaced stands aside under the change's name, or where the
    // plugin is new to the store (no registry entry) and the copy is the change's version.
    if (plugin.install && !exists_no_follow(staged_path) && exists_no_follow(installed) &&
        (exists_no_follow(aside) || (!index.plugins.contains(plugin.id) && installed_at(paths, plugin)))) {
      step("undo");
      if (::rename(installed.c_str(), staged_path.c_str()) != 0) return false;
    }
    const bool staged = !plugin.install || exists_no_follow(staged_path);
    if (staged && !exists_no_follow(installed) && exists_no_follow(aside)) {
      step("undo");
      if (::rename(aside.c_str(), installed.c_str()) != 0) return false;
    }
    const fs::path manifest = installed / "manifest.json";
    if (!plugin.install && exists_no_follow(manifest_aside(installed, digits)) && !exists_no_follow(manifest)) {
      step("undo");
      if (::rename(manifest_aside(installed, digits).c_str(), manifest.c_str()) != 0) return false;
    }
    // A new copy an earlier run put in place cannot be told from the old one for sure: the change
    // stays to be carried out.
    if (!staged && installed_at(paths, plugin)) return false;
    if (aside_in(paths.plugins_dir, digits, plugin.hashed)) return false;
  }
  return true;
}

void place_rest(const PluginPaths& paths, const Record& record) {
  const std::string digits = record::number_text(record.number);
  for (const auto& plugin : record.plugins) {
    const fs::path installed = paths.plugins_dir / plugin.hashed;
    if (plugin.install) {
      if (!installed_at(paths, plugin)) {
        // Its staged copy went missing: the plugin stays as it is, data and entry included.
        logger::warn(kLogTarget, "[plugins] A plugin of the change was left as it was: its staged copy is missing",
                     {{"id", plugin.id}, {"change", digits}});
        remove_data_temporaries(paths, plugin);
        continue;
      }
      for (const auto& rename : plugin.data) {
        const fs::path temp = absolute_of(paths, rename.temp);
        const fs::path dest = absolute_of(paths, rename.dest);
        if (!exists_no_follow(temp)) continue;
        step("data");
        // A link the plugin put on the way since staging leads somewhere the store never writes;
        // the temporary went along with the folder it replaced.
        if (no_link_between(data_base(paths, plugin, dest), dest)) {
          rename_over(plugin, temp, dest);
        } else {
          left_out(plugin, dest, "");
        }
      }
    }
    const fs::path data = paths.data_dir / plugin.hashed;
    if (plugin.remove_data && exists_no_follow(data)) {
      step("data");
      // What stays of a data folder that cannot go holds up nothing: the plugin is gone.
      if (auto moved = move_aside(data, digits, plugin.hashed, "Failed to delete plugin data directory"); !moved) {
        log_leftover(moved.error());
      }
    }
  }
  for (size_t i = 0; i < record.sources.size(); ++i) {
    const fs::path source = absolute_of(paths, record.sources[i]);
    if (!exists_no_follow(source)) continue;
    step("source");
    // An imported source that cannot go is imported again by a later start.
    if (auto moved = move_aside(source, digits, std::to_string(i), "Failed to delete imported plugin source"); !moved) {
      log_leftover(moved.error());
    }
  }
}

// Removes what the change put aside; true once nothing is left.
bool remove_leftovers(const PluginPaths& paths, const Record& record) {
  const std::string digits = record::number_text(record.number);
  std::vector<std::pair<fs::path, std::string>> places;  // a folder and the name of what went aside there
  for (const auto& plugin : record.plugins) {
    places.emplace_back(paths.plugins_dir, plugin.hashed);
    places.emplace_back(paths.data_dir, plugin.hashed);
  }
  for (size_t i = 0; i < record.sources.size(); ++i) {
    places.emplace_back(absolute_of(paths, record.sources[i]).parent_path(), std::to_string(i));
  }
  bool all = true;
  auto remove = [&](const fs::path& path) {
    if (auto removed = scan::remove_dir_tree(path, "remove what a plugin change left"); !removed) {
      log_leftover(removed.error());
      all = false;
    }
  };
  for (const auto& [dir, name] : places) {
    const std::string base = record::gone_prefix(digits) + name;
    for (const auto& path : entries_of(dir)) {
      if (named_as(path.filename().string(), base)) remove(path);
    }
  }
  // A removed plugin's folder that no rename could take (a mount point) is emptied where it is;
  // its manifest set aside, which marks it, goes last.
  for (const auto& plugin : record.plugins) {
    const fs::path installed = paths.plugins_dir / plugin.hashed;
    const fs::path marker = manifest_aside(installed, digits);
    if (plugin.install || !exists_no_follow(marker)) continue;
    const bool before = all;
    all = true;
    for (const auto& entry : entries_of(installed)) {
      if (entry != marker) remove(entry);
    }
    if (all) remove(marker);
    all = all && before;
  }
  // A staged data file that could neither take its place nor be removed then (its folder refused
  // both) goes with the rest.
  for (const auto& plugin : record.plugins) {
    for (const auto& rename : plugin.data) {
      const fs::path temp = absolute_of(paths, rename.temp);
      if (exists_no_follow(temp) && no_link_between(data_base(paths, plugin, absolute_of(paths, rename.dest)), temp)) {
        remove(temp);
      }
    }
  }
  remove(legacy_change_dir(paths, digits));
  return all;
}

namespace {

// The numbers of `dir`'s entries named as a change's temporaries or set-aside copies, with `deep`
// those of the folders below it too (never through a link).
void collect_numbers(const fs::path& dir, bool deep, std::set<uint64_t>& numbers) {
  for (const auto& path : entries_of(dir)) {
    if (auto digits = record::change_digits(path.filename().string())) {
      uint64_t number = 0;
      const char* end = digits->data() + digits->size();
      if (std::from_chars(digits->data(), end, number).ptr == end) numbers.insert(number);
    } else if (deep && kind_at(path, false) == Kind::Directory) {
      collect_numbers(path, deep, numbers);
    }
  }
}

}  // namespace

std::set<uint64_t> numbers_left(const PluginPaths& paths) {
  std::set<uint64_t> numbers;
  collect_numbers(paths.plugins_dir, false, numbers);
  collect_numbers(paths.data_dir, true, numbers);
  collect_numbers(paths.import_plugin_dir, true, numbers);
  return numbers;
}

// Whether what is at `from` (a package's data file or folder) is all there at `copy`, by kind and
// size; links and special files, which are never copied, do not count.
bool copied_whole(const fs::path& from, const fs::path& copy) {
  struct stat source {};
  struct stat staged {};
  if (::lstat(from.c_str(), &source) != 0 || ::lstat(copy.c_str(), &staged) != 0) return false;
  if (S_ISREG(source.st_mode)) return S_ISREG(staged.st_mode) && source.st_size == staged.st_size;
  if (!S_ISDIR(source.st_mode) || !S_ISDIR(staged.st_mode)) return false;
  for (const auto& entry : entries_of(from)) {
    const Kind kind = kind_at(entry, false);
    if ((kind == Kind::File || kind == Kind::Directory) && !copied_whole(entry, copy / entry.filename())) return false;
  }
  return true;
}

void set_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

}  // namespace plugin::core::store_change::folders
