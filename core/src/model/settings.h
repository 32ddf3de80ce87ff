#pragma once
// Core's settings record (core.json) and the shortcut records shared with the API.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"

namespace api::dto {

// The five global actions, in their fixed order.
enum class ShortcutAction : uint8_t {
  TurnAllLightsOn,
  TurnAllLightsOff,
  ToggleAllLights,
  IncreaseAllBrightness,
  DecreaseAllBrightness,
};

inline constexpr std::array<std::string_view, 5> kShortcutActionNames = {"turn_all_lights_on", "turn_all_lights_off",
                                                                         "toggle_all_lights", "increase_all_brightness",
                                                                         "decrease_all_brightness"};

inline constexpr std::array<ShortcutAction, 5> kShortcutActions = {
    ShortcutAction::TurnAllLightsOn, ShortcutAction::TurnAllLightsOff, ShortcutAction::ToggleAllLights,
    ShortcutAction::IncreaseAllBrightness, ShortcutAction::DecreaseAllBrightness};

std::string_view to_string(ShortcutAction action);
std::optional<ShortcutAction> shortcut_action_from_name(std::string_view name);

struct ShortcutBindingDto {
  ShortcutAction action = ShortcutAction::TurnAllLightsOn;
  std::optional<std::string> accelerator;

  bool operator==(const ShortcutBindingDto&) const = default;
};

struct ShortcutConfigDto {
  std::vector<ShortcutBindingDto> bindings;

  bool operator==(const ShortcutConfigDto&) const = default;
};

struct ScreenCaptureConfigDto {
  uint32_t max_pixels = 2304;
  uint8_t fps = 30;
  std::string method = "dxgi";

  bool operator==(const ScreenCaptureConfigDto&) const = default;
};

// One binding per action in enum order, none with an accelerator.
std::vector<ShortcutBindingDto> default_shortcut_bindings();

struct CoreConfigDto {
  uint32_t schema_version = 2;
  ScreenCaptureConfigDto screen_capture;
  bool linked_control = false;
  ShortcutConfigDto shortcuts{default_shortcut_bindings()};

  static CoreConfigDto defaults() { return CoreConfigDto{}; }
  bool operator==(const CoreConfigDto&) const = default;
};

common::Status decode(const common::json::Value& v, ShortcutAction& out);
common::Status decode(const common::json::Value& v, ShortcutBindingDto& out);
common::Status decode(const common::json::Value& v, ShortcutConfigDto& out);
common::Status decode(const common::json::Value& v, ScreenCaptureConfigDto& out);
common::Status decode(const common::json::Value& v, CoreConfigDto& out);

// Field order as declared: the form of core.json.
nlohmann::ordered_json to_ordered_json(const ShortcutBindingDto& binding);
nlohmann::ordered_json to_ordered_json(const ShortcutConfigDto& config);
nlohmann::ordered_json to_ordered_json(const ScreenCaptureConfigDto& config);
nlohmann::ordered_json to_ordered_json(const CoreConfigDto& config);

// The value clients receive (keys sorted when written).
nlohmann::json to_json(const ShortcutConfigDto& config);

}  // namespace api::dto
