#pragma once
// HID devices as controllers and extensions use them: enumeration, opening by raw path, output
// and input reports, feature reports. `system_hid_api` is hidapi's hidraw backend; tests give a
// fake in its place.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace resource::controller {

// One HID interface as enumeration reports it.
struct HidDeviceInfo {
  // The path shown and keyed: for a USB device the Linux device path of the model (so the
  // interfaces of one device share a path key); otherwise the raw path.
  std::string path;
  std::string raw_path;  // what open_path takes (the hidraw node)
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  int32_t interface_number = -1;  // below 0: not known
  uint16_t usage = 0;
  uint16_t usage_page = 0;
};

// One open interface. Its calls are not synchronised: one user at a time.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // One output report; the first byte is the report id (0 for devices without ids).
  virtual common::Status write(std::span<const uint8_t> report) = 0;
  // One input report into `buffer`, waiting at most `timeout_ms` (0: no wait); 0 bytes when none.
  virtual common::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) = 0;
  virtual common::Status send_feature_report(std::span<const uint8_t> report) = 0;
  // `buffer[0]` holds the report id; the count includes it.
  virtual common::Result<size_t> get_feature_report(std::span<uint8_t> buffer) = 0;
};

class HidApi {
 public:
  virtual ~HidApi() = default;
  // Starts the library when it has not started yet; its error text when it cannot.
  virtual common::Status start() { return {}; }
  // Every HID interface of the machine; fails when the library cannot start.
  virtual common::Result<std::vector<HidDeviceInfo>> enumerate() = 0;
  virtual common::Result<std::unique_ptr<HidDevice>> open_path(const std::string& raw_path) = 0;
};

// The process-wide hidapi backend: initialised once, under one lock, and never released, so no
// open handle outlives the library.
std::shared_ptr<HidApi> system_hid_api();

}  // namespace resource::controller
