#include "support/fake_controller.h"

#include <algorithm>
#include <string>

namespace test_support {

namespace {

template <class T>
T read(const FakeControllerState& state, T FakeControllerState::*field) {
  std::lock_guard lock(state.mutex);
  return state.*field;
}

}  // namespace

std::string FakeController::port() const { return read(*state_, &FakeControllerState::port); }
std::string FakeController::device_path() const { return read(*state_, &FakeControllerState::device_path); }
std::string FakeController::manufacturer() const { return read(*state_, &FakeControllerState::manufacturer); }
std::string FakeController::model() const { return read(*state_, &FakeControllerState::model); }
std::string FakeController::description() const { return read(*state_, &FakeControllerState::description); }
std::string FakeController::serial_id() const { return read(*state_, &FakeControllerState::serial_id); }
std::string FakeController::controller_id() const { return read(*state_, &FakeControllerState::controller_id); }
std::string FakeController::controller_name() const { return read(*state_, &FakeControllerState::controller_name); }
manager::DeviceType FakeController::device_type() const { return read(*state_, &FakeControllerState::device_type); }
std::optional<std::string> FakeController::image_url() const { return read(*state_, &FakeControllerState::image_url); }
std::optional<std::string> FakeController::plugin_id() const { return read(*state_, &FakeControllerState::plugin_id); }
std::vector<resource::controller::ControllerOutput> FakeController::outputs() const {
  return read(*state_, &FakeControllerState::outputs);
}

common::Status FakeController::update(const resource::controller::Frame& frame) {
  std::lock_guard lock(state_->mutex);
  state_->frames.push_back(frame);
  return {};
}

common::Status FakeController::set_output_led_count(std::string_view output_id, uint64_t leds_count) {
  std::lock_guard lock(state_->mutex);
  state_->led_count_calls.emplace_back(std::string(output_id), leds_count);
  if (state_->refuse_led_count) return common::fail(*state_->refuse_led_count);
  auto it = std::find_if(state_->outputs.begin(), state_->outputs.end(),
                         [&](const auto& output) { return output.id == output_id; });
  if (it == state_->outputs.end()) return common::fail("Output '" + std::string(output_id) + "' not found");
  it->leds_count = leds_count;
  return {};
}

common::Status FakeController::update_output(std::string_view output_id, uint64_t leds_count,
                                             const std::optional<manager::MatrixMap>& matrix) {
  auto changed = set_output_led_count(output_id, leds_count);
  if (!changed || !matrix) return changed;
  std::lock_guard lock(state_->mutex);
  for (auto& output : state_->outputs) {
    if (output.id == output_id) output.matrix = matrix;
  }
  return {};
}

common::Status FakeController::shutdown() {
  std::lock_guard lock(state_->mutex);
  ++state_->shutdown_calls;
  return {};
}

resource::controller::ControllerOutput linear_output(std::string id, uint64_t leds, bool editable,
                                                     std::optional<std::string> default_effect) {
  resource::controller::ControllerOutput output;
  output.name = "Output " + id;
  output.id = std::move(id);
  output.output_type = manager::SegmentType::Linear;
  output.leds_count = leds;
  output.capabilities = manager::OutputCapabilities{editable, editable ? 1 : leds, editable ? 300 : leds,
                                                    editable ? std::nullopt : std::optional(std::vector{leds})};
  output.default_effect = std::move(default_effect);
  return output;
}

std::shared_ptr<FakeControllerState> fake_state(std::string port,
                                                std::vector<resource::controller::ControllerOutput> outputs) {
  auto state = std::make_shared<FakeControllerState>();
  state->port = std::move(port);
  state->outputs = std::move(outputs);
  return state;
}

std::unique_ptr<FakeController> make_fake(const std::shared_ptr<FakeControllerState>& state) {
  return std::make_unique<FakeController>(state);
}

}  // namespace test_support
