#include "resource/controller/hid.h"

#include <hidapi/hidapi.h>
#include <libudev.h>

#include <climits>
#include <cwchar>
#include <filesystem>
#include <mutex>

#include "model/identity.h"

namespace resource::controller {
namespace {

std::mutex& library_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string narrow(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  std::mbstate_t state{};
  char buffer[MB_LEN_MAX];
  for (; *text != L'\0'; ++text) {
    size_t n = std::wcrtomb(buffer, *text, &state);
    if (n == static_cast<size_t>(-1)) {
      // Outside the C locale's range: write the code point as UTF-8 by hand.
      auto c = static_cast<uint32_t>(*text);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
      state = {};
      continue;
    }
    out.append(buffer, n);
  }
  return out;
}

std::optional<std::string> optional_text(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return narrow(text);
}

std::string library_error(hid_device* device, std::string_view fallback) {
  std::string text = narrow(hid_error(device));
  return text.empty() ? std::string(fallback) : text;
}

// The hidapi library, started on first use under the library lock.
common::Status ensure_initialised() {
  static bool initialised = false;
  if (initialised) return {};
  if (hid_init() != 0) return common::fail(library_error(nullptr, "Failed to initialize hidapi"));
  initialised = true;
  return {};
}

// The USB physical path ("1-2.3") of a hidraw node; empty when it is not on USB.
std::string usb_path_of(udev* context, const std::string& node) {
  if (context == nullptr) return {};
  std::string name = std::filesystem::path(node).filename().string();
  udev_device* device = udev_device_new_from_subsystem_sysname(context, "hidraw", name.c_str());
  if (device == nullptr) return {};
  std::string path;
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
    if (const char* sysname = udev_device_get_sysname(usb)) path = sysname;
  }
  udev_device_unref(device);
  return path;
}

class HidapiDevice final : public HidDevice {
 public:
  explicit HidapiDevice(hid_device* device) : device_(device) {}
  ~HidapiDevice() override { hid_close(device_); }

  common::Status write(std::span<const uint8_t> report) override {
    if (hid_write(device_, report.data(), report.size()) < 0)
      return common::fail(library_error(device_, "hid_write failed"));
    return {};
  }
  common::Result<size_t> read(std::span<uint8_t> buffer, int timeout_ms) override {
    int n = hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    if (n < 0) return common::fail(library_error(device_, "hid_read failed"));
    return static_cast<size_t>(n);
  }
  common::Status send_feature_report(std::span<const uint8_t> report) override {
    if (hid_send_feature_report(device_, report.data(), report.size()) < 0) {
      return common::fail(library_error(device_, "hid_send_feature_report failed"));
    }
    return {};
  }
  common::Result<size_t> get_feature_report(std::span<uint8_t> buffer) override {
    int n = hid_get_feature_report(device_, buffer.data(), buffer.size());
    if (n < 0) return common::fail(library_error(device_, "hid_get_feature_report failed"));
    return static_cast<size_t>(n);
  }

 private:
  hid_device* device_;
};

class HidapiBackend final : public HidApi {
 public:
  common::Status start() override {
    std::lock_guard lock(library_mutex());
    return ensure_initialised();
  }

  common::Result<std::vector<HidDeviceInfo>> enumerate() override {
    std::lock_guard lock(library_mutex());
    if (auto started = ensure_initialised(); !started) return std::move(started).take_error();
    std::vector<HidDeviceInfo> out;
    udev* context = udev_new();
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* info = list; info != nullptr; info = info->next) {
      HidDeviceInfo entry;
      entry.raw_path = info->path != nullptr ? info->path : "";
      entry.vid = info->vendor_id;
      entry.pid = info->product_id;
      entry.serial_number = optional_text(info->serial_number);
      entry.manufacturer = optional_text(info->manufacturer_string);
      entry.product = optional_text(info->product_string);
      entry.interface_number = info->interface_number;
      entry.usage = info->usage;
      entry.usage_page = info->usage_page;
      std::string usb = usb_path_of(context, entry.raw_path);
      if (usb.empty()) {
        entry.path = entry.raw_path;
      } else {
        std::optional<uint8_t> mi;
        if (info->interface_number >= 0 && info->interface_number <= 255) {
          mi = static_cast<uint8_t>(info->interface_number);
        }
        entry.path = manager::HardwareId::linux_device_path(entry.vid, entry.pid, mi, usb, entry.raw_path);
      }
      out.push_back(std::move(entry));
    }
    hid_free_enumeration(list);
    if (context != nullptr) udev_unref(context);
    return out;
  }

  common::Result<std::unique_ptr<HidDevice>> open_path(const std::string& raw_path) override {
    std::lock_guard lock(library_mutex());
    if (auto started = ensure_initialised(); !started) return std::move(started).take_error();
    hid_device* device = hid_open_path(raw_path.c_str());
    if (device == nullptr) return common::fail(library_error(nullptr, "Failed to open HID device"));
    return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(device));
  }
};

}  // namespace

std::shared_ptr<HidApi> system_hid_api() {
  static const std::shared_ptr<HidApi> api = std::make_shared<HidapiBackend>();
  return api;
}

}  // namespace resource::controller
