#pragma once
// registry.json in the store's plugins folder: where each copied plugin came from and when. It is
// provenance only; which plugins load is decided by scanning. Every user loads its own copy,
// changes it and saves it whole; callers that change it serialise through the plugin-change lock.
//
// A save that cannot be written (a full disk) is kept in memory for the rest of the run: every
// later load gets the kept index, so no change is lost or undone, and `write_kept` writes it once
// there is room (the caller's pending saves call it until it lands).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace plugin::core {

enum class RegistrySource { Import, ImportDev, Package, Manual };

// "import", "import-dev", "package", "manual".
std::string_view to_string(RegistrySource source);
std::optional<RegistrySource> registry_source_from_text(std::string_view text);

struct RegistryEntry {
  std::string hashed_dir;
  std::string type;
  std::string version;
  std::string publisher;
  RegistrySource source = RegistrySource::Manual;
  std::optional<std::string> imported_at;

  bool operator==(const RegistryEntry&) const = default;
};

struct RegistryIndex {
  uint32_t schema_version = 1;
  std::map<std::string, RegistryEntry> plugins;  // ascending byte order of the id

  void upsert(std::string_view id, RegistryEntry entry) { plugins.insert_or_assign(std::string(id), std::move(entry)); }
  void remove(std::string_view id) { plugins.erase(std::string(id)); }
  bool operator==(const RegistryIndex&) const = default;
};

namespace registry_index {

inline constexpr std::string_view kLogTarget = "core_lib::plugin::core::registry_index";
// The index's file name in the store's plugins folder.
inline constexpr std::string_view kFileName = "registry.json";

// The index kept after a failed save, else the file's. Never fails: a missing or unreadable file
// gives an empty index silently; an invalid one gives an empty index and the warning
// "[plugins] Invalid registry index JSON, starting fresh".
RegistryIndex load_registry_index(const std::filesystem::path& plugins_dir);
// Writes registry.json.tmp, then renames it over registry.json (never deleting the target first,
// so a failure leaves the previous file in place). A failed write keeps `index` as the folder's
// index until it is written; a successful one ends what was kept.
common::Status save_registry_index(const std::filesystem::path& plugins_dir, const RegistryIndex& index);
// Writes the index kept for the folder: true once written, false when nothing is kept, or why the
// write failed (it stays kept then).
common::Result<bool> write_kept(const std::filesystem::path& plugins_dir);
RegistryIndex load_for_base(const std::filesystem::path& config_dir);
common::Status save_for_base(const std::filesystem::path& config_dir, const RegistryIndex& index);

// The file's text, and its reading; the error is the reader's message.
std::string serialize(const RegistryIndex& index);
common::Result<RegistryIndex> parse(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds; a time before 1970 counts as 1970-01-01T00:00:00Z.
std::string format_imported_at(std::chrono::system_clock::time_point when);
std::string imported_at_now();

}  // namespace registry_index
}  // namespace plugin::core
