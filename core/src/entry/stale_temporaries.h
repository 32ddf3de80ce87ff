#pragma once
// A Core that ends in the middle of a settings write (killed, or the machine lost power) leaves the
// file's temporary sibling behind, empty or cut short. Nothing ever reads one, and the next write
// of the file would replace it; until then it only misleads whoever looks into the folder.

#include <filesystem>

namespace entry {

// Removes the temporary siblings ("<name>.json.tmp") of the files Core writes through a temporary
// file and a rename: core.json, plugins.json, telemetry.json and telemetry_crash.json in
// `config_dir`, the plugin store's registry.json, and the device files. Only regular files go,
// each with a log line; everything else is left alone. Call it before anything writes settings,
// and only in the Core that holds the control port, so no other Core's write is cut short.
void remove_stale_temporaries(const std::filesystem::path& config_dir);

}  // namespace entry
