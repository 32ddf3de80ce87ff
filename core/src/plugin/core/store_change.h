#pragma once
// A change of the plugin store (install, update, import, delete, reset) as one transaction.
//
// A change is staged first where nothing looks, each piece in the folder of what it replaces so
// that one rename on whatever file system that folder lives puts it in place: a plugin's new
// files as ".plugin-update-<change>-<hash>" in the plugins folder, and each file its package
// brings for its data folder as ".plugin-update-<change>-<n>" in the very folder it goes to
// (through a link if the data folder is one, never through a link below it). Nothing installed is
// written or copied: what the plugin writes into its data folder up to its stop stays, and a
// package file replaces the one of its name by rename, never by writing through it.
//
// The record of the change ("<change>.prepared.json" in ".plugin-staging") is written before the
// first temporary name appears. The change is committed by renaming the record to
// "<change>.committed.json" (a rename, so it needs no room), and only then do the store's folders
// move: what is replaced or removed goes aside in its own folder (".plugin-gone-<change>-..."),
// the staged copies in, the data files over theirs. The record is then renamed to
// "<change>.placed.json" and registry.json and plugins.json take the change's entries; once both
// are written the record becomes "<change>.done.json", what went aside is removed and the record
// goes. What cannot be removed is logged and tried again at later starts; it holds up nothing.
//
// Every step is repeatable, so a kill at any moment is repaired by the next start (or the next
// change): a prepared change is undone (its staged copies and temporary names removed), a
// committed one carried out to its end, a placed one written again until registry.json and
// plugins.json hold it. Records are carried out in the order of the changes. Records are read as
// input (store_change_record.h): one that cannot be read is set aside as "<name>.unreadable" and
// its change undone as far as the store shows it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "plugin/core/paths.h"
#include "plugin/core/registry_index.h"
#include "plugin/core/store_change_record.h"

namespace plugin::core::store_change {

// What a change needs of the settings beside the store: plugins.json and the retries of saves.
// Every member may be empty (nothing to put in force, write or retry).
struct Settings {
  // Puts the states in force (the live states); writes nothing.
  std::function<void(const std::vector<RecordedState>&)> apply;
  // Writes plugins.json for these types ("effect", ...) from the live states; true once written
  // (a write that fails stays the caller's to retry).
  std::function<bool(const std::set<std::string>& types)> write;
  // Has `attempt` run again later (every few seconds, and once more at exit) under the
  // plugin-change lock until it returns true.
  std::function<void(std::string key, std::function<bool()> attempt)> keep_trying;
};

class StoreChange {
 public:
  // Carries out or undoes what earlier changes left (see recover), then begins a new change.
  // Callers hold the plugin-change lock. The error names why an earlier committed change could
  // not be put in place ("An earlier plugin change could not be completed: E"): no new change
  // begins before it is, and the next change or start completes it once its cause is gone.
  static common::Result<StoreChange> begin(PluginPaths paths, Settings settings);

  StoreChange(StoreChange&& other) noexcept;
  StoreChange& operator=(StoreChange&&) = delete;
  StoreChange(const StoreChange&) = delete;
  StoreChange& operator=(const StoreChange&) = delete;
  // A change never committed is undone: the store is as it was.
  ~StoreChange();

  // Stages the plugin folder to be installed as `id` with the registry entry `entry`: its files
  // (through its ignore file, without "data" folders) replace the installed copy, and the files of
  // its "data" folder go over the plugin's data folder. A folder whose plugin would not load is
  // refused first. Errors: the reason it would not load, "Failed to record the plugin change: E",
  // "Failed to copy plugin files: E" or "Failed to copy plugin data: E".
  common::Status stage_install(const std::filesystem::path& plugin_dir, std::string_view id, RegistryEntry entry);
  // The installed copy of `id` leaves the store, with `with_data` its data folder too, and its
  // registry entry goes. Nothing there: nothing to do.
  void stage_removal(std::string_view id, bool with_data);
  // A folder (an imported plugin's source) that goes once the plugins are in place.
  void remove_source(const std::filesystem::path& dir);
  void record_state(RecordedState state);
  // Runs `release` when the change ends, whatever its outcome: for the folder a staged plugin came
  // from (a package's unpacked files), which its data files are staged again from at the commit.
  void at_end(std::function<void()> release);
  // Nothing to change: such a change writes nothing at all.
  bool empty() const;

  // Writes the record of the change. Until commit nothing the store shows has changed; an error
  // ("Failed to record the plugin change: E") undoes the change.
  common::Status prepare();
  // Commits the change and carries it out. Data files of the package that the plugin removed as it
  // stopped are staged again first. An error before the commit undoes it; one after it leaves it
  // committed, carried out by the next change or start. registry.json and plugins.json that cannot
  // be written yet are written by the retries of `Settings::keep_trying`, the next change or the
  // next start; the record stays until they are.
  common::Status commit();

 private:
  struct Impl;
  explicit StoreChange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// At start: carries out or undoes, in order, the changes a stopped or killed run left, removes what
// earlier changes left aside, and what else the staging folder holds.
void recover(const PluginPaths& paths, const Settings& settings);

// Keeps room in the staging folder for the record of a change that must be made on a full disk
// (a delete, which frees room); made anew after every change.
void keep_room(const PluginPaths& paths);

// Tests only: called with the name of each step before it is taken ("record", "commit",
// "files-aside", "files", "undo", "undone", "data", "source", "placed", "registry", "states",
// "settled", "done"), so that a test can stop a change between any two of them.
void set_step_hook(std::function<void(std::string_view)> hook);

}  // namespace plugin::core::store_change
