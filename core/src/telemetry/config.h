#pragma once
// The user's telemetry switch and the installation's anonymous identity, kept in telemetry.json
// in Core's configuration directory.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace telemetry::config {

struct TelemetryConfig {
  std::string distinct_id;  // random version-4 UUID, lower-case hyphenated
  bool enabled = true;
};

inline constexpr std::string_view kFileName = "telemetry.json";

// A fresh random version-4 UUID ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx").
std::string new_uuid_v4();

// Both keys required, other keys ignored; anything else (a repeated key, a wrong type, not one
// object) does not parse.
std::optional<TelemetryConfig> parse_telemetry_config(std::string_view text);
// Two-space indent, keys `distinctId` then `enabled`, no final line break.
std::string serialize_telemetry_config(const TelemetryConfig& config);

// Reads the file; never fails. A missing file gives a new identity with the switch on. A file that
// exists but cannot be read or parsed gives a new identity with the switch off, so that a damaged
// file never turns telemetry on behind the user's back. A new record is saved at once. Callers that
// also write hold common::file_lock of the file around the whole sequence.
TelemetryConfig load_telemetry_config(const std::filesystem::path& config_dir);

// Writes the record through telemetry.json.tmp and a rename.
common::Status save_telemetry_config(const std::filesystem::path& config_dir, const TelemetryConfig& config);

std::filesystem::path config_path(const std::filesystem::path& config_dir);

}  // namespace telemetry::config
