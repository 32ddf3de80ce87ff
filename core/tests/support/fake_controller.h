#pragma once
// A controller that drives nothing: it describes whatever device a test sets up and records what
// the manager asks of it. The test keeps the shared state and watches it while the manager owns
// the controller.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "resource/controller/controller.h"

namespace test_support {

struct FakeControllerState {
  std::string port = "COM1";
  std::string device_path;  // empty: the port stands in
  std::string manufacturer = "Acme";
  std::string model = "Strip";
  std::string description = "Acme strip";
  std::string serial_id = "S1";
  std::string controller_id = "controller.acme";
  std::string controller_name = "Acme Controller";
  manager::DeviceType device_type = manager::DeviceType::LedStrip;
  std::optional<std::string> image_url;
  std::optional<std::string> plugin_id;
  std::vector<resource::controller::ControllerOutput> outputs;

  // Set: set_output_led_count answers this error.
  std::optional<std::string> refuse_led_count;

  // What the controller was asked.
  std::vector<resource::controller::Frame> frames;
  std::vector<std::pair<std::string, uint64_t>> led_count_calls;
  int shutdown_calls = 0;

  mutable std::mutex mutex;  // the test reads while a runner may write
};

class FakeController final : public resource::controller::Controller {
 public:
  explicit FakeController(std::shared_ptr<FakeControllerState> state) : state_(std::move(state)) {}

  std::string port() const override;
  std::string device_path() const override;
  std::string manufacturer() const override;
  std::string model() const override;
  std::string description() const override;
  std::string serial_id() const override;
  std::string controller_id() const override;
  std::string controller_name() const override;
  manager::DeviceType device_type() const override;
  std::optional<std::string> image_url() const override;
  std::optional<std::string> plugin_id() const override;
  std::vector<resource::controller::ControllerOutput> outputs() const override;
  common::Status update(const resource::controller::Frame& frame) override;
  common::Status set_output_led_count(std::string_view output_id, uint64_t leds_count) override;
  common::Status update_output(std::string_view output_id, uint64_t leds_count,
                               const std::optional<manager::MatrixMap>& matrix) override;
  common::Status shutdown() override;

 private:
  std::shared_ptr<FakeControllerState> state_;
};

// A Linear output of `leds` LEDs whose count may be set between 1 and 300.
resource::controller::ControllerOutput linear_output(std::string id, uint64_t leds, bool editable = true,
                                                     std::optional<std::string> default_effect = std::nullopt);

// A fake for a device at `port` with the given outputs; the rest keeps the defaults above.
std::shared_ptr<FakeControllerState> fake_state(std::string port,
                                                std::vector<resource::controller::ControllerOutput> outputs);
std::unique_ptr<FakeController> make_fake(const std::shared_ptr<FakeControllerState>& state);

}  // namespace test_support
