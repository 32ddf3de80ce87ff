#include "plugin/core/store_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fd.h"
#include "common/files.h"
#include "logger/log.h"
#include "plugin/core/corignore.h"
#include "plugin/core/import.h"
#include "plugin/core/scan.h"

namespace plugin::core::store_change {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr std::string_view kLogTarget = "core_lib::plugin::core::store_change";
constexpr std::string_view kTempPrefix = ".plugin-update-";

enum class Stage { Prepared, Committed, Placed };

std::string_view stage_text(Stage stage) {
  switch (stage) {
    case Stage::Prepared: return "prepared";
    case Stage::Committed: return "committed";
    case Stage::Placed: break;
  }
  return "placed";
}

// ---- test hook ----

std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(std::string_view)>& hook_slot() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

void step(std::string_view name) {
  std::function<void(std::string_view)> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(name);
}

// ---- small file helpers ----

std::error_code last_error() { return {errno, std::generic_category()}; }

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

// Puts `from` in the place of `to` by rename. A folder that meets a folder already there (one the
// plugin made meanwhile) is merged into it entry by entry, so a run cut short goes on from what is
// left of `from`.
common::Status rename_over(const fs::path& from, const fs::path& to, std::string_view what) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int error = errno;
  if ((error != ENOTEMPTY && error != EEXIST) || !common::directory_at(from) || !common::directory_at(to)) {
    return failure(what, {error, std::generic_category()}, from);
  }
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return failure(what, ec, from);
  for (const auto& entry : entries) {
    if (auto moved = rename_over(entry, to / entry.filename(), what); !moved) return moved;
  }
  if (::rmdir(from.c_str()) != 0) return failure(what, last_error(), from);
  return {};
}

// Takes a folder (or link) out of its place by one rename to `aside`, then removes it there. Where
// no rename can take it (another file system, a mount point) it is removed where it is.
common::Status move_out_and_remove(const fs::path& path, const fs::path& aside, std::string_view what) {
  if (auto made = common::create_dirs(aside.parent_path()); !made) return made;
  if (exists_no_follow(path) && ::rename(path.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    if (error != EXDEV && error != EBUSY) return failure(what, {error, std::generic_category()}, path);
    if (auto removed = scan::remove_dir_tree(path, what); !removed) {
      // A mount point itself stays, emptied.
      std::error_code ec;
      if (!common::directory_at(path) || !fs::is_empty(path, ec)) return removed;
    }
  }
  if (exists_no_follow(aside)) return scan::remove_dir_tree(aside, what);
  return {};
}

// Paths in the record are relative to the configuration folder, so that the record names the
// same places whatever the folder is called.
fs::path config_root(const PluginPaths& paths) { return paths.plugins_dir.parent_path(); }
fs::path staging_root(const PluginPaths& paths) { return config_root(paths) / ".plugin-staging"; }

std::string relative_text(const PluginPaths& paths, const fs::path& path) {
  return path.lexically_relative(config_root(paths)).generic_string();
}
fs::path absolute_of(const PluginPaths& paths, const std::string& text) { return config_root(paths) / text; }

// ---- the record ----

// Room kept for one record: a change that frees room (a delete on a full disk) must still be
// recorded. The record is written into this file's blocks, which need no new room, and the file is
// then renamed to the record's name; a new one is made once there is room again.
constexpr std::string_view kSpareName = "spare";
constexpr off_t kSpareSize = 64 * 1024;

fs::path spare_path(const PluginPaths& paths) { return staging_root(paths) / std::string(kSpareName); }

void keep_spare(const PluginPaths& paths) {
  const fs::path path = spare_path(paths);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size >= kSpareSize) return;
  if (!common::create_dirs(staging_root(paths))) return;
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return;
  if (::posix_fallocate(fd.get(), 0, kSpareSize) != 0) {
    fd.close();
    ::unlink(path.c_str());
  }
}

// Writes `text` as the file `target` through the spare's blocks.
common::Status write_through_spare(const PluginPaths& paths, const fs::path& target, std::string_view text) {
  const fs::path path = spare_path(paths);
  if (static_cast<off_t>(text.size()) > kSpareSize) return common::fail(common::os_error_text(ENOSPC));
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return common::fail(common::os_error_text(ENOSPC));
  // Padded with blanks to the spare's size: blocks given back here would let the change take room
  // that was never there.
  std::string padded(text);
  padded.resize(static_cast<size_t>(kSpareSize), ' ');
  if (auto written = common::write_all(fd.get(), padded); !written) return written;
  if (fd.close() != 0) return common::fail(common::os_error_text(errno));
  if (::rename(path.c_str(), target.c_str()) != 0) return common::fail(common::os_error_text(errno));
  return {};
}

struct DataRename {
  std::string temp;  // relative to the configuration folder
  std::string dest;
};

struct PluginStep {
  std::string id;
  std::string hashed;
  bool install = false;                // the staged files replace the installed copy
  std::optional<RegistryEntry> entry;  // install: the new entry; removal: none, the entry goes
  bool remove_data = false;
  std::vector<DataRename> data;
};

struct Record {
  uint64_t number = 0;
  std::vector<PluginStep> plugins;
  std::vector<std::string> sources;  // relative to the configuration folder
  std::vector<RecordedState> states;
};

std::string number_text(uint64_t number) { return fmt::format("{:020}", number); }

fs::path record_path(const PluginPaths& paths, uint64_t number, Stage stage) {
  return staging_root(paths) / fmt::format("{}.{}.json", number_text(number), stage_text(stage));
}
fs::path change_dir(const PluginPaths& paths, uint64_t number) { return staging_root(paths) / number_text(number); }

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

common::Result<Record> parse(uint64_t number, const std::string& text) {
  try {
    const json in = json::parse(text);
    Record record;
    record.number = number;
    for (const auto& plugin : in.at("plugins")) {
      PluginStep step;
      step.id = plugin.at("id").get<std::string>();
      step.hashed = plugin.at("hashed").get<std::string>();
      step.install = plugin.at("install").get<bool>();
      if (!plugin.at("entry").is_null()) step.entry = entry_from(plugin["entry"]);
      step.remove_data = plugin.at("removeData").get<bool>();
      for (const auto& rename : plugin.at("data")) {
        step.data.push_back({rename.at(0).get<std::string>(), rename.at(1).get<std::string>()});
      }
      record.plugins.push_back(std::move(step));
    }
    record.sources = in.at("sources").get<std::vector<std::string>>();
    for (const auto& state : in.at("states")) {
      record.states.push_back(
          {state.at("id").get<std::string>(), state.at("type").get<std::string>(), state.at("enabled").get<bool>()});
    }
    return record;
  } catch (const std::exception& e) {
    return common::fail(e.what());
  }
}

struct FoundRecord {
  uint64_t number = 0;
  Stage stage = Stage::Prepared;
  fs::path path;
};

// The records in the staging folder, oldest change first.
std::vector<FoundRecord> find_records(const PluginPaths& paths) {
  std::vector<FoundRecord> found;
  std::error_code ec;
  for (fs::directory_iterator it(staging_root(paths), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const size_t dot = name.find('.');
    if (dot != 20 || !std::all_of(name.begin(), name.begin() + 20, [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    for (auto stage : {Stage::Prepared, Stage::Committed, Stage::Placed}) {
      if (name.substr(dot) == fmt::format(".{}.json", stage_text(stage))) {
        found.push_back({std::stoull(name.substr(0, 20)), stage, it->path()});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  return found;
}

// ---- carrying a record out ----

// Removes the temporary names of change `number` in `dir` and the folders below it (links to
// folders followed once).
void remove_temporaries(const fs::path& dir, const std::string& prefix, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  for (const auto& path : entries) {
    if (path.filename().string().starts_with(prefix)) {
      if (auto removed = scan::remove_dir_tree(path, "remove a staged plugin data file"); !removed) {
        logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
      }
    } else {
      remove_temporaries(path, prefix, seen);
    }
  }
}

// Entry kinds for copying: links and special files are never opened.
enum class Kind { Directory, File, Other, Missing };

Kind kind_at(const fs::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Kind::Missing;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  if (S_ISREG(st.st_mode)) return Kind::File;
  return Kind::Other;
}

// Undoes a change that was never committed: nothing in the store changed but its temporary names.
// Those the record lists go; with `search`, so do those a killed run made after it last wrote the
// record, looked for in the data folders of the plugins it installs.
void roll_back(const PluginPaths& paths, const Record& record, bool search) {
  for (const auto& plugin : record.plugins) {
    for (const auto& rename : plugin.data) {
      const fs::path temp = absolute_of(paths, rename.temp);
      if (exists_no_follow(temp)) (void)scan::remove_dir_tree(temp, "remove a staged plugin data file");
    }
  }
  if (auto removed = scan::remove_dir_tree(change_dir(paths, record.number), "remove staged plugin copies"); !removed) {
    logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
  }
  if (!search) return;
  const std::string prefix = fmt::format("{}{}-", kTempPrefix, number_text(record.number));
  std::set<std::pair<dev_t, ino_t>> seen;
  // Temporaries of a new data folder stand in data/ itself.
  struct stat st {};
  if (::stat(paths.data_dir.c_str(), &st) == 0) seen.insert({st.st_dev, st.st_ino});
  std::error_code ec;
  for (fs::directory_iterator it(paths.data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      (void)scan::remove_dir_tree(it->path(), "remove a staged plugin data folder");
    }
  }
  for (const auto& plugin : record.plugins) {
    if (plugin.install) remove_temporaries(paths.data_dir / plugin.hashed, prefix, seen);
  }
}

// Moves the store's folders as the record says. Each step looks at what is there, so a run cut
// short anywhere is finished by running it again.
common::Status place(const PluginPaths& paths, const Record& record) {
  const fs::path dir = change_dir(paths, record.number);
  for (const auto& plugin : record.plugins) {
    const fs::path installed = paths.plugins_dir / plugin.hashed;
    if (plugin.install) {
      const fs::path staged = dir / plugin.hashed;
      const fs::path old = dir / (plugin.hashed + ".old");
      if (exists_no_follow(staged)) {
        if (exists_no_follow(installed)) {
          if (exists_no_follow(old)) {
            // Only a copy put there after the old one went aside: the staged one is the change's.
            if (auto removed = scan::remove_dir_tree(installed, "remove existing plugin directory before install");
                !removed) {
              return removed;
            }
          } else {
            step("files-aside");
            if (auto moved = rename_entry(installed, old, "Failed to remove existing plugin directory before install");
                !moved) {
              return moved;
            }
          }
        }
        step("files");
        if (auto made = common::create_dirs(paths.plugins_dir); !made) return made;
        if (auto moved = rename_entry(staged, installed, "Failed to move the plugin into the store"); !moved) {
          return moved;
        }
      } else if (!exists_no_follow(installed) && exists_no_follow(old)) {
        // Never an empty place: the copy that stood there goes back.
        if (auto moved = rename_entry(old, installed, "Failed to put the plugin back"); !moved) return moved;
      }
      for (const auto& rename : plugin.data) {
        const fs::path temp = absolute_of(paths, rename.temp);
        if (!exists_no_follow(temp)) continue;
        step("data");
        const fs::path dest = absolute_of(paths, rename.dest);
        if (auto moved = rename_over(temp, dest, "Failed to copy plugin data"); !moved) {
          // Something of another kind the plugin made meanwhile in the file's place (a folder
          // where the package has a file) is the plugin's own: it stays, the package's file goes.
          if (kind_at(temp, false) == kind_at(dest, false)) return moved;
          logger::warn(kLogTarget, "[plugins] A data file of the plugin's package was left out: its place is taken",
                       {{"id", plugin.id}, {"path", dest}});
          (void)scan::remove_dir_tree(temp, "remove a staged plugin data file");
        }
      }
    } else if (exists_no_follow(installed)) {
      step("files");
      if (auto removed = move_out_and_remove(installed, dir / (plugin.hashed + ".gone"), "delete plugin directory");
          !removed) {
        return removed;
      }
    }
    if (plugin.remove_data && exists_no_follow(paths.data_dir / plugin.hashed)) {
      step("data");
      if (auto removed = move_out_and_remove(paths.data_dir / plugin.hashed, dir / (plugin.hashed + ".data-gone"),
                                             "delete plugin data directory");
          !removed) {
        return removed;
      }
    }
  }
  for (size_t i = 0; i < record.sources.size(); ++i) {
    const fs::path source = absolute_of(paths, record.sources[i]);
    if (!exists_no_follow(source)) continue;
    step("source");
    if (auto removed = move_out_and_remove(source, dir / fmt::format("source-{}", i), "delete imported plugin source");
        !removed) {
      return removed;
    }
  }
  return {};
}

// Puts the record's entries into registry.json; a save that fails keeps the index in memory.
void settle_registry(const PluginPaths& paths, const Record& record) {
  auto index = registry_index::load_registry_index(paths.plugins_dir);
  bool changed = false;
  for (const auto& plugin : record.plugins) {
    auto it = index.plugins.find(plugin.id);
    if (plugin.entry) {
      if (it != index.plugins.end() && it->second == *plugin.entry) continue;
      index.upsert(plugin.id, *plugin.entry);
      changed = true;
    } else if (it != index.plugins.end()) {
      index.plugins.erase(it);
      changed = true;
    }
  }
  if (!changed) return;
  step("registry");
  if (auto saved = registry_index::save_registry_index(paths.plugins_dir, index); !saved) {
    logger::warn(kLogTarget, "[plugins] Failed to save registry index after a plugin change", {{"err", saved.error()}});
  }
}

void settle_states(const Record& record, const StateWriter& states) {
  if (record.states.empty() || !states) return;
  step("states");
  states(record.states);
}

// Carries out or undoes every record in order. A committed record whose folders cannot be placed
// stops the walk: no later change may be carried out before it. A record goes once its files are
// in place and registry.json and plugins.json were written; a write that fails for want of room is
// kept by the registry index and the state writer's saves and written once there is room, as any
// other setting is.
common::Status finish_records(const PluginPaths& paths, const StateWriter& states) {
  for (const auto& found : find_records(paths)) {
    auto text = common::read_text_file(found.path);
    auto record = text ? parse(found.number, *text) : common::Result<Record>(common::fail(text.error()));
    if (!record) {
      logger::warn(kLogTarget, "[plugins] Unreadable record of a plugin change",
                   {{"path", found.path}, {"err", record.error()}});
      if (found.stage != Stage::Prepared)
        return common::fail(fmt::format("Unreadable record of a plugin change: {}", found.path.string()));
      // A change never committed changed nothing that its folder does not hold.
      (void)scan::remove_dir_tree(change_dir(paths, found.number), "remove staged plugin copies");
      std::error_code ec;
      fs::remove(found.path, ec);
      continue;
    }
    if (found.stage == Stage::Prepared) {
      roll_back(paths, *record, true);
      std::error_code ec;
      fs::remove(found.path, ec);
      logger::info(kLogTarget, "[plugins] Undid a plugin change that was cut short before it took effect",
                   {{"change", number_text(found.number)}});
      continue;
    }
    fs::path placed_path = found.path;
    if (found.stage == Stage::Committed) {
      if (auto placed = place(paths, *record); !placed) {
        logger::warn(kLogTarget, "[plugins] A plugin change could not be completed", {{"err", placed.error()}});
        return placed;
      }
      step("placed");
      placed_path = record_path(paths, found.number, Stage::Placed);
      if (auto moved = rename_entry(found.path, placed_path, "Failed to record the plugin change"); !moved) {
        return moved;
      }
      (void)scan::remove_dir_tree(change_dir(paths, found.number), "remove replaced plugin copies");
      logger::info(kLogTarget, "[plugins] Completed a plugin change that was cut short",
                   {{"change", number_text(found.number)}});
    }
    settle_registry(paths, *record);
    settle_states(*record, states);
    step("settled");
    std::error_code ec;
    fs::remove(placed_path, ec);
  }
  keep_spare(paths);
  return {};
}

// What the staging folder holds besides the records and their changes' folders: copies a killed
// run of an earlier version left, never part of any plugin.
void remove_strays(const PluginPaths& paths) {
  std::set<std::string> kept;
  for (const auto& found : find_records(paths)) {
    kept.insert(found.path.filename().string());
    kept.insert(number_text(found.number));
  }
  std::error_code ec;
  std::vector<fs::path> strays;
  for (fs::directory_iterator it(staging_root(paths), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!kept.contains(name) && name != kSpareName) strays.push_back(it->path());
  }
  for (const auto& path : strays) {
    if (auto removed = scan::remove_dir_tree(path, "remove staged plugin copies"); !removed) {
      logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
    }
  }
}

}  // namespace

struct StoreChange::Impl {
  PluginPaths paths;
  StateWriter states;
  Record record;
  bool recorded = false;   // a prepared record is on disk
  bool dirty = false;      // the record on disk lacks something since
  bool committed = false;  // carried out, or left for the next start
  uint64_t next_temp = 0;

  fs::path temp_in(const fs::path& dir) {
    return dir / fmt::format("{}{}-{}", kTempPrefix, number_text(record.number), next_temp++);
  }

  common::Status write_record() {
    step("record");
    if (auto made = common::create_dirs(staging_root(paths)); !made) {
      return common::fail(fmt::format("Failed to record the plugin change: {}", made.error()));
    }
    const fs::path target = record_path(paths, record.number, Stage::Prepared);
    const std::string text = serialize(record);
    if (auto written = common::write_file_atomic(target, text); !written) {
      if (auto spared = write_through_spare(paths, target, text); !spared) {
        return common::fail(fmt::format("Failed to record the plugin change: {}", written.error()));
      }
    }
    recorded = true;
    dirty = false;
    return {};
  }

  // Puts the package's data files over the data folder `dest`, each under a temporary name beside
  // the one it replaces.
  common::Status merge_data(const fs::path& source, const fs::path& dest, PluginStep& plugin) {
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path from = it->path();
      const fs::path to = dest / from.filename();
      const Kind target = kind_at(to, true);
      switch (kind_at(from, false)) {
        case Kind::Directory:
          if (target == Kind::Directory) {
            if (auto merged = merge_data(from, to, plugin); !merged) return merged;
            break;
          }
          if (target != Kind::Missing || exists_no_follow(to)) return common::fail(common::os_error_text(ENOTDIR));
          if (auto copied = add_copy(from, to, true, plugin); !copied) return copied;
          break;
        case Kind::File:
          if (target == Kind::Directory) return common::fail(common::os_error_text(EISDIR));
          if (auto copied = add_copy(from, to, false, plugin); !copied) return copied;
          break;
        case Kind::Other:
        case Kind::Missing:
          logger::warn(kLogTarget, "[plugins] Skipping link or special file while copying", {{"path", from}});
          break;
      }
    }
    if (ec) return common::fail(common::os_error_text(ec));
    return {};
  }

  common::Status add_copy(const fs::path& from, const fs::path& to, bool folder, PluginStep& plugin) {
    const fs::path temp = temp_in(to.parent_path());
    dirty = true;
    plugin.data.push_back({relative_text(paths, temp), relative_text(paths, to)});
    return folder ? import::copy_dir_recursive(from, temp) : import::copy_file_contents(from, temp);
  }

  common::Status stage_data(const fs::path& source, PluginStep& plugin) {
    if (auto made = common::create_dirs(paths.data_dir); !made) return made;
    const fs::path dest = paths.data_dir / plugin.hashed;
    switch (kind_at(dest, true)) {
      case Kind::Directory: return merge_data(source, dest, plugin);
      case Kind::Missing:
        // A link that leads nowhere is the user's: never replaced.
        if (exists_no_follow(dest)) return common::fail(common::os_error_text(ENOTDIR));
        return add_copy(source, dest, true, plugin);
      default: return common::fail(common::os_error_text(ENOTDIR));
    }
  }
};

StoreChange::StoreChange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoreChange::StoreChange(StoreChange&& other) noexcept = default;

StoreChange::~StoreChange() {
  if (!impl_ || impl_->committed) return;
  roll_back(impl_->paths, impl_->record, false);
  std::error_code ec;
  if (impl_->recorded) fs::remove(record_path(impl_->paths, impl_->record.number, Stage::Prepared), ec);
}

common::Result<StoreChange> StoreChange::begin(PluginPaths paths, StateWriter states) {
  if (auto finished = finish_records(paths, states); !finished) {
    return common::fail(fmt::format("An earlier plugin change could not be completed: {}", finished.error()));
  }
  auto impl = std::make_unique<Impl>();
  uint64_t last = 0;
  for (const auto& found : find_records(paths)) last = std::max(last, found.number);
  impl->record.number = last + 1;
  impl->paths = std::move(paths);
  impl->states = std::move(states);
  return StoreChange(std::move(impl));
}

common::Status StoreChange::stage_install(const fs::path& plugin_dir, std::string_view id, RegistryEntry entry) {
  // A copy that would not load must never replace one that does.
  if (auto loadable = import::check_plugin_dir(plugin_dir); !loadable) return loadable;
  auto& impl = *impl_;
  PluginStep plugin{std::string(id), hashed_dir_name(id), true, std::move(entry), false, {}};
  impl.record.plugins.push_back(plugin);
  // Recorded before the first temporary name appears, so that a kill from here on is undone.
  if (auto written = impl.write_record(); !written) return written;
  const fs::path staged = change_dir(impl.paths, impl.record.number) / plugin.hashed;
  if (auto made = common::create_dirs(staged.parent_path()); !made) {
    return common::fail(fmt::format("Failed to copy plugin files: {}", made.error()));
  }
  if (exists_no_follow(staged)) (void)scan::remove_dir_tree(staged, "remove staged plugin copy");
  auto matcher = corignore::load_matcher(plugin_dir);
  if (auto copied = import::copy_plugin_files(plugin_dir, staged, matcher, {"data"}); !copied) {
    return common::fail(fmt::format("Failed to copy plugin files: {}", copied.error()));
  }
  if (kind_at(plugin_dir / "data", false) == Kind::Directory) {
    auto& recorded = impl.record.plugins.back();
    if (auto staged_data = impl.stage_data(plugin_dir / "data", recorded); !staged_data) {
      return common::fail(fmt::format("Failed to copy plugin data: {}", staged_data.error()));
    }
  }
  return {};
}

void StoreChange::stage_removal(std::string_view id, bool with_data) {
  auto& impl = *impl_;
  const std::string hashed = hashed_dir_name(id);
  const bool files = exists_no_follow(impl.paths.plugins_dir / hashed);
  const bool data = with_data && exists_no_follow(impl.paths.data_dir / hashed);
  const bool indexed = registry_index::load_registry_index(impl.paths.plugins_dir).plugins.contains(std::string(id));
  if (!files && !data && !indexed) return;
  impl.dirty = true;
  impl.record.plugins.push_back(PluginStep{std::string(id), hashed, false, std::nullopt, data, {}});
}

void StoreChange::remove_source(const fs::path& dir) {
  impl_->dirty = true;
  impl_->record.sources.push_back(relative_text(impl_->paths, dir));
}

void StoreChange::record_state(RecordedState state) {
  impl_->dirty = true;
  impl_->record.states.push_back(std::move(state));
}

bool StoreChange::empty() const {
  const auto& record = impl_->record;
  return record.plugins.empty() && record.sources.empty() && record.states.empty();
}

common::Status StoreChange::prepare() {
  if (empty() || (impl_->recorded && !impl_->dirty)) return {};
  return impl_->write_record();
}

common::Status StoreChange::commit() {
  auto& impl = *impl_;
  if (empty()) {
    impl.committed = true;
    return {};
  }
  if (auto prepared = prepare(); !prepared) return prepared;
  const auto& paths = impl.paths;
  const auto number = impl.record.number;
  step("commit");
  if (auto moved = rename_entry(record_path(paths, number, Stage::Prepared),
                                record_path(paths, number, Stage::Committed), "Failed to record the plugin change");
      !moved) {
    return moved;
  }
  impl.committed = true;
  // From here on the change is made, now or by the next start.
  return finish_records(paths, impl.states);
}

void recover(const PluginPaths& paths, const StateWriter& states) {
  if (!exists_no_follow(staging_root(paths))) return;
  if (auto finished = finish_records(paths, states); !finished) {
    logger::warn(kLogTarget, "[plugins] A plugin change left by an earlier run could not be completed",
                 {{"err", finished.error()}});
  }
  remove_strays(paths);
}

void keep_room(const PluginPaths& paths) { keep_spare(paths); }

void set_step_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

}  // namespace plugin::core::store_change
