#pragma once
// A controller plugin's "match" section: which ports the plugin serves, as written in its
// manifest, the compiled form the controller registry keeps, and the test of a port against it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/result.h"
#include "model/port.h"

namespace plugin::controller {

// One rule as written: any JSON value, understood only when compiled; null is absent.
struct ManifestMatchRule {
  std::optional<nlohmann::json> vid;
  std::optional<nlohmann::json> pid;
  std::optional<nlohmann::json> interface_number;  // also "interface", "interfaceNumber"
};

struct ManifestMatch {
  std::string protocol;
  std::vector<ManifestMatchRule> rules;
  std::optional<uint32_t> baud_rate;   // also "baudRate"
  std::optional<uint64_t> timeout_ms;  // also "timeoutMs"
};

// The controller-only top-level field of "manifest.json".
struct ControllerManifest {
  std::optional<ManifestMatch> match;  // absent or null: the registry refuses the plugin
};

common::Status decode(const common::json::Value& v, ManifestMatchRule& out);
common::Status decode(const common::json::Value& v, ManifestMatch& out);
common::Status decode(const common::json::Value& v, ControllerManifest& out);

// The whole text of "manifest.json"; the error is the reader's message with its position.
common::Result<ControllerManifest> read_controller_manifest(std::string_view text);

enum class MatchProtocol : uint8_t { Serial = 0, Hid = 1, Usb = 2, Mdns = 3 };

// A field that is absent places no condition on a port.
struct CompiledMatchRule {
  std::optional<uint16_t> vid;
  std::optional<uint16_t> pid;
  std::optional<int32_t> interface_number;

  bool operator==(const CompiledMatchRule&) const = default;
};

struct CompiledMatch {
  MatchProtocol protocol = MatchProtocol::Serial;
  std::vector<CompiledMatchRule> rules;
  std::optional<uint32_t> baud_rate;
  std::optional<uint64_t> timeout_ms;
};

// "serial", "hid", "usb" or "mdns" in any letter case, blanks around allowed; anything else:
// "Unsupported controller match protocol '<trimmed, lowercased>'".
common::Result<MatchProtocol> compile_protocol(std::string_view protocol);
// A vendor or product id from a number (0..65535) or a string (hexadecimal with a "0x" prefix or
// when it holds a letter a-f, decimal otherwise); anything else gives none.
std::optional<uint16_t> parse_id(const std::optional<nlohmann::json>& value);
// An interface number from a signed 32-bit number or a string (hexadecimal only with "0x");
// anything else gives none.
std::optional<int32_t> parse_interface_number(const std::optional<nlohmann::json>& value);
// Never fails: a value that cannot be read constrains nothing.
CompiledMatchRule compile_rule(const ManifestMatchRule& rule);
common::Result<CompiledMatch> compile(const ManifestMatch& match);

// Whether the port belongs to the plugin. Serial and HID matches accept only their own kind of
// port, usb and mdns none; no rules accept every port of the kind, otherwise any one rule must.
bool matches(const CompiledMatch& match, const manager::inventory::DiscoveredPort& port);

}  // namespace plugin::controller
