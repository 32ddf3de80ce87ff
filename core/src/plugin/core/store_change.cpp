#include "plugin/core/store_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <exception>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "logger/log.h"
#include "plugin/core/corignore.h"
#include "plugin/core/import.h"
#include "plugin/core/scan.h"
#include "plugin/core/store_change_folders.h"

namespace plugin::core::store_change {
namespace {

namespace fs = std::filesystem;
using record::PluginStep;
using record::Record;
using record::Stage;
using namespace folders;
constexpr std::string_view kLogTarget = "core_lib::plugin::core::store_change";
// The pending save that writes the settings of changes whose writes failed.
constexpr std::string_view kRetryKey = "plugin change records";

// The staging folder as a real folder of the configuration folder: a link (or a file) in its
// place is taken away, the link itself and never what it leads to.
common::Status own_staging(const PluginPaths& paths) {
  const fs::path dir = staging_root(paths);
  const Kind kind = kind_at(dir, false);
  if (kind == Kind::Directory) {
    // Its mode is Core's to keep: a folder someone made read-only would refuse every record.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) != 0700) {
      logger::info(kLogTarget, "[plugins] The plugin staging folder gets back its mode",
                   {{"path", dir}, {"mode", fmt::format("{:o}", st.st_mode & 07777)}});
      (void)::chmod(dir.c_str(), 0700);
    }
    return {};
  }
  if (kind != Kind::Missing) {
    logger::warn(kLogTarget, "[plugins] The plugin staging folder is not a folder of its own; it is made anew",
                 {{"path", dir}});
    if (::unlink(dir.c_str()) != 0) return failure("Failed to record the plugin change", last_error(), dir);
  }
  if (auto made = common::create_dirs(config_root(paths)); !made) return made;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failure("Failed to record the plugin change", last_error(), dir);
  }
  return {};
}

// ---- the spare ----

// Room kept for one record: a change that frees room (a delete on a full disk) must still be
// recorded. The record is written into this file's blocks, which need no new room, and the file is
// then renamed to the record's name; a new one is made after every change, once there is room.
constexpr std::string_view kSpareName = "spare";
constexpr off_t kSpareSize = 64 * 1024;

fs::path spare_path(const PluginPaths& paths) { return staging_root(paths) / std::string(kSpareName); }

void keep_spare(const PluginPaths& paths) {
  if (!own_staging(paths)) return;
  const fs::path path = spare_path(paths);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && st.st_size >= kSpareSize) return;
    if (!S_ISREG(st.st_mode) && !scan::remove_dir_tree(path, "remove the staging spare")) return;
  }
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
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
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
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

// ---- finding records ----

fs::path record_path(const PluginPaths& paths, uint64_t number, Stage stage) {
  return staging_root(paths) / record::file_name(number, stage);
}

struct FoundRecord {
  uint64_t number = 0;
  Stage stage = Stage::Prepared;
  fs::path path;
};

struct Listing {
  std::vector<FoundRecord> records;                            // oldest change first
  std::vector<std::pair<fs::path, record::Name>> misnumbered;  // records whose number does not fit
};

Listing list_records(const PluginPaths& paths) {
  Listing listing;
  for (const auto& path : entries_of(staging_root(paths))) {
    auto name = record::parse_name(path.filename().string());
    if (!name) continue;
    if (name->number) {
      listing.records.push_back({*name->number, name->stage, path});
    } else {
      listing.misnumbered.emplace_back(path, *name);
    }
  }
  std::sort(listing.records.begin(), listing.records.end(),
            [](const auto& a, const auto& b) { return a.number < b.number; });
  return listing;
}

// Reads a file of the staging folder at a bounded cost: a regular file of at most `limit` bytes,
// never through a link, never waiting on a pipe.
common::Result<std::string> read_bounded(const fs::path& path, size_t limit) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return common::fail(common::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return common::fail(common::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return common::fail("not a file");
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > limit) {
    return common::fail(fmt::format("larger than any change writes ({} bytes)", st.st_size));
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail(common::os_error_text(errno));
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  text.resize(filled);
  return text;
}

common::Result<Record> read_record(const PluginPaths& paths, const FoundRecord& found) {
  auto text = read_bounded(found.path, record::kMaxSize);
  if (!text) return std::move(text).take_error();
  return record::parse(found.number, *text, paths);
}

// ---- change numbers ----

// The last change number given, kept beside the records so that a number is never given twice,
// not even once every record is gone: what a change left behind under its number (a file that
// could not be removed) is never taken for a later change's.
constexpr std::string_view kCounterName = "counter";

// The counter's number; nothing when it is missing, damaged or one numbering cannot go on from.
std::optional<uint64_t> read_counter(const PluginPaths& paths) {
  auto text = read_bounded(staging_root(paths) / std::string(kCounterName), 64);
  if (!text) return std::nullopt;
  uint64_t number = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, number);
  if (error != std::errc() || at == text->data() || number >= record::kLastNumber) return std::nullopt;
  return number;
}

// A number above every one given before: above the counter and every record, and no lower than the
// clock in microseconds, which covers a counter that could not be written (a full disk). A counter
// that cannot be used is left behind: the numbers that what earlier changes left carry stand in for
// it, and the new number is none of them.
common::Result<uint64_t> next_number(const PluginPaths& paths) {
  const auto counter = read_counter(paths);
  uint64_t last = counter.value_or(0);
  for (const auto& found : list_records(paths).records) last = std::max(last, found.number);
  std::set<uint64_t> left;
  if (!counter) left = numbers_left(paths);
  for (const auto number : left) {
    if (number < record::kLastNumber) last = std::max(last, number);
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint64_t number = std::max(last + 1, static_cast<uint64_t>(std::max<int64_t>(now.count(), 0)));
  while (left.contains(number) && number <= record::kLastNumber) ++number;
  if (number > record::kLastNumber) return common::fail("Failed to record the plugin change: no change number is left");
  (void)common::write_file_atomic(staging_root(paths) / std::string(kCounterName), std::to_string(number));
  return number;
}

// A record that cannot be read blocks nothing: it is set aside under a name that says so, and what
// its change left in the store goes. A change committed but perhaps not placed gets back the
// copies it moved aside where nothing stands; one placed or done already is complete.
void set_aside(const PluginPaths& paths, const fs::path& path, const std::string& digits, Stage stage,
               const std::string& reason) {
  const fs::path aside = path.string() + ".unreadable";
  std::error_code ec;
  fs::rename(path, aside, ec);
  logger::warn(kLogTarget, "[plugins] Unreadable record of a plugin change",
               {{"path", path}, {"err", reason}, {"setAside", ec ? common::os_error_text(ec) : aside.string()}});
  const bool placing = stage == Stage::Prepared || stage == Stage::Committed;
  sweep_changes(paths, [&](const std::string& found) { return found == digits; }, {stage == Stage::Committed, placing});
  (void)scan::remove_dir_tree(legacy_change_dir(paths, digits), "remove staged plugin copies");
}

// Puts the record's entries into the registry index (written now, or kept until it can be). An
// install's entry is written only where its files are in place.
void apply_registry(const PluginPaths& paths, const Record& record) {
  auto index = registry_index::load_registry_index(paths.plugins_dir);
  bool changed = false;
  for (const auto& plugin : record.plugins) {
    auto it = index.plugins.find(plugin.id);
    if (plugin.entry) {
      if (!installed_at(paths, plugin) || (it != index.plugins.end() && it->second == *plugin.entry)) continue;
      index.upsert(plugin.id, *plugin.entry);
      changed = true;
    } else if (it != index.plugins.end()) {
      index.plugins.erase(it);
      changed = true;
    }
  }
  if (!changed) return;
  step("registry");
  (void)registry_index::save_registry_index(paths.plugins_dir, index);
}

std::set<std::string> types_of(const Record& record) {
  std::set<std::string> types;
  for (const auto& state : record.states) types.insert(state.type);
  return types;
}

// Writes registry.json and plugins.json from what is live; true once both are written.
bool write_settings(const PluginPaths& paths, const Settings& settings, const std::set<std::string>& types) {
  bool written = true;
  if (auto kept = registry_index::write_kept(paths.plugins_dir); !kept) {
    logger::warn(kLogTarget, "[plugins] Failed to save registry index after a plugin change", {{"err", kept.error()}});
    written = false;
  }
  if (!types.empty() && settings.write) {
    step("states");
    if (!settings.write(types)) written = false;
  }
  return written;
}

// The change is done once its settings are written: what went aside goes, then the record.
// `cleared`: whether what went aside was removed already (nothing: not tried yet).
void finish_done(const PluginPaths& paths, const Record& record, const fs::path& placed, std::optional<bool> cleared) {
  step("settled");
  const fs::path done = record_path(paths, record.number, Stage::Done);
  if (placed != done && ::rename(placed.c_str(), done.c_str()) != 0) return;
  step("done");
  if (!cleared.value_or(remove_leftovers(paths, record))) return;
  std::error_code ec;
  fs::remove(done, ec);
}

enum class Mode {
  Start,   // the live settings were read from the files: placed records are put in force again
  Change,  // in a run whose live settings hold every placed record already
  Retry,   // as Change, and only placed records are looked at
};

// What carrying out the records left undone.
struct Finished {
  // The plugins of committed changes that could not be completed, with the reason: a later change
  // of one of them waits for it; every other plugin's goes on.
  std::map<std::string, std::string> blocked;
  // Why the change `own` could not be made; it is undone where it can be.
  std::optional<std::string> own_error;
  bool waiting = false;  // a placed record's settings are not written yet
};

Finished finish_records(const PluginPaths& paths, const Settings& settings, Mode mode,
                        std::optional<uint64_t> own = std::nullopt);

// Writes the settings of the placed records once more; true once none is left waiting.
bool settle_waiting(const PluginPaths& paths, const Settings& settings) {
  if (finish_records(paths, settings, Mode::Retry).waiting) return false;
  for (const auto& found : list_records(paths).records) {
    if (found.stage == Stage::Placed) return false;
  }
  return true;
}

// The reason an earlier change of a plugin of `record` could not be completed, if any.
std::optional<std::string> blocked_by(const Record& record, const std::map<std::string, std::string>& blocked) {
  for (const auto& plugin : record.plugins) {
    if (auto it = blocked.find(plugin.id); it != blocked.end()) return it->second;
  }
  return std::nullopt;
}

// Puts the folders of a committed change in place. Where its plugin folders cannot be moved, the
// change is undone and its record goes, so that every plugin it touches stands as it was; where
// even that cannot be done, it stays committed and its plugins wait for it. The error says why.
// On success, `placed` is the record's path now.
common::Status carry_out(const PluginPaths& paths, const Record& record, const fs::path& committed, fs::path& placed) {
  const std::string digits = record::number_text(record.number);
  folders::Moves moves;
  if (auto moved = place_plugins(paths, record, moves); !moved) {
    if (undo_plugins(paths, record, moves)) {
      // As if never committed: undone as a prepared change is, and where a staged piece cannot go
      // yet, by the next change or start.
      const fs::path prepared = record_path(paths, record.number, Stage::Prepared);
      step("undone");
      if (::rename(committed.c_str(), prepared.c_str()) == 0 && roll_back(paths, record, true)) {
        std::error_code ec;
        fs::remove(prepared, ec);
      }
      logger::warn(kLogTarget, "[plugins] A plugin change could not be completed and was undone",
                   {{"change", digits}, {"err", moved.error()}});
    } else {
      logger::warn(kLogTarget, "[plugins] A plugin change could not be completed",
                   {{"change", digits}, {"err", moved.error()}});
    }
    return moved;
  }
  place_rest(paths, record);
  step("placed");
  placed = record_path(paths, record.number, Stage::Placed);
  if (::rename(committed.c_str(), placed.c_str()) != 0) {
    // Placing is repeatable: the record stays committed and a later run finds it all in place.
    logger::warn(kLogTarget, "[plugins] Failed to record the plugin change",
                 {{"change", digits}, {"err", common::os_error_text(errno)}});
    placed = committed;
  }
  return {};
}

// Carries out or undoes every record in order. A committed record whose folders cannot be placed
// holds back only later changes of its own plugins. A record is done once its files are in place
// and registry.json and plugins.json are written; until then it stays placed and its writes are
// tried again (by `settings.keep_trying`, the next change or the next start). An earlier record
// whose reading or carrying out fails in any other way is set aside: it never keeps the plugins
// from loading, nor another change from being made.
Finished finish_records(const PluginPaths& paths, const Settings& settings, Mode mode, std::optional<uint64_t> own) {
  Finished finished;
  auto listing = list_records(paths);
  for (const auto& [path, name] : listing.misnumbered) {
    set_aside(paths, path, name.digits, name.stage, "the change number does not fit");
  }
  std::set<std::string> types;
  for (const auto& found : listing.records) {
    if (mode == Mode::Retry && found.stage != Stage::Placed) continue;
    const std::string digits = record::number_text(found.number);
    try {
      auto record = read_record(paths, found);
      if (!record) {
        if (mode != Mode::Retry) set_aside(paths, found.path, digits, found.stage, record.error());
        continue;
      }
      bool apply = mode == Mode::Start;
      fs::path placed = found.path;
      std::optional<bool> cleared;
      switch (found.stage) {
        case Stage::Prepared: {
          // The record stays while a staged piece cannot go, so that a later run removes it.
          if (!roll_back(paths, *record, true)) continue;
          std::error_code ec;
          fs::remove(found.path, ec);
          logger::info(kLogTarget, "[plugins] Undid a plugin change that was cut short before it took effect",
                       {{"change", digits}});
          continue;
        }
        case Stage::Done:
          // Only what went aside is left: tried at every start, waited for by nothing.
          if (mode == Mode::Start) finish_done(paths, *record, found.path, std::nullopt);
          continue;
        case Stage::Committed: {
          auto reason = blocked_by(*record, finished.blocked);
          common::Status carried =
              reason ? common::Status(common::fail(*reason)) : carry_out(paths, *record, found.path, placed);
          if (!carried) {
            if (found.number == own) finished.own_error = carried.error();
            if (exists_no_follow(found.path)) {
              for (const auto& plugin : record->plugins) finished.blocked.emplace(plugin.id, carried.error());
            }
            continue;
          }
          if (found.number != own) {
            logger::info(kLogTarget, "[plugins] Completed a plugin change that was cut short", {{"change", digits}});
          }
          apply = true;
          // What went aside goes before the settings are written: on a full disk a delete frees
          // the room they need.
          cleared = remove_leftovers(paths, *record);
          break;
        }
        case Stage::Placed:
          if (mode == Mode::Start) cleared = remove_leftovers(paths, *record);
          break;
      }
      if (apply) {
        apply_registry(paths, *record);
        if (!record->states.empty() && settings.apply) settings.apply(record->states);
      }
      for (const auto& type : types_of(*record)) types.insert(type);
      // A record goes only after every earlier one: an older one left would put back what a newer
      // change took away.
      if (!finished.waiting && write_settings(paths, settings, types)) {
        finish_done(paths, *record, placed, cleared);
      } else {
        finished.waiting = true;
      }
    } catch (const std::exception& e) {
      // The change being made goes to its caller, as a kill would: the next start carries it out.
      if (found.number == own) throw;
      set_aside(paths, found.path, digits, found.stage, e.what());
    }
  }
  if (finished.waiting && mode != Mode::Retry && settings.keep_trying) {
    settings.keep_trying(std::string(kRetryKey), [paths, settings] { return settle_waiting(paths, settings); });
  }
  return finished;
}

// What the staging folder holds besides the records, the unreadable ones set aside, their changes'
// folders of an earlier version and the spare: copies a killed run of an earlier version left,
// never part of any plugin.
void remove_strays(const PluginPaths& paths) {
  std::set<std::string> kept{std::string(kSpareName), std::string(kCounterName)};
  for (const auto& found : list_records(paths).records) {
    kept.insert(found.path.filename().string());
    kept.insert(record::number_text(found.number));
  }
  for (const auto& path : entries_of(staging_root(paths))) {
    const std::string name = path.filename().string();
    if (kept.contains(name) || name.ends_with(".unreadable")) continue;
    if (auto removed = scan::remove_dir_tree(path, "remove staged plugin copies"); !removed) {
      logger::warn(kLogTarget, "[plugins] Failed to remove replaced plugin copy", {{"err", removed.error()}});
    }
  }
}

}  // namespace

struct StoreChange::Impl {
  PluginPaths paths;
  Settings settings;
  Record record;
  bool recorded = false;   // a prepared record is on disk
  bool dirty = false;      // the record on disk lacks something since
  bool committed = false;  // carried out, or left for the next start
  uint64_t next_temp = 0;
  // Plugins whose earlier change could not be completed: no change of theirs begins before it is.
  std::map<std::string, std::string> blocked;
  // Per plugin of the record: the package's data folder, and what each staged data file was
  // copied from, so that what the stopping plugin removed can be staged again.
  std::vector<std::optional<fs::path>> data_sources;
  std::vector<std::vector<fs::path>> data_from;
  std::vector<std::function<void()>> at_end;

  std::string digits() const { return record::number_text(record.number); }

  common::Status check_not_blocked(std::string_view id) const {
    if (auto it = blocked.find(std::string(id)); it != blocked.end()) {
      return common::fail(fmt::format("An earlier plugin change could not be completed: {}", it->second));
    }
    return {};
  }

  fs::path temp_in(const fs::path& dir) {
    return dir / fmt::format("{}{}", record::temp_prefix(digits()), next_temp++);
  }

  common::Status write_record() {
    step("record");
    if (auto owned = own_staging(paths); !owned) {
      return common::fail(fmt::format("Failed to record the plugin change: {}", owned.error()));
    }
    // Nothing goes on disk that its reading would refuse: such a change is undone, never set aside
    // later after it answered ok.
    if (auto checked = record::check(record, paths); !checked) {
      return common::fail(fmt::format("Failed to record the plugin change: {}", checked.error()));
    }
    const fs::path target = record_path(paths, record.number, Stage::Prepared);
    const std::string text = record::serialize(record);
    if (text.size() > record::kMaxSize) {
      return common::fail("Failed to record the plugin change: the change is too large to record");
    }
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
  // the one it replaces. Below the data folder nothing is followed: a link there is the plugin's.
  // A place the plugin holds, at any depth, stays its own and that entry of the package is left
  // out: something of another kind where it goes, or a folder that takes no new name.
  common::Status merge_data(const fs::path& source, const fs::path& dest, size_t index) {
    const auto& plugin = record.plugins[index];
    const int refused = ::faccessat(AT_FDCWD, dest.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
    std::error_code ec;
    for (fs::directory_iterator it(source, ec), end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path from = it->path();
      const fs::path to = dest / from.filename();
      const Kind target = kind_at(to, false);
      const Kind kind = kind_at(from, false);
      if (kind == Kind::Directory && target == Kind::Directory) {
        if (auto merged = merge_data(from, to, index); !merged) return merged;
        continue;
      }
      if ((kind == Kind::Directory && target != Kind::Missing) || (kind == Kind::File && target == Kind::Directory)) {
        left_out(plugin, to, "");
        continue;
      }
      if ((kind == Kind::Directory || kind == Kind::File) && refused != 0) {
        left_out(plugin, to, common::os_error_text(refused));
        continue;
      }
      switch (kind) {
        case Kind::Directory:
          if (auto copied = add_copy(from, to, true, index); !copied) return copied;
          break;
        case Kind::File:
          if (auto copied = add_copy(from, to, false, index); !copied) return copied;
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

  common::Status add_copy(const fs::path& from, const fs::path& to, bool folder, size_t index) {
    const fs::path temp = temp_in(to.parent_path());
    dirty = true;
    record.plugins[index].data.push_back({relative_text(paths, temp), relative_text(paths, to)});
    data_from[index].push_back(from);
    return folder ? import::copy_dir_recursive(from, temp) : import::copy_file_contents(from, temp);
  }

  common::Status stage_data(const fs::path& source, size_t index) {
    if (auto made = common::create_dirs(paths.data_dir); !made) return made;
    const fs::path dest = paths.data_dir / record.plugins[index].hashed;
    switch (kind_at(dest, true)) {
      case Kind::Directory: return merge_data(source, dest, index);
      case Kind::Missing:
        // A link that leads nowhere is the user's: never replaced.
        if (exists_no_follow(dest)) return common::fail(common::os_error_text(ENOTDIR));
        return add_copy(source, dest, true, index);
      default: return common::fail(common::os_error_text(ENOTDIR));
    }
  }

  // A plugin that clears its data folder as it stops takes staged files along: those are staged
  // again, now that it has stopped.
  common::Status restage_lost_data() {
    for (size_t i = 0; i < record.plugins.size(); ++i) {
      if (!data_sources[i]) continue;
      auto& plugin = record.plugins[i];
      bool whole = true;
      for (size_t k = 0; k < plugin.data.size() && whole; ++k) {
        whole = copied_whole(data_from[i][k], absolute_of(paths, plugin.data[k].temp));
      }
      if (whole) continue;
      logger::info(kLogTarget, "[plugins] Staging a package's data files again: the plugin removed some as it stopped",
                   {{"id", plugin.id}});
      remove_data_temporaries(paths, plugin);
      plugin.data.clear();
      data_from[i].clear();
      dirty = true;
      if (auto staged = stage_data(*data_sources[i], i); !staged) {
        return common::fail(fmt::format("Failed to copy plugin data: {}", staged.error()));
      }
    }
    return {};
  }
};

StoreChange::StoreChange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StoreChange::StoreChange(StoreChange&& other) noexcept = default;

StoreChange::~StoreChange() {
  if (!impl_) return;
  if (!impl_->committed) {
    // A staged piece that cannot go yet keeps the record, so that the next change or start removes it.
    std::error_code ec;
    if (roll_back(impl_->paths, impl_->record, false) && impl_->recorded) {
      fs::remove(record_path(impl_->paths, impl_->record.number, Stage::Prepared), ec);
    }
  }
  // Whatever became of the change, the room for the next record is kept.
  keep_spare(impl_->paths);
  for (auto& release : impl_->at_end) release();
}

common::Result<StoreChange> StoreChange::begin(PluginPaths paths, Settings settings) {
  if (auto owned = own_staging(paths); !owned) return std::move(owned).take_error();
  auto impl = std::make_unique<Impl>();
  try {
    impl->blocked = finish_records(paths, settings, Mode::Change).blocked;
  } catch (const std::exception& e) {
    return common::fail(fmt::format("An earlier plugin change could not be completed: {}", e.what()));
  }
  auto number = next_number(paths);
  if (!number) return std::move(number).take_error();
  impl->record.number = *number;
  impl->paths = std::move(paths);
  impl->settings = std::move(settings);
  return StoreChange(std::move(impl));
}

common::Status StoreChange::stage_install(const fs::path& plugin_dir, std::string_view id, RegistryEntry entry) {
  auto& impl = *impl_;
  if (auto recordable = record::check_id(id); !recordable) {
    return common::fail(
        fmt::format("Plugin '{}' cannot be installed: {}", common::utf8_escaped(id), recordable.error()));
  }
  if (auto free = impl.check_not_blocked(id); !free) return free;
  // A copy that would not load must never replace one that does.
  if (auto loadable = import::check_plugin_dir(plugin_dir); !loadable) return loadable;
  const size_t index = impl.record.plugins.size();
  impl.record.plugins.push_back(PluginStep{std::string(id), hashed_dir_name(id), true, std::move(entry), false, {}});
  const bool has_data = kind_at(plugin_dir / "data", false) == Kind::Directory;
  impl.data_sources.push_back(has_data ? std::optional<fs::path>(plugin_dir / "data") : std::nullopt);
  impl.data_from.emplace_back();
  // Recorded before the first temporary name appears, so that a kill from here on is undone.
  if (auto written = impl.write_record(); !written) return written;
  const fs::path staged = staged_copy(impl.paths, impl.digits(), impl.record.plugins[index].hashed);
  if (auto made = common::create_dirs(impl.paths.plugins_dir); !made) {
    return common::fail(fmt::format("Failed to copy plugin files: {}", made.error()));
  }
  if (exists_no_follow(staged)) (void)scan::remove_dir_tree(staged, "remove staged plugin copy");
  auto matcher = corignore::load_matcher(plugin_dir);
  if (auto copied = import::copy_plugin_files(plugin_dir, staged, matcher, {"data"}); !copied) {
    return common::fail(fmt::format("Failed to copy plugin files: {}", copied.error()));
  }
  if (has_data) {
    if (auto staged_data = impl.stage_data(plugin_dir / "data", index); !staged_data) {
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
  impl.data_sources.emplace_back();
  impl.data_from.emplace_back();
}

void StoreChange::remove_source(const fs::path& dir) {
  auto& impl = *impl_;
  // A plugin dropped straight into the import folder is all the folder holds: that goes, and the
  // folder stays where it is.
  std::vector<fs::path> sources{dir};
  if (dir.lexically_normal() == impl.paths.import_plugin_dir.lexically_normal()) {
    sources.clear();
    for (const auto& entry : entries_of(dir)) {
      if (!record::is_change_name(entry.filename().string())) sources.push_back(entry);
    }
  }
  for (const auto& source : sources) {
    impl.dirty = true;
    impl.record.sources.push_back(relative_text(impl.paths, source));
  }
}

void StoreChange::record_state(RecordedState state) {
  impl_->dirty = true;
  impl_->record.states.push_back(std::move(state));
}

void StoreChange::at_end(std::function<void()> release) { impl_->at_end.push_back(std::move(release)); }

bool StoreChange::empty() const {
  const auto& record = impl_->record;
  return record.plugins.empty() && record.sources.empty() && record.states.empty();
}

common::Status StoreChange::prepare() {
  for (const auto& plugin : impl_->record.plugins) {
    if (auto free = impl_->check_not_blocked(plugin.id); !free) return free;
  }
  if (empty() || (impl_->recorded && !impl_->dirty)) return {};
  return impl_->write_record();
}

common::Status StoreChange::commit() {
  auto& impl = *impl_;
  if (empty()) {
    impl.committed = true;
    return {};
  }
  if (auto restaged = impl.restage_lost_data(); !restaged) return restaged;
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
  // From here on the change is made, now or by the next start, unless it is undone as it fails.
  try {
    auto finished = finish_records(paths, impl.settings, Mode::Change, number);
    if (finished.own_error) return common::fail(std::move(*finished.own_error));
  } catch (const std::exception& e) {
    // Left as a kill would leave it, for the next change or start to carry out; the caller still
    // gets an answer and puts its plugins back in service.
    return common::fail(fmt::format("The plugin change could not be completed: {}", e.what()));
  }
  return {};
}

void recover(const PluginPaths& paths, const Settings& settings) {
  // Nothing here keeps the plugins from loading: what fails is logged, and each record that cannot
  // be read or carried out is set aside by finish_records.
  try {
    if (auto owned = own_staging(paths); !owned) {
      logger::warn(kLogTarget, "[plugins] A plugin change left by an earlier run could not be completed",
                   {{"err", owned.error()}});
      return;
    }
    (void)finish_records(paths, settings, Mode::Start);
    remove_strays(paths);
    std::set<std::string> live;
    for (const auto& found : list_records(paths).records) live.insert(record::number_text(found.number));
    sweep_changes(paths, [&](const std::string& digits) { return !live.contains(digits); }, {});
  } catch (const std::exception& e) {
    logger::warn(kLogTarget, "[plugins] A plugin change left by an earlier run could not be completed",
                 {{"err", e.what()}});
  }
}

void keep_room(const PluginPaths& paths) { keep_spare(paths); }

void set_step_hook(std::function<void(std::string_view)> hook) { folders::set_hook(std::move(hook)); }

}  // namespace plugin::core::store_change
