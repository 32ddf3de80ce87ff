#pragma once
// The controller of a device an extension registered: instead of writing to hardware it hands
// every frame to the extension's thread, and only while that thread waits for one; a busy or
// stopped extension loses the frame, so the frame runner never waits on a script.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extension/runtime/messages.h"
#include "resource/controller/controller.h"

namespace plugin::extension::api {

struct ExtensionOutput {
  std::string id;
  std::string name{};
  uint64_t leds_count = 0;
  manager::SegmentType output_type = manager::SegmentType::Linear;
  bool editable = false;
  uint64_t min_total_leds = 0;
  uint64_t max_total_leds = 0;
  std::optional<std::vector<uint64_t>> allowed_total_leds{};
  std::optional<manager::MatrixMap> matrix{};
  std::optional<std::string> default_effect{};
};

struct ExtensionDeviceInfo {
  std::string controller_port;
  std::string device_path;
  std::string controller_id;
  std::string manufacturer;
  std::string model;
  std::string serial_id;
  std::string description;
  std::string extension_id;
  std::optional<std::string> image_url;
  manager::DeviceType device_type = manager::DeviceType::Light;
  std::vector<ExtensionOutput> outputs;
};

class ExtensionDevice final : public resource::controller::Controller {
 public:
  ExtensionDevice(ExtensionDeviceInfo info, runtime::FrameSender frames);

  std::string port() const override { return info_.controller_port; }
  std::string device_path() const override { return info_.device_path; }
  std::string manufacturer() const override { return info_.manufacturer; }
  std::string model() const override { return info_.model; }
  std::string description() const override { return info_.description; }
  std::string serial_id() const override { return info_.serial_id; }
  std::string controller_id() const override { return info_.controller_id; }
  std::string controller_name() const override { return info_.controller_id; }
  manager::DeviceType device_type() const override { return info_.device_type; }
  std::optional<std::string> image_url() const override { return info_.image_url; }
  std::optional<std::string> plugin_id() const override { return info_.extension_id; }
  std::vector<resource::controller::ControllerOutput> outputs() const override;

  // Always succeeds; the frame is dropped when the extension is not waiting for one.
  common::Status update(const resource::controller::Frame& frame) override;
  common::Status set_output_led_count(std::string_view output_id, uint64_t leds_count) override;
  common::Status update_output(std::string_view output_id, uint64_t leds_count,
                               const std::optional<manager::MatrixMap>& matrix) override;
  // Black frames of each output's registered count (none for a count of 0).
  common::Status turn_off() override;
  common::Status shutdown() override { return {}; }

 private:
  ExtensionDeviceInfo info_;
  runtime::FrameSender frames_;
};

}  // namespace plugin::extension::api
