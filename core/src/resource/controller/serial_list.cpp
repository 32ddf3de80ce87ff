#include "resource/controller/serial_list.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "logger/log.h"

namespace resource::controller {
namespace {

constexpr std::string_view kLogTarget = "core_lib::manager::inventory";

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

std::optional<std::string> attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (value == nullptr) return std::nullopt;
  std::string text = value;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

template <class T>
std::optional<T> hex_attribute(udev_device* device, const char* name) {
  auto text = attribute(device, name);
  if (!text || text->empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// An 8250 port the kernel registers for every possible UART answers TIOCGSERIAL with the type
// "unknown" when no UART sits behind it. Such a port (or one that cannot be asked) is not listed.
bool is_absent_8250(udev_device* parent, const char* node) {
  const char* driver = udev_device_get_driver(parent);
  if (driver == nullptr || std::strcmp(driver, "serial8250") != 0) return false;
  int fd = ::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return true;
  serial_struct info{};
  bool absent = ::ioctl(fd, TIOCGSERIAL, &info) != 0 || info.type == PORT_UNKNOWN;
  ::close(fd);
  return absent;
}

// A native USB port, told as udev tells it: the USB interface the tty hangs from is bound to the
// kernel's cdc_acm driver and is of the communications class (02). The name (ttyACM) alone proves
// nothing.
bool is_cdc_acm(udev_device* usb_interface) {
  const char* driver = udev_device_get_driver(usb_interface);
  return driver != nullptr && std::string_view(driver) == "cdc_acm" &&
         hex_attribute<uint8_t>(usb_interface, "bInterfaceClass") == uint8_t{0x02};
}

}  // namespace

common::Result<std::vector<manager::inventory::DiscoveredPort>> list_serial_ports() {
  std::unique_ptr<udev, UdevDeleter> context(udev_new());
  if (!context) return common::fail(fmt::format("udev_new failed: {}", std::strerror(errno)));
  std::unique_ptr<udev_enumerate, UdevDeleter> enumerate(udev_enumerate_new(context.get()));
  if (!enumerate) return common::fail(fmt::format("udev_enumerate_new failed: {}", std::strerror(errno)));
  if (int rc = udev_enumerate_add_match_subsystem(enumerate.get(), "tty"); rc < 0) {
    return common::fail(fmt::format("udev match failed: {}", std::strerror(-rc)));
  }
  if (int rc = udev_enumerate_scan_devices(enumerate.get()); rc < 0) {
    return common::fail(fmt::format("udev scan failed: {}", std::strerror(-rc)));
  }
  std::vector<manager::inventory::DiscoveredPort> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
    const char* syspath = udev_list_entry_get_name(entry);
    std::unique_ptr<udev_device, UdevDeleter> device(udev_device_new_from_syspath(context.get(), syspath));
    if (!device) continue;
    const char* node = udev_device_get_devnode(device.get());
    udev_device* parent = udev_device_get_parent(device.get());
    if (node == nullptr || parent == nullptr) continue;
    if (is_absent_8250(parent, node)) continue;

    manager::inventory::DiscoveredPort port{manager::inventory::DiscoveredPort::Kind::Serial, node};
    udev_device* usb_device = udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_device");
    if (usb_device != nullptr) {
      port.manufacturer = attribute(usb_device, "manufacturer");
      port.product = attribute(usb_device, "product");
      port.usb_vid = hex_attribute<uint16_t>(usb_device, "idVendor");
      port.usb_pid = hex_attribute<uint16_t>(usb_device, "idProduct");
      if (const char* name = udev_device_get_sysname(usb_device)) port.usb_path = name;
      if (udev_device* usb_interface =
              udev_device_get_parent_with_subsystem_devtype(device.get(), "usb", "usb_interface")) {
        if (auto number = hex_attribute<uint32_t>(usb_interface, "bInterfaceNumber")) {
          port.usb_interface = static_cast<int32_t>(*number);
        }
        port.usb_cdc_acm = is_cdc_acm(usb_interface);
      }
    }
    logger::trace(kLogTarget, "[inventory] Serial port listed", {{"port", port.name}});
    ports.push_back(std::move(port));
  }
  return ports;
}

}  // namespace resource::controller
