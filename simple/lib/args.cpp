#include "lib/args.h"

#include <algorithm>

namespace tevra {

common::Result<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return common::fail("cannot parse integer from empty string");
  uint32_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return common::fail("invalid digit found in string");
    if (!too_large) {
      value = value * 10 + static_cast<uint32_t>(c - '0');
      too_large = value > 65535;
    }
  }
  if (too_large) return common::fail("number too large to fit in target type");
  return static_cast<uint16_t>(value);
}

ShellArgs parse_shell_args(const std::vector<std::string>& argv) {
  ShellArgs args;
  auto present = [&](std::string_view name) {
    return std::any_of(argv.begin(), argv.end(), [&](const std::string& a) { return a == name; });
  };
  args.core_shutdown_ui = present("--core-shutdown-ui");
  args.autostart_silent = present("--autostart-silent");
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--ws-port") {
      if (auto port = parse_port(argv[i + 1])) args.ws_port = *port;
      break;
    }
  }
  return args;
}

}  // namespace tevra
