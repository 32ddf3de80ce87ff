#pragma once
// The shell's command line: three switches, every other argument ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tevra {

struct ShellArgs {
  bool core_shutdown_ui = false;    // "--core-shutdown-ui" anywhere, the program path included
  bool autostart_silent = false;    // "--autostart-silent" likewise
  std::optional<uint16_t> ws_port;  // the value after the first "--ws-port" of the adjacent pairs

  bool operator==(const ShellArgs&) const = default;
};

// Arguments are compared as bytes: one that is not UTF-8 simply matches no switch.
ShellArgs parse_shell_args(const std::vector<std::string>& argv);

// An unsigned decimal port with an optional leading "+". The error is the reason:
// "cannot parse integer from empty string", "invalid digit found in string" or
// "number too large to fit in target type".
common::Result<uint16_t> parse_port(std::string_view text);

}  // namespace tevra
