#pragma once
// Stand-ins for the frame-runner benchmarks: a controller that accepts every frame, an effect that
// costs next to nothing, and a catalog that makes it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/event.h"
#include "plugin/effect/catalog.h"
#include "resource/controller/controller.h"

namespace runner_bench {

class NullController : public resource::controller::Controller {
 public:
  explicit NullController(std::string port, std::vector<resource::controller::ControllerOutput> outputs,
                          std::function<void()> on_update = {})
      : port_(std::move(port)), outputs_(std::move(outputs)), on_update_(std::move(on_update)) {}

  std::string port() const override { return port_; }
  std::string device_path() const override { return port_; }
  std::string manufacturer() const override { return "Bench"; }
  std::string model() const override { return "Null"; }
  std::string description() const override { return "Null controller"; }
  std::string serial_id() const override { return port_; }
  std::string controller_id() const override { return "controller.null"; }
  std::string controller_name() const override { return "Null"; }
  manager::DeviceType device_type() const override { return manager::DeviceType::LedStrip; }
  std::optional<std::string> image_url() const override { return std::nullopt; }
  std::optional<std::string> plugin_id() const override { return std::nullopt; }
  std::vector<resource::controller::ControllerOutput> outputs() const override { return outputs_; }
  common::Status update(const resource::controller::Frame&) override {
    if (on_update_) on_update_();
    return {};
  }
  common::Status set_output_led_count(std::string_view, uint64_t) override { return {}; }
  common::Status update_output(std::string_view, uint64_t, const std::optional<manager::MatrixMap>&) override {
    return {};
  }
  common::Status shutdown() override { return {}; }

 private:
  std::string port_;
  std::vector<resource::controller::ControllerOutput> outputs_;
  std::function<void()> on_update_;
};

// Writes one fixed colour; the cost of a real effect is not what these benchmarks measure.
class FlatEffect final : public plugin::effect::Effect {
 public:
  std::string_view id() const override { return "flat"; }
  std::string_view name() const override { return "Flat"; }
  void tick(plugin::effect::EffectTime time, std::span<uint8_t> frame) override {
    const auto level = static_cast<uint8_t>(time.nanos >> 22);
    for (size_t i = 0; i < frame.size(); i += 3) {
      frame[i] = level;
      frame[i + 1] = 200;
      frame[i + 2] = 37;
    }
  }
  void set_frame_info(uint64_t, uint64_t) override {}
  void apply_params(nlohmann::json) override {}
  bool is_active() const override { return true; }
};

class FlatCatalog final : public plugin::effect::catalog::EffectCatalog {
 public:
  std::optional<manager::ParamObject> default_params(std::string_view id) const override {
    if (id != "flat") return std::nullopt;
    return manager::ParamObject{};
  }
  std::optional<uint64_t> generation() const override { return 0; }  // its answers never change
  common::Result<manager::ParamObject> validate_params(std::string_view, const nlohmann::json&) const override {
    return manager::ParamObject{};
  }
  common::Result<std::unique_ptr<plugin::effect::Effect>> instantiate_effect(std::string_view id) const override {
    if (id != "flat") return common::fail("Effect '" + std::string(id) + "' not found");
    return std::unique_ptr<plugin::effect::Effect>(std::make_unique<FlatEffect>());
  }
};

// A serpentine w × h matrix output.
inline resource::controller::ControllerOutput matrix_output(std::string id, uint64_t width, uint64_t height) {
  resource::controller::ControllerOutput out;
  out.id = std::move(id);
  out.name = out.id;
  out.output_type = manager::SegmentType::Matrix;
  out.leds_count = width * height;
  manager::MatrixMap matrix{width, height, {}};
  for (uint64_t y = 0; y < height; ++y) {
    for (uint64_t x = 0; x < width; ++x) {
      const uint64_t led = y * width + (y % 2 == 0 ? x : width - 1 - x);
      matrix.map.push_back(static_cast<int64_t>(led));
    }
  }
  out.matrix = matrix;
  out.capabilities = {false, out.leds_count, out.leds_count, std::nullopt};
  return out;
}

}  // namespace runner_bench
