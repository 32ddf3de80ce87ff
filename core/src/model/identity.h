#pragma once
// Device identity keys and device-path keys: the pure functions that match a device to its
// stored configuration, to its port and to the other controllers of the same hardware.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace manager {

using common::trim_unicode;

// What a controller reports about the device it drives. Ordered field by field, byte-wise.
struct DeviceIdentity {
  std::string manufacturer;
  std::string model;
  std::string serial_id;

  // One part in key form: ASCII letters and digits kept, every run of anything else one '_',
  // no '_' at either end, "unknown" when nothing is left.
  static std::string normalize_part(std::string_view text);
  // "{manufacturer}-{model}-{serial}" of the normalised parts: the identity key, the id of a
  // device that no other present device shares it with.
  static std::string key(std::string_view manufacturer, std::string_view model, std::string_view serial_id);
  std::string key() const { return key(manufacturer, model, serial_id); }

  // The id of a device whose identity key another present device already holds: the key with
  // "_at_<location>" on its third part ("DRGB-DRGB_ELITE-unknown_at_1_2_3" for the USB port
  // 1-2.3), so identical devices are told apart by where they are plugged in.
  std::string located_key(std::string_view location) const;
  // The location part (key form) of `id` when it is a located key of `key`; nothing otherwise.
  static std::optional<std::string> location_in(std::string_view id, std::string_view key);

  auto operator<=>(const DeviceIdentity&) const = default;
  bool operator==(const DeviceIdentity&) const = default;
};

// The file-name form of a device id: every character (not byte) other than an ASCII letter, an
// ASCII digit or '-' becomes one '_'. The result never holds a path separator or a dot.
std::string sanitize_file_name(std::string_view device_id);

// The parsed form of a device path.
//
// Windows device instance paths ("\\?\HID#VID_1A86&PID_FE07&MI_00#7&2a1f3b9c&0&0000#{guid}")
// carry vendor, product, interface, collection and instance. Linux has no such path, so
// discovery composes one from what udev reports for a hidraw or tty node (see
// `linux_device_path`); its instance is the USB physical path ("1-2.3": bus and port chain), so
// the interfaces of one USB device share a path key exactly as on Windows.
struct HardwareId {
  uint16_t vid = 0;
  uint16_t pid = 0;
  std::optional<uint8_t> mi;   // interface number
  std::optional<uint8_t> col;  // top-level collection (Windows only)
  std::optional<std::string> instance;

  // Nothing when the path is neither form, or its ids are not hexadecimal.
  static std::optional<HardwareId> parse(std::string_view path);

  // "hid:vid=1a86:pid=fe07" then ":inst=<instance>" when known.
  std::string hid_prefix() const;
  // The prefix, then ":mi=00" and ":col=01" when known: the port key of a parsed path.
  std::string hid_key() const;

  // The path key (prefix with instance) of a parsable path; nothing otherwise.
  static std::optional<std::string> instance_key(std::string_view path);
  // The port key: hid_key of a parsable path, else the trimmed path.
  static std::string key_for_path(std::string_view path);
  // Same path key, or (for paths that do not parse) the same trimmed text, byte for byte.
  static bool paths_equivalent(std::string_view a, std::string_view b);
  // instance_key, else the trimmed path.
  static std::string grouping_key(std::string_view path);
  // Where the device of a path is plugged in: the instance of a parsable path (the USB port
  // "1-2.3" on Linux), else the trimmed path.
  static std::string location_of(std::string_view path);

  // The Linux device path of a USB-backed node:
  // "linux-usb;vid=1a86;pid=fe07;mi=01;usb=1-2.3;node=/dev/hidraw3" (mi and usb when known).
  static std::string linux_device_path(uint16_t vid, uint16_t pid, std::optional<uint8_t> interface_number,
                                       std::string_view usb_path, std::string_view node);

  bool operator==(const HardwareId&) const = default;
};

}  // namespace manager
