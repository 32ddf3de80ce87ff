#include "model/settings.h"

namespace api::dto {

using common::Status;
using common::json::RecordReader;
using common::json::Value;

std::string_view to_string(ShortcutAction action) { return kShortcutActionNames[static_cast<size_t>(action)]; }

std::optional<ShortcutAction> shortcut_action_from_name(std::string_view name) {
  for (size_t i = 0; i < kShortcutActionNames.size(); ++i) {
    if (kShortcutActionNames[i] == name) return kShortcutActions[i];
  }
  return std::nullopt;
}

std::vector<ShortcutBindingDto> default_shortcut_bindings() {
  std::vector<ShortcutBindingDto> bindings;
  for (auto action : kShortcutActions) bindings.push_back(ShortcutBindingDto{action, std::nullopt});
  return bindings;
}

Status decode(const Value& v, ShortcutAction& out) {
  return common::json::decode_enum(v, out, kShortcutActionNames, "ShortcutAction");
}

Status decode(const Value& v, ShortcutBindingDto& out) {
  return RecordReader("ShortcutBindingDto")
      .required("action", out.action)
      .defaulted("accelerator", out.accelerator)
      .read(v);
}

Status decode(const Value& v, ShortcutConfigDto& out) {
  return RecordReader("ShortcutConfigDto").defaulted("bindings", out.bindings).read(v);
}

Status decode(const Value& v, ScreenCaptureConfigDto& out) {
  return RecordReader("ScreenCaptureConfigDto")
      .required("maxPixels", out.max_pixels)
      .required("fps", out.fps)
      .required("method", out.method)
      .read(v);
}

Status decode(const Value& v, CoreConfigDto& out) {
  return RecordReader("CoreConfigDto")
      .required("schemaVersion", out.schema_version)
      .required("screenCapture", out.screen_capture)
      .defaulted("linkedControl", out.linked_control)
      .defaulted("shortcuts", out.shortcuts)
      .read(v);
}

nlohmann::ordered_json to_ordered_json(const ShortcutBindingDto& binding) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["action"] = to_string(binding.action);
  if (binding.accelerator) out["accelerator"] = *binding.accelerator;
  return out;
}

nlohmann::ordered_json to_ordered_json(const ShortcutConfigDto& config) {
  nlohmann::ordered_json bindings = nlohmann::ordered_json::array();
  for (const auto& b : config.bindings) bindings.push_back(to_ordered_json(b));
  return nlohmann::ordered_json{{"bindings", std::move(bindings)}};
}

nlohmann::ordered_json to_ordered_json(const ScreenCaptureConfigDto& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["maxPixels"] = config.max_pixels;
  out["fps"] = config.fps;
  out["method"] = config.method;
  return out;
}

nlohmann::ordered_json to_ordered_json(const CoreConfigDto& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = config.schema_version;
  out["screenCapture"] = to_ordered_json(config.screen_capture);
  out["linkedControl"] = config.linked_control;
  out["shortcuts"] = to_ordered_json(config.shortcuts);
  return out;
}

nlohmann::json to_json(const ShortcutConfigDto& config) { return nlohmann::json(to_ordered_json(config)); }

}  // namespace api::dto
