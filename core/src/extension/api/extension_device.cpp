#include "extension/api/extension_device.h"

#include <algorithm>

#include <fmt/format.h>

#include "extension/api/api.h"
#include "manager/plugin_summary.h"

namespace plugin::extension::api {

ExtensionDevice::ExtensionDevice(ExtensionDeviceInfo info, runtime::FrameSender frames)
    : info_(std::move(info)), frames_(std::move(frames)) {
  for (auto& output : info_.outputs) output.leds_count = std::min(output.leds_count, kMaxExtensionOutputLeds);
}

std::vector<resource::controller::ControllerOutput> ExtensionDevice::outputs() const {
  std::vector<resource::controller::ControllerOutput> out;
  out.reserve(info_.outputs.size());
  for (const auto& o : info_.outputs) {
    resource::controller::ControllerOutput output{
        .id = o.id,
        .name = o.name,
        .output_type = o.output_type,
        .leds_count = 0,
        .matrix = o.matrix,
        .capabilities = {o.editable, o.min_total_leds, o.max_total_leds, o.allowed_total_leds},
        .default_effect = o.default_effect,
        .transform = {},
    };
    // With nothing registered: the midpoint of the limits, or the minimum when no maximum bounds
    // it (an unbounded midpoint is no LED count), never more than an extension output may hold.
    uint64_t count = o.leds_count;
    if (count == 0) {
      count = o.max_total_leds == kUnboundedLeds
                  ? o.min_total_leds
                  : manager::plugin_summary::extension_output_leds_count(0, o.min_total_leds, o.max_total_leds);
    }
    output.leds_count = std::min(count, kMaxExtensionOutputLeds);
    out.push_back(std::move(output));
  }
  return out;
}

common::Status ExtensionDevice::update(const resource::controller::Frame& frame) {
  // Nothing is copied unless the extension's thread is waiting for the frame.
  (void)frames_.offer_with([&] { return runtime::ExtensionDeviceFrame{info_.controller_port, frame}; });
  return {};
}

common::Status ExtensionDevice::set_output_led_count(std::string_view output_id, uint64_t leds_count) {
  return update_output(output_id, leds_count, std::nullopt);
}

common::Status ExtensionDevice::update_output(std::string_view output_id, uint64_t leds_count,
                                              const std::optional<manager::MatrixMap>& matrix) {
  auto it = std::find_if(info_.outputs.begin(), info_.outputs.end(), [&](const auto& o) { return o.id == output_id; });
  if (it == info_.outputs.end()) return common::fail(fmt::format("Output '{}' not found", output_id));
  it->leds_count = std::min(leds_count, kMaxExtensionOutputLeds);
  if (matrix) it->matrix = matrix;
  return {};
}

common::Status ExtensionDevice::turn_off() {
  std::vector<std::pair<std::string, uint64_t>> stored;
  stored.reserve(info_.outputs.size());
  for (const auto& o : info_.outputs) stored.emplace_back(o.id, o.leds_count);
  return update(manager::plugin_summary::extension_turn_off_frame(stored));
}

}  // namespace plugin::extension::api
