#include "plugin/controller/manifest.h"

#include <limits>

#include <fmt/format.h>

#include "common/text.h"
#include "model/identity.h"

namespace plugin::controller {
namespace {

using common::json::RecordReader;

int digit_value(char c, int base) {
  int v = -1;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// At least one digit of `base` and nothing else, up to `max`. Leading zeros are fine.
std::optional<uint64_t> digits(std::string_view text, int base, uint64_t max) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int d = digit_value(c, base);
    if (d < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > max) return std::nullopt;
  }
  return value;
}

// One optional "+", then digits.
std::optional<uint64_t> unsigned_text(std::string_view text, int base, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return digits(text, base, max);
}

bool has_hex_prefix(std::string_view text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

common::Status decode(const common::json::Value& v, ManifestMatchRule& out) {
  return RecordReader("ManifestMatchRule")
      .optional("vid", out.vid)
      .optional("pid", out.pid)
      .optional("interface_number", out.interface_number)
      .alias("interface")
      .alias("interfaceNumber")
      .read(v);
}

common::Status decode(const common::json::Value& v, ManifestMatch& out) {
  return RecordReader("ManifestMatch")
      .required("protocol", out.protocol)
      .defaulted("rules", out.rules)
      .optional("baud_rate", out.baud_rate)
      .alias("baudRate")
      .optional("timeout_ms", out.timeout_ms)
      .alias("timeoutMs")
      .read(v);
}

common::Status decode(const common::json::Value& v, ControllerManifest& out) {
  return RecordReader("ControllerManifest").optional("match", out.match).read(v);
}

common::Result<ControllerManifest> read_controller_manifest(std::string_view text) {
  return common::json::from_text<ControllerManifest>(text);
}

common::Result<MatchProtocol> compile_protocol(std::string_view protocol) {
  auto name = common::ascii_lower(common::trim_unicode(protocol));
  if (name == "serial") return MatchProtocol::Serial;
  if (name == "hid") return MatchProtocol::Hid;
  if (name == "usb") return MatchProtocol::Usb;
  if (name == "mdns") return MatchProtocol::Mdns;
  return common::fail(fmt::format("Unsupported controller match protocol '{}'", name));
}

std::optional<uint16_t> parse_id(const std::optional<nlohmann::json>& value) {
  constexpr uint64_t kMax = std::numeric_limits<uint16_t>::max();
  if (!value) return std::nullopt;
  std::optional<uint64_t> id;
  if (value->is_number_unsigned()) {
    if (value->get<uint64_t>() <= kMax) id = value->get<uint64_t>();
  } else if (value->is_number_integer()) {
    auto n = value->get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= kMax) id = static_cast<uint64_t>(n);
  } else if (value->is_string()) {
    auto text = common::trim_unicode(value->get_ref<const std::string&>());
    if (has_hex_prefix(text)) {
      // The sign may only follow the prefix: "0x+1A86" reads, "+0x1A86" does not.
      id = unsigned_text(text.substr(2), 16, kMax);
    } else if (text.find_first_of("abcdefABCDEF") != std::string_view::npos) {
      // "1A86" is the vendor id as USB tools print it.
      id = unsigned_text(text, 16, kMax);
    } else {
      id = unsigned_text(text, 10, kMax);
    }
  }
  if (!id) return std::nullopt;
  return static_cast<uint16_t>(*id);
}

std::optional<int32_t> parse_interface_number(const std::optional<nlohmann::json>& value) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto n = value->get<uint64_t>();
    if (n <= static_cast<uint64_t>(kMax)) return static_cast<int32_t>(n);
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    auto n = value->get<int64_t>();
    if (n >= kMin && n <= kMax) return static_cast<int32_t>(n);
    return std::nullopt;
  }
  if (!value->is_string()) return std::nullopt;
  auto text = common::trim_unicode(value->get_ref<const std::string&>());
  if (has_hex_prefix(text)) {
    auto n = unsigned_text(text.substr(2), 16, static_cast<uint64_t>(kMax));
    if (!n) return std::nullopt;
    return static_cast<int32_t>(*n);
  }
  // No hexadecimal without the prefix here: "1a" is no number.
  if (!text.empty() && text.front() == '-') {
    auto n = digits(text.substr(1), 10, static_cast<uint64_t>(kMax) + 1);
    if (!n) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(*n));
  }
  auto n = unsigned_text(text, 10, static_cast<uint64_t>(kMax));
  if (!n) return std::nullopt;
  return static_cast<int32_t>(*n);
}

CompiledMatchRule compile_rule(const ManifestMatchRule& rule) {
  return CompiledMatchRule{parse_id(rule.vid), parse_id(rule.pid), parse_interface_number(rule.interface_number)};
}

common::Result<CompiledMatch> compile(const ManifestMatch& match) {
  auto protocol = compile_protocol(match.protocol);
  if (!protocol) return std::move(protocol).take_error();
  CompiledMatch out;
  out.protocol = *protocol;
  out.rules.reserve(match.rules.size());
  for (const auto& rule : match.rules) out.rules.push_back(compile_rule(rule));
  out.baud_rate = match.baud_rate;
  out.timeout_ms = match.timeout_ms;
  return out;
}

namespace {

// A rule's field holds when it is absent, or when the port knows a value and it is equal.
template <class A, class B>
bool holds(const std::optional<A>& wanted, const std::optional<B>& known) {
  if (!wanted) return true;
  return known && static_cast<int64_t>(*known) == static_cast<int64_t>(*wanted);
}

}  // namespace

bool matches(const CompiledMatch& match, const manager::inventory::DiscoveredPort& port) {
  using Kind = manager::inventory::DiscoveredPort::Kind;
  switch (match.protocol) {
    case MatchProtocol::Serial:
      if (port.kind != Kind::Serial) return false;
      break;
    case MatchProtocol::Hid:
      if (port.kind != Kind::Hid) return false;
      break;
    case MatchProtocol::Usb:
    case MatchProtocol::Mdns: return false;
  }
  if (match.rules.empty()) return true;

  std::optional<uint16_t> vid, pid;
  std::optional<int32_t> interface_number;
  if (port.kind == Kind::Hid) {
    vid = port.vid;
    pid = port.pid;
    // hidapi's own number first; otherwise the interface written in the device path ("MI_02" in a
    // Windows path, "mi=02" in the Linux form).
    if (port.interface_number >= 0) {
      interface_number = port.interface_number;
    } else if (auto id = manager::HardwareId::parse(port.name); id && id->mi) {
      interface_number = *id->mi;
    }
  } else {
    vid = port.usb_vid;
    pid = port.usb_pid;
    if (port.usb_interface) interface_number = *port.usb_interface;
  }
  for (const auto& rule : match.rules) {
    if (holds(rule.vid, vid) && holds(rule.pid, pid) && holds(rule.interface_number, interface_number)) return true;
  }
  return false;
}

}  // namespace plugin::controller
