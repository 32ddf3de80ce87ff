#include "model/identity.h"

#include <fmt/format.h>

#include "common/text.h"

#include <vector>

namespace manager {

using common::ascii_lower;
using common::ascii_upper;

namespace {

// The key part of an empty or unusable text.
constexpr std::string_view kUnknownPart = "unknown";
// Between the serial part of a located key and its location.
constexpr std::string_view kLocatedMark = "_at_";

bool is_ascii_alnum(uint32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// `count` hexadecimal digits at `pos`, or nothing.
std::optional<uint32_t> hex_at(std::string_view s, size_t pos, size_t count) {
  if (pos + count > s.size()) return std::nullopt;
  uint32_t v = 0;
  for (size_t i = 0; i < count; ++i) {
    if (!is_hex(s[pos + i])) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(hex_value(s[pos + i]));
  }
  return v;
}

bool is_separator(char c) { return c == '#' || c == '\\' || c == '/'; }

// The two hexadecimal digits after the first `marker`, when both are there.
std::optional<uint8_t> two_hex_after(std::string_view segment, std::string_view marker) {
  auto at = segment.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto v = hex_at(segment, at + marker.size(), 2);
  if (!v) return std::nullopt;
  return static_cast<uint8_t>(*v);
}

std::optional<HardwareId> parse_windows(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      segments.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  for (size_t index = 0; index < segments.size(); ++index) {
    std::string upper = ascii_upper(trim_unicode(segments[index]));
    auto vid_at = upper.find("VID_");
    auto pid_at = upper.find("PID_");
    if (vid_at == std::string::npos || pid_at == std::string::npos) continue;
    auto vid = hex_at(upper, vid_at + 4, 4);
    auto pid = hex_at(upper, pid_at + 4, 4);
    if (!vid || !pid) return std::nullopt;
    HardwareId id;
    id.vid = static_cast<uint16_t>(*vid);
    id.pid = static_cast<uint16_t>(*pid);
    id.mi = two_hex_after(upper, "MI_");
    id.col = two_hex_after(upper, "COL");
    for (size_t later = index + 1; later < segments.size(); ++later) {
      std::string_view candidate = segments[later];
      while (!candidate.empty() && is_separator(candidate.front())) candidate.remove_prefix(1);
      while (!candidate.empty() && is_separator(candidate.back())) candidate.remove_suffix(1);
      if (candidate.empty() || candidate.front() == '{') continue;
      id.instance = ascii_lower(candidate);
      break;
    }
    return id;
  }
  return std::nullopt;
}

constexpr std::string_view kLinuxScheme = "linux-usb";

// "linux-usb;vid=1a86;pid=fe07;mi=01;usb=1-2.3;node=/dev/hidraw3": fields in any order after the
// scheme; vid and pid required.
std::optional<HardwareId> parse_linux(std::string_view path) {
  if (path.substr(0, kLinuxScheme.size()) != kLinuxScheme) return std::nullopt;
  std::string_view rest = path.substr(kLinuxScheme.size());
  if (rest.empty() || rest.front() != ';') return std::nullopt;
  HardwareId id;
  bool has_vid = false;
  bool has_pid = false;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // ';'
    auto end = rest.find(';');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    auto eq = field.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = field.substr(0, eq);
    std::string_view value = field.substr(eq + 1);
    if (name == "node") {
      // The node is the last field and may hold anything; it does not take part in the keys.
      break;
    }
    if (name == "vid" || name == "pid") {
      auto v = value.size() == 4 ? hex_at(value, 0, 4) : std::nullopt;
      if (!v) return std::nullopt;
      (name == "vid" ? id.vid : id.pid) = static_cast<uint16_t>(*v);
      (name == "vid" ? has_vid : has_pid) = true;
    } else if (name == "mi") {
      auto v = value.size() == 2 ? hex_at(value, 0, 2) : std::nullopt;
      if (!v) return std::nullopt;
      id.mi = static_cast<uint8_t>(*v);
    } else if (name == "usb") {
      if (!value.empty()) id.instance = ascii_lower(value);
    }
  }
  if (!has_vid || !has_pid) return std::nullopt;
  return id;
}

}  // namespace

std::string DeviceIdentity::normalize_part(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  std::string out;
  bool in_run = false;
  for (size_t pos = 0; pos < trimmed.size();) {
    auto cp = common::decode_utf8_at(trimmed, pos);
    pos += cp.length;
    if (is_ascii_alnum(cp.value)) {
      out.push_back(static_cast<char>(cp.value));
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return std::string(kUnknownPart);
  size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

std::string DeviceIdentity::key(std::string_view manufacturer, std::string_view model, std::string_view serial_id) {
  return fmt::format("{}-{}-{}", normalize_part(manufacturer), normalize_part(model), normalize_part(serial_id));
}

std::string DeviceIdentity::located_key(std::string_view location) const {
  return key(manufacturer, model,
             fmt::format("{}{}{}", normalize_part(serial_id), kLocatedMark, normalize_part(location)));
}

std::optional<std::string> DeviceIdentity::location_in(std::string_view id, std::string_view key) {
  if (id.size() <= key.size() + kLocatedMark.size() || !id.starts_with(key)) return std::nullopt;
  std::string_view rest = id.substr(key.size());
  if (!rest.starts_with(kLocatedMark)) return std::nullopt;
  return std::string(rest.substr(kLocatedMark.size()));
}

std::string sanitize_file_name(std::string_view device_id) {
  std::string out;
  out.reserve(device_id.size());
  for (size_t pos = 0; pos < device_id.size();) {
    auto cp = common::decode_utf8_at(device_id, pos);
    pos += cp.length;
    out.push_back(is_ascii_alnum(cp.value) || cp.value == '-' ? static_cast<char>(cp.value) : '_');
  }
  return out;
}

std::optional<HardwareId> HardwareId::parse(std::string_view path) {
  std::string_view trimmed = trim_unicode(path);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.substr(0, kLinuxScheme.size()) == kLinuxScheme) return parse_linux(trimmed);
  return parse_windows(trimmed);
}

std::string HardwareId::hid_prefix() const {
  std::string out = fmt::format("hid:vid={:04x}:pid={:04x}", vid, pid);
  if (instance) out += fmt::format(":inst={}", *instance);
  return out;
}

std::string HardwareId::hid_key() const {
  std::string out = hid_prefix();
  if (mi) out += fmt::format(":mi={:02x}", *mi);
  if (col) out += fmt::format(":col={:02x}", *col);
  return out;
}

std::optional<std::string> HardwareId::instance_key(std::string_view path) {
  auto id = parse(path);
  if (!id) return std::nullopt;
  return id->hid_prefix();
}

std::string HardwareId::key_for_path(std::string_view path) {
  if (auto id = parse(path)) return id->hid_key();
  return std::string(trim_unicode(path));
}

std::string HardwareId::grouping_key(std::string_view path) {
  if (auto key = instance_key(path)) return *key;
  return std::string(trim_unicode(path));
}

std::string HardwareId::location_of(std::string_view path) {
  if (auto id = parse(path); id && id->instance) return *id->instance;
  return std::string(trim_unicode(path));
}

bool HardwareId::paths_equivalent(std::string_view a, std::string_view b) { return grouping_key(a) == grouping_key(b); }

std::string HardwareId::linux_device_path(uint16_t vid, uint16_t pid, std::optional<uint8_t> interface_number,
                                          std::string_view usb_path, std::string_view node) {
  std::string out = fmt::format("{};vid={:04x};pid={:04x}", kLinuxScheme, vid, pid);
  if (interface_number) out += fmt::format(";mi={:02x}", *interface_number);
  if (!usb_path.empty()) out += fmt::format(";usb={}", usb_path);
  if (!node.empty()) out += fmt::format(";node={}", node);
  return out;
}

}  // namespace manager
