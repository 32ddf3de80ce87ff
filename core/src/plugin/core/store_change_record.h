#pragma once
// The record of a change of the plugin store: its file format, the names it and the change's
// temporaries take, and its reading. A record is read back as input, never as orders: a path it
// names must be one a change could have written (relative to the configuration folder, free of
// "." and "..", in the place of the store that kind of path belongs to), or the whole record is
// unreadable. So a record edited or damaged on disk never moves, writes or removes anything
// outside the store's folders and a plugin's own data folder.

#include <cstdint>
#include <filesystem>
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

namespace record {

// Where a change stands: staged, committed (its folders move), placed (its folders moved; the
// settings files take its entries) or done (only left-overs to remove).
enum class Stage { Prepared, Committed, Placed, Done };

// A package file for a data folder, staged under `temp` beside `dest`; both relative to the
// configuration folder.
struct DataRename {
  std::string temp;
  std::string dest;

  bool operator==(const DataRename&) const = default;
};

struct PluginStep {
  std::string id;
  std::string hashed;
  bool install = false;                // the staged copy replaces the installed one
  std::optional<RegistryEntry> entry;  // install: the new entry; removal: none, the entry goes
  bool remove_data = false;
  std::vector<DataRename> data;

  bool operator==(const PluginStep&) const = default;
};

struct Record {
  uint64_t number = 0;
  std::vector<PluginStep> plugins;
  std::vector<std::string> sources;  // imported folders that go, relative to the configuration folder
  std::vector<RecordedState> states;

  bool operator==(const Record&) const = default;
};

// The largest change number: its successor still has 20 digits.
inline constexpr uint64_t kLastNumber = 9'999'999'999'999'999'998ULL;

// The largest record a change writes; a larger file in a record's place is never read.
inline constexpr size_t kMaxSize = 16 << 20;

// The 20 digits of a change number.
std::string number_text(uint64_t number);
std::string_view stage_text(Stage stage);
// "<number>.<stage>.json".
std::string file_name(uint64_t number, Stage stage);

// A name in the staging folder that has the form of a record's.
struct Name {
  std::string digits;
  Stage stage = Stage::Prepared;
  std::optional<uint64_t> number;  // nothing: the digits do not fit a change number
};
std::optional<Name> parse_name(std::string_view name);

// The names a change gives what it stages and what it moves aside, always in the folder of what
// they replace so that one rename on that folder's file system puts them in place:
// ".plugin-update-<number>-<n>" (a staged copy, a staged data file) and
// ".plugin-gone-<number>-<name>" (what went aside). No plugin scan looks at them.
inline constexpr std::string_view kTempPrefix = ".plugin-update-";
inline constexpr std::string_view kGonePrefix = ".plugin-gone-";
std::string temp_prefix(std::string_view digits);
std::string gone_prefix(std::string_view digits);
// Whether a name is one of those (of any change).
bool is_change_name(std::string_view name);
// The change number such a name carries; nothing for other names.
std::optional<std::string> change_digits(std::string_view name);

// Whether a plugin id can be recorded: the reason when it cannot (an empty id, one not UTF-8).
common::Status check_id(std::string_view id);
// Whether a plugin of the type has a recorded state ("controller", "effect", "extension"); other
// types are installed without one.
bool has_state(std::string_view type);

// The rules a record must meet to be read, for its writer as for its reader: a change writes no
// record its own reading would refuse. Every text is UTF-8 (a name that is not is shown with its
// bytes escaped), every path one the change could have made (see above). The error says what is
// wrong.
common::Status check(const Record& record, const PluginPaths& paths);

// The record file's text; `record` meets `check`.
std::string serialize(const Record& record);
// Reads a record of change `number` and checks every path and name it holds against `paths`; the
// error says what is wrong with it.
common::Result<Record> parse(uint64_t number, std::string_view text, const PluginPaths& paths);

}  // namespace record
}  // namespace plugin::core::store_change
