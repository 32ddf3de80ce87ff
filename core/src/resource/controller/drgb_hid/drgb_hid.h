#pragma once
// The built-in driver of the DRGB HID lighting controllers (with the compatible Airgoo and YICO
// models): the model table that decides which HID devices it takes, the controller with the HID
// report formats of the four protocol versions, and the keep-alive thread that keeps an idle
// device showing its colours.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/result.h"
#include "model/port.h"
#include "resource/controller/controller.h"
#include "resource/controller/hid.h"

namespace resource::controller::drgb_hid {

inline constexpr std::string_view kDriverName = "DRGB HID";
inline constexpr std::string_view kDriverDescription = "Support for DRGB HID controllers";
inline constexpr uint64_t kLedsPerChannel = 10;
inline constexpr std::string_view kLedCountRefused = "Controller does not support setting output LED count";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct Model {
  uint16_t product_id;
  std::string_view name;
  uint8_t protocol_version;
  uint32_t channels;
};

// The model of a vendor and product id pair; nothing when the device is not a DRGB device.
std::optional<Model> find_model(uint16_t vendor_id, uint16_t product_id);
// The name of output `index` of a model with `channel_count` channels.
std::string channel_name(uint32_t channel_count, uint32_t index);

// How `write_packets` numbers its reports.
enum class WriteMode : uint8_t {
  Plain,   // one report carrying the first 64 bytes
  G,       // 0x47 + i, the last 0xA3 + i
  LowerD,  // 0x64 + i, the last 0xC8 + i
};

// Writes `reports` 65-byte output reports of `bytes` (63 a report in the numbered modes); stops at
// the first failed write and gives its error.
common::Status write_packets(HidDevice& device, std::span<const uint8_t> bytes, size_t reports, WriteMode mode);

class DrgbHidController final : public Controller {
 public:
  // What the frame writer and the keep-alive thread share.
  struct Shared;

  // A controller for a DRGB port; nothing for any other port; hidapi's error when the device
  // does not open. The keep-alive thread runs from here until shutdown.
  static common::Result<std::unique_ptr<Controller>> open(const manager::inventory::DiscoveredPort& port, HidApi& hid,
                                                          std::shared_ptr<common::Clock> clock);

  DrgbHidController(std::string serial, std::string path, const Model& model, std::unique_ptr<HidDevice> device,
                    std::shared_ptr<common::Clock> clock);
  ~DrgbHidController() override;
  DrgbHidController(const DrgbHidController&) = delete;
  DrgbHidController& operator=(const DrgbHidController&) = delete;

  std::string port() const override { return path_; }
  std::string device_path() const override { return path_; }
  std::string manufacturer() const override;
  std::string model() const override { return std::string(model_.name); }
  std::string description() const override { return "DRGB HID Controller"; }
  std::string serial_id() const override { return serial_; }
  std::string controller_id() const override { return "core.drgb_hid"; }
  std::string controller_name() const override { return std::string(kDriverName); }
  manager::DeviceType device_type() const override { return manager::DeviceType::LedStrip; }
  std::optional<std::string> image_url() const override { return std::nullopt; }
  std::optional<std::string> plugin_id() const override { return std::nullopt; }
  std::vector<ControllerOutput> outputs() const override { return outputs_; }

  common::Status update(const Frame& frame) override;
  // Every output has the fixed count of 10: asking for it again is no change; any other count is
  // refused.
  common::Status set_output_led_count(std::string_view output_id, uint64_t leds_count) override;
  common::Status update_output(std::string_view output_id, uint64_t leds_count,
                               const std::optional<manager::MatrixMap>& matrix) override;
  common::Status shutdown() override;

 private:
  common::Status write_frame();
  common::Status write_v1_v3(uint8_t header, WriteMode mode, size_t leds);
  common::Status write_v2(size_t leds);
  common::Status write_v4(size_t leds);
  void stop_keepalive();

  std::string serial_;
  std::string path_;
  Model model_;
  std::vector<ControllerOutput> outputs_;
  std::shared_ptr<Shared> shared_;
  // Reused by every frame, so a frame allocates nothing; used with the device mutex held.
  std::vector<const Rgb*> channel_colours_;
  std::vector<uint8_t> stream_;  // protocol 4: channel table, then the payload; others: the payload
  std::vector<uint8_t> report_;
  std::optional<std::jthread> keepalive_;
};

}  // namespace resource::controller::drgb_hid
