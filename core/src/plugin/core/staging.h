#pragma once
// Changes to installed plugins made whole or not at all. New copies (files and the merged data
// folder) are made in a staging folder beside the store first, where no scan ever looks, and take
// the installed copies' places by rename only once every copy is complete; a plugin folder that
// goes leaves the store by one rename before it is removed. A failure, a full disk or a killed
// process thus leaves each plugin at its old version or its new one, never a mix.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "plugin/core/paths.h"

namespace plugin::core::staging {

// Plugins staged to replace their installed copies together.
class StagedPlugins {
 public:
  explicit StagedPlugins(PluginPaths paths);
  StagedPlugins(const StagedPlugins&) = delete;
  StagedPlugins& operator=(const StagedPlugins&) = delete;
  // Removes whatever is still staged: copies never swapped in, and the copies they replaced.
  ~StagedPlugins();

  // Copies the plugin folder's files (through its ignore file, no "data" folders) and, when it has
  // one, its data folder merged over the installed data folder. Nothing installed changes. A folder
  // whose plugin would not load is refused before anything is copied. Errors: the reason it would
  // not load, "Failed to copy plugin files: E" or "Failed to copy plugin data: E".
  common::Status add(const std::filesystem::path& plugin_dir, std::string_view id);
  // Puts every staged copy in its installed place. When one cannot be put there, those already
  // swapped go back and the error is "Failed to <remove_context>: E (path: P)".
  common::Status swap_in(std::string_view remove_context);
  bool empty() const { return swaps_.empty(); }

 private:
  struct Swap {
    std::filesystem::path staged;  // the new copy; after the swap, the replaced one (if any)
    std::filesystem::path dest;
    bool exchanged = false;  // dest held a copy, which now sits at `staged`
    bool done = false;
  };
  common::Status stage_data(const std::filesystem::path& source, std::string_view hashed);

  PluginPaths paths_;
  std::vector<Swap> swaps_;
};

// Takes a plugin's install or data folder out of the store by one rename, then removes it; where
// the rename cannot be made, it is removed in place. Nothing there is success. The error is
// "Failed to <context>: E (path: P)".
common::Status remove_plugin_folder(const PluginPaths& paths, const std::filesystem::path& dir,
                                    std::string_view context);

// Removes what a killed or failed change left in the staging folder (start-up).
void remove_leftovers(const PluginPaths& paths);

}  // namespace plugin::core::staging
