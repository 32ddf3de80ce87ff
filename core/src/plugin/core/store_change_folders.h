#pragma once
// What a change of the plugin store does in the store's folders: the names it gives what it
// stages and moves aside, its moves, and their undoing and clean-up. Each step looks at what is
// there, so running it again after a kill finishes it; nothing is followed through a link below a
// plugin's data folder, and what went aside stays in the folder of what it replaced.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.h"
#include "plugin/core/paths.h"
#include "plugin/core/store_change_record.h"

namespace plugin::core::store_change::folders {

// Tests only: called with the name of each step before it is taken.
void step(std::string_view name);
void set_hook(std::function<void(std::string_view)> hook);

// Entry kinds: links and special files are never opened or followed unless asked.
enum class Kind { Directory, File, Other, Missing };
Kind kind_at(const std::filesystem::path& path, bool follow);
bool exists_no_follow(const std::filesystem::path& path);
// The entries of a folder (a link to a folder followed for the folder itself only).
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir);
// errno as an error code.
std::error_code last_error();
// "<what>: <error> (path: <path>)".
common::Error failure(std::string_view what, const std::error_code& ec, const std::filesystem::path& path);
common::Status rename_entry(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view what);

// Paths in the record are relative to the configuration folder, so that the record names the
// same places whatever the folder is called.
std::filesystem::path config_root(const PluginPaths& paths);
std::filesystem::path staging_root(const PluginPaths& paths);
std::string relative_text(const PluginPaths& paths, const std::filesystem::path& path);
std::filesystem::path absolute_of(const PluginPaths& paths, const std::string& text);
// The staged copy of a plugin, beside its installed copy.
std::filesystem::path staged_copy(const PluginPaths& paths, const std::string& digits, const std::string& hashed);
// Where a version before this one staged its copies: beside the records.
std::filesystem::path legacy_change_dir(const PluginPaths& paths, const std::string& digits);

struct Sweep {
  bool put_back = false;  // the change may be half placed: a copy that went aside goes back where nothing stands
  bool walk = false;      // the data folders are searched for its temporaries too
};
// What changes whose records are gone or unreadable (`orphan` says which, by their digits) left
// in the plugins and data folders, with no record to say what it is: it goes, but for what `how`
// puts back.
void sweep_changes(const PluginPaths& paths, const std::function<bool(const std::string&)>& orphan, Sweep how);

// The change numbers that names of changes' temporaries and set-aside copies carry in the store's
// folders, at any depth below the data and import folders: what earlier changes left behind.
std::set<uint64_t> numbers_left(const PluginPaths& paths);

// Tells that a data file of the package stays out of the plugin's data folder: `error` empty when
// something of another kind stands in its place or on its way.
void left_out(const record::PluginStep& plugin, const std::filesystem::path& dest, const std::string& error);

// Removes the plugin's staged data files the record lists.
void remove_data_temporaries(const PluginPaths& paths, const record::PluginStep& plugin);
// Undoes a change that was never committed: nothing in the store changed but its temporary names.
// Those the record lists go; with `search`, so do those a killed run made after it last wrote the
// record, looked for in the data folders of the plugins it installs.
// True once none of its staged copies and data files is left.
bool roll_back(const PluginPaths& paths, const record::Record& record, bool search);
// The installed copy of an installed plugin is the version its registry entry names.
bool installed_at(const PluginPaths& paths, const record::PluginStep& plugin);

// The renames of plugin folders one run of placing made, in order: (from, to).
using Moves = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;
// Moves the plugin folders as the record says, the one part of placing that may fail the change:
// each installed copy aside and its staged copy in, each removed copy aside. Every move is one
// rename, added to `moves` so that it can be undone. Of a removed folder that no rename can take (a
// mount point) only the manifest goes aside, inside it; remove_leftovers empties it.
common::Status place_plugins(const PluginPaths& paths, const record::Record& record, Moves& moves);
// Undoes `moves` and puts back, where nothing stands, what an earlier run of the change moved
// aside; true when every plugin of the change stands as it did before its commit, so that the
// change can be rolled back.
bool undo_plugins(const PluginPaths& paths, const record::Record& record, const Moves& moves);
// The rest of placing, which fails nothing: the data files (one whose place the plugin took, or
// that cannot be put there, is left out with a warning), the removed data folders and the
// imported sources.
void place_rest(const PluginPaths& paths, const record::Record& record);
// Removes what the change put aside; true once nothing is left.
bool remove_leftovers(const PluginPaths& paths, const record::Record& record);
// Whether what is at `from` (a package's data file or folder) is all there at `copy`, by kind and
// size; links and special files, which are never copied, do not count.
bool copied_whole(const std::filesystem::path& from, const std::filesystem::path& copy);

}  // namespace plugin::core::store_change::folders
