#include "model/device_records.h"

namespace api::dto {

namespace {

nlohmann::json optional_scope(const std::optional<manager::Scope>& scope) {
  return scope ? to_json(*scope) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json or_null(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json array_of(const std::vector<T>& items) {
  auto out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

nlohmann::json to_json(const manager::Scope& scope) {
  nlohmann::json out = {{"port", scope.port}};
  if (scope.output_id) {
    out["output_id"] = *scope.output_id;
    if (scope.segment_id) out["segment_id"] = *scope.segment_id;
  }
  return out;
}

nlohmann::json to_json(const LocalizedText& text) {
  nlohmann::json out = {{"raw", text.raw}};
  if (!text.by_locale.empty()) out["byLocale"] = text.by_locale;
  return out;
}

nlohmann::json to_json(const ScopedValue& value) {
  return nlohmann::json{{"value", value.value},
                        {"effective_value", value.effective_value},
                        {"effective_from", optional_scope(value.effective_from)},
                        {"is_following", value.is_following}};
}

nlohmann::json to_json(const ModeState& mode) {
  return nlohmann::json{{"selected_effect_id", or_null(mode.selected_effect_id)},
                        {"selected_is_paused", mode.selected_is_paused},
                        {"effective_effect_id", or_null(mode.effective_effect_id)},
                        {"effective_is_paused", mode.effective_is_paused},
                        {"effective_params", or_null(mode.effective_params)},
                        {"effective_from", optional_scope(mode.effective_from)}};
}

nlohmann::json to_json(const PowerState& power) {
  return nlohmann::json{{"selected_is_off", power.selected_is_off},
                        {"effective_is_off", power.effective_is_off},
                        {"effective_from", optional_scope(power.effective_from)}};
}

nlohmann::json to_json(const AvailableControllerDto& controller) {
  return nlohmann::json{{"id", controller.id},
                        {"name", to_json(controller.name)},
                        {"is_native", controller.is_native},
                        {"is_active", controller.is_active}};
}

nlohmann::json to_json(const SegmentDto& segment) {
  nlohmann::json out = {{"id", segment.id},
                        {"name", segment.name},
                        {"segment_type", manager::to_json(segment.segment_type)},
                        {"leds_count", segment.leds_count}};
  if (segment.matrix) out["matrix"] = manager::to_json(*segment.matrix);
  if (segment.image_url) out["image_url"] = *segment.image_url;
  if (segment.transform.any()) out["transform"] = manager::to_json(segment.transform);
  out["brightness"] = to_json(segment.brightness);
  out["mode"] = to_json(segment.mode);
  out["power"] = to_json(segment.power);
  return out;
}

nlohmann::json to_json(const OutputDto& output) {
  nlohmann::json out = {{"id", output.id}, {"name", output.name}};
  if (output.nickname) out["nickname"] = *output.nickname;
  out["output_type"] = manager::to_json(output.output_type);
  out["leds_count"] = output.leds_count;
  if (output.matrix) out["matrix"] = manager::to_json(*output.matrix);
  if (output.transform.any()) out["transform"] = manager::to_json(output.transform);
  out["capabilities"] = manager::to_json(output.capabilities);
  if (output.default_effect) out["default_effect"] = *output.default_effect;
  out["segments"] = array_of(output.segments);
  out["brightness"] = to_json(output.brightness);
  out["mode"] = to_json(output.mode);
  out["power"] = to_json(output.power);
  return out;
}

nlohmann::json to_json(const DeviceDto& device) {
  nlohmann::json out = {
      {"port", device.port}, {"manufacturer", device.manufacturer}, {"model", device.model}, {"name", device.name}};
  if (device.nickname) out["nickname"] = *device.nickname;
  out["description"] = device.description;
  out["id"] = device.id;
  out["serial_id"] = device.serial_id;
  out["device_type"] = manager::to_json(device.device_type);
  if (device.image_url) out["image_url"] = *device.image_url;
  out["active_controller_id"] = device.active_controller_id;
  out["controller_selection_mode"] = device.controller_selection_mode;
  out["available_controllers"] = array_of(device.available_controllers);
  out["brightness"] = to_json(device.brightness);
  out["outputs"] = array_of(device.outputs);
  out["mode"] = to_json(device.mode);
  out["power"] = to_json(device.power);
  if (device.state) out["state"] = *device.state;
  return out;
}

nlohmann::json DeviceDto::serialize() const { return to_json(*this); }

nlohmann::json to_json(const ScreenState& state) {
  return nlohmann::json{{"selected_index", or_null(state.selected_index)},
                        {"effective_index", state.effective_index},
                        {"effective_from", optional_scope(state.effective_from)},
                        {"selected_region", manager::to_json(state.selected_region)},
                        {"effective_region", manager::to_json(state.effective_region)}};
}

nlohmann::json to_json(const AudioDeviceState& state) {
  return nlohmann::json{{"selected_index", or_null(state.selected_index)},
                        {"effective_index", state.effective_index},
                        {"effective_from", optional_scope(state.effective_from)}};
}

nlohmann::json to_json(const LedLockDto& lock) {
  return nlohmann::json{{"led_index", lock.led_index}, {"owner", lock.owner}, {"color", manager::to_json(lock.color)}};
}

nlohmann::json to_json(const OutputLockState& state) {
  return nlohmann::json{{"port", state.port},
                        {"output_id", state.output_id},
                        {"locked_led_count", state.locked_led_count},
                        {"locked_leds", array_of(state.locked_leds)}};
}

common::Result<nlohmann::json> serialize_device_list(const std::vector<DeviceDto>& devices) {
  return array_of(devices);
}

}  // namespace api::dto
