#pragma once
// The device records sent to clients (JSON-RPC results, events, the plugin API) and their one
// JSON form: snake_case keys, sorted; each absent member either omitted or null, as fixed per
// member below. Nothing reads these records back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "model/layout.h"
#include "model/scope.h"
#include "model/screen_region.h"

namespace api::dto {

// A display name with its translations; `byLocale` is left out when empty.
struct LocalizedText {
  std::string raw;
  std::map<std::string, std::string> by_locale;
};

// Brightness of a scope: its own value and the value in effect after inheritance.
struct ScopedValue {
  uint8_t value = 100;
  uint8_t effective_value = 100;
  std::optional<manager::Scope> effective_from;  // null when none
  bool is_following = false;
};

struct ModeState {
  std::optional<std::string> selected_effect_id;  // null when none
  bool selected_is_paused = false;
  std::optional<std::string> effective_effect_id;  // null when none
  bool effective_is_paused = false;
  std::optional<nlohmann::json> effective_params;  // object; null when none
  std::optional<manager::Scope> effective_from;    // null when none
};

struct PowerState {
  bool selected_is_off = false;
  bool effective_is_off = false;
  std::optional<manager::Scope> effective_from;  // null when none
};

struct AvailableControllerDto {
  std::string id;
  LocalizedText name;
  bool is_native = true;
  bool is_active = false;
};

struct SegmentDto {
  std::string id;
  std::string name;
  manager::SegmentType segment_type = manager::SegmentType::Single;
  uint64_t leds_count = 0;
  std::optional<manager::MatrixMap> matrix;  // omitted when absent
  std::optional<std::string> image_url;      // omitted when absent
  manager::LayoutTransform transform;        // omitted without flips
  ScopedValue brightness;
  ModeState mode;
  PowerState power;
};

struct OutputDto {
  std::string id;
  std::string name;
  std::optional<std::string> nickname;  // omitted when absent
  manager::SegmentType output_type = manager::SegmentType::Single;
  uint64_t leds_count = 0;
  std::optional<manager::MatrixMap> matrix;  // omitted when absent
  manager::LayoutTransform transform;        // omitted without flips
  manager::OutputCapabilities capabilities;
  std::optional<std::string> default_effect;  // omitted when absent
  std::vector<SegmentDto> segments;
  ScopedValue brightness;
  ModeState mode;
  PowerState power;
};

struct DeviceDto {
  std::string port;
  std::string manufacturer;
  std::string model;
  std::string name;
  std::optional<std::string> nickname;  // omitted when absent
  std::string description;
  std::string id;
  std::string serial_id;
  manager::DeviceType device_type = manager::DeviceType::Unknown;
  std::optional<std::string> image_url;  // omitted when absent
  std::string active_controller_id;
  std::string controller_selection_mode = "auto";  // "auto" or "manual"
  std::vector<AvailableControllerDto> available_controllers;
  ScopedValue brightness;
  std::vector<OutputDto> outputs;
  ModeState mode;
  PowerState power;
  // "stuck": the controller's plugin is stuck in a call that holds the port until Core restarts;
  // omitted while the device works.
  std::optional<std::string> state;

  nlohmann::json serialize() const;
};

struct ScreenState {
  std::optional<uint64_t> selected_index;  // null when none
  uint64_t effective_index = 0;
  std::optional<manager::Scope> effective_from;  // null when none
  manager::ScreenRegion selected_region;
  manager::ScreenRegion effective_region;
};

struct AudioDeviceState {
  std::optional<uint64_t> selected_index;  // null when none
  uint64_t effective_index = 0;
  std::optional<manager::Scope> effective_from;  // null when none
};

struct LedLockDto {
  uint64_t led_index = 0;
  std::string owner;
  manager::Color color;
};

struct OutputLockState {
  std::string port;
  std::string output_id;
  uint64_t locked_led_count = 0;
  std::vector<LedLockDto> locked_leds;
};

nlohmann::json to_json(const manager::Scope& scope);
nlohmann::json to_json(const LocalizedText& text);
nlohmann::json to_json(const ScopedValue& value);
nlohmann::json to_json(const ModeState& mode);
nlohmann::json to_json(const PowerState& power);
nlohmann::json to_json(const AvailableControllerDto& controller);
nlohmann::json to_json(const SegmentDto& segment);
nlohmann::json to_json(const OutputDto& output);
nlohmann::json to_json(const DeviceDto& device);
nlohmann::json to_json(const ScreenState& state);
nlohmann::json to_json(const AudioDeviceState& state);
nlohmann::json to_json(const LedLockDto& lock);
nlohmann::json to_json(const OutputLockState& state);

// One device object per record, in order. Kept fallible for callers that send null on failure;
// these records hold nothing JSON cannot hold.
common::Result<nlohmann::json> serialize_device_list(const std::vector<DeviceDto>& devices);

}  // namespace api::dto
