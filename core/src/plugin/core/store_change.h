#pragma once
// A change of the plugin store (install, update, import, delete, reset) as one transaction.
//
// A change is staged first where nothing looks: the new files of each plugin in a folder of its
// own under ".plugin-staging" beside the store, and each file the plugin's package brings for its
// data folder under a temporary name (".plugin-update-<change>-<n>") in the very folder it goes
// to, so that it takes its place by one rename on whatever file system that folder lives, through
// a link if the data folder is one. Nothing installed is written or copied: what the plugin
// writes into its data folder up to its stop stays, and a package file replaces the one of its
// name by rename, never by writing through it.
//
// The record of the change ("<change>.prepared.json" in the staging folder) is written before the
// first temporary name appears. The change is committed by renaming the record to
// "<change>.committed.json" (a rename, so it needs no room), and only then do the store's folders
// move: each plugin's installed copy aside, the staged one in, the data files over theirs, the
// folders that go out of the store, the imported sources. The record is then renamed to
// "<change>.placed.json", registry.json and plugins.json take the change's entries, and the record
// goes once both are written.
//
// Every step is repeatable, so a kill at any moment is repaired by the next start (or the next
// change): a prepared change is undone (its staged copies and temporary names removed), a
// committed one carried out to its end, a placed one written again until registry.json and
// plugins.json hold it. Records are carried out in the order of the changes, and one goes only
// once every earlier one has, so an older record never overrides a newer change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "plugin/core/paths.h"
#include "plugin/core/registry_index.h"

namespace plugin::core::store_change {

// The state a change records for a plugin in plugins.json.
struct RecordedState {
  std::string id;
  std::string type;  // "controller", "effect" or "extension"
  bool enabled = true;

  bool operator==(const RecordedState&) const = default;
};

// Puts the states in force and writes them into plugins.json; true once they are written (a
// write that fails is the caller's to retry).
using StateWriter = std::function<bool(const std::vector<RecordedState>&)>;

class StoreChange {
 public:
  // Carries out or undoes what earlier changes left (see recover), then begins a new change.
  // Callers hold the plugin-change lock. The error names an earlier change whose files could not
  // be put in place: no new change begins before it is.
  static common::Result<StoreChange> begin(PluginPaths paths, StateWriter states);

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
  // Nothing to change: such a change writes nothing at all.
  bool empty() const;

  // Writes the record of the change. Until commit nothing the store shows has changed; an error
  // ("Failed to record the plugin change: E") undoes the change.
  common::Status prepare();
  // Commits the change and carries it out. An error before the commit undoes it; one after it
  // leaves it committed, carried out by the next change or start. registry.json and plugins.json
  // that cannot be written yet are the caller's to write later (the registry index keeps its copy,
  // the state writer its saves); the record stays until they are.
  common::Status commit();

 private:
  struct Impl;
  explicit StoreChange(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// At start: carries out or undoes, in order, the changes a stopped or killed run left, and removes
// what else the staging folder holds.
void recover(const PluginPaths& paths, const StateWriter& states);

// Keeps room in the staging folder for the record of a change that must be made on a full disk
// (a delete, which frees room); made anew after every change.
void keep_room(const PluginPaths& paths);

// Tests only: called with the name of each step before it is taken ("record", "commit",
// "files-aside", "files", "data", "source", "placed", "registry", "states", "settled"), so that a
// test can stop a change between any two of them.
void set_step_hook(std::function<void(std::string_view)> hook);

}  // namespace plugin::core::store_change
