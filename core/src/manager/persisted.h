#pragma once
// The persisted configuration of one device: the records of a device file, their JSON text and
// value forms, and the tidying of the device section (aliases, device-path history).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"
#include "model/identity.h"
#include "model/layout.h"
#include "model/params.h"
#include "model/screen_region.h"

namespace manager {

struct PersistedOutputLayout {
  std::optional<std::string> nickname;
  LayoutTransform transform;
  std::vector<SegmentDefinition> segments;

  bool operator==(const PersistedOutputLayout&) const = default;
};

struct PersistedIdentityAlias {
  std::string device_id;
  std::string manufacturer;
  std::string model;
  std::string serial_id;

  // deviceId = the identity's key; the three texts copied unchanged.
  static PersistedIdentityAlias from_identity(const DeviceIdentity& identity);
  bool operator==(const PersistedIdentityAlias&) const = default;
};

struct PersistedDeviceSection {
  std::optional<std::string> nickname;
  std::map<std::string, PersistedOutputLayout> layout;  // output id -> layout
  std::vector<PersistedIdentityAlias> identity_aliases;
  std::vector<std::string> device_path_history;
  std::optional<std::string> preferred_controller_id;
  std::optional<std::string> last_seen_device_path;
  std::optional<std::string> last_seen_controller_id;

  // Appends the alias of each identity unless an equal alias is already there.
  void merge_identity_aliases(const std::vector<DeviceIdentity>& identities);
  // Trims the path; a blank path changes nothing. Otherwise appends it to the history unless an
  // equivalent path is there, and makes it the last seen path.
  void record_device_path(std::string_view path);

  bool operator==(const PersistedDeviceSection&) const = default;
};

struct PersistedSegmentEffectsConfig {
  std::string id;
  std::optional<uint8_t> brightness;
  std::optional<uint64_t> screen_index;
  ScreenRegion screen_region;
  std::optional<uint64_t> audio_device_index;
  bool power_off = false;
  std::optional<std::string> selected;
  EffectParams params;

  bool operator==(const PersistedSegmentEffectsConfig&) const = default;
};

struct PersistedOutputEffectsConfig {
  std::string id;
  std::optional<uint8_t> brightness;
  std::optional<uint64_t> screen_index;
  ScreenRegion screen_region;
  std::optional<uint64_t> audio_device_index;
  bool power_off = false;
  std::optional<std::string> selected;
  EffectParams params;
  std::vector<PersistedSegmentEffectsConfig> segments;

  bool operator==(const PersistedOutputEffectsConfig&) const = default;
};

struct PersistedEffectsSection {
  std::optional<std::string> selected;
  EffectParams params;
  uint8_t brightness = 100;
  std::optional<uint64_t> screen_index;
  ScreenRegion screen_region;
  std::optional<uint64_t> audio_device_index;
  bool power_off = false;
  std::vector<PersistedOutputEffectsConfig> outputs;

  bool operator==(const PersistedEffectsSection&) const = default;
};

struct PersistedDeviceConfig {
  PersistedDeviceSection device;
  PersistedEffectsSection effects;

  // The whole text of a device file: one object, nothing but white space after it, no
  // byte-order mark. The error text ends with the line and column of the fault.
  static common::Result<PersistedDeviceConfig> from_json_text(std::string_view text);
  // The file's content: two-space indent, declared key order, no final line feed.
  std::string write_pretty() const;
  // The same keys and omissions as a JSON value (keys sorted).
  nlohmann::json to_value() const;

  bool operator==(const PersistedDeviceConfig&) const = default;
};

common::Status decode(const common::json::Value& v, PersistedOutputLayout& out);
common::Status decode(const common::json::Value& v, PersistedIdentityAlias& out);
common::Status decode(const common::json::Value& v, PersistedDeviceSection& out);
common::Status decode(const common::json::Value& v, PersistedSegmentEffectsConfig& out);
common::Status decode(const common::json::Value& v, PersistedOutputEffectsConfig& out);
common::Status decode(const common::json::Value& v, PersistedEffectsSection& out);
common::Status decode(const common::json::Value& v, PersistedDeviceConfig& out);

nlohmann::ordered_json to_ordered_json(const PersistedOutputLayout& layout);
nlohmann::ordered_json to_ordered_json(const PersistedIdentityAlias& alias);
nlohmann::ordered_json to_ordered_json(const PersistedDeviceSection& section);
nlohmann::ordered_json to_ordered_json(const PersistedSegmentEffectsConfig& segment);
nlohmann::ordered_json to_ordered_json(const PersistedOutputEffectsConfig& output);
nlohmann::ordered_json to_ordered_json(const PersistedEffectsSection& effects);
nlohmann::ordered_json to_ordered_json(const PersistedDeviceConfig& config);

}  // namespace manager

namespace manager::persisted {

// Tidies the device section in place: an alias for `device_id` when there is none, blank ids
// dropped, aliases sorted by id (stable) without repeats, the path history trimmed, without
// blanks or equivalent repeats and sorted by path key, the last seen path trimmed or absent.
void normalize_persisted_config(PersistedDeviceConfig& config, std::string_view device_id);

}  // namespace manager::persisted
