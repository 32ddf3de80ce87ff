#include "entry/command_line.h"

#include <array>
#include <utility>

namespace entry {

std::variant<CoreCommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  CoreCommandLine out;
  const std::array<std::pair<const char*, std::optional<std::string>*>, 7> value_options = {{
      {"--config-dir", &out.config_dir},
      {"--log-dir", &out.log_dir},
      {"--branding-config", &out.branding_config},
      {"--tray-icon", &out.tray_icon},
      {"--brand-id", &out.brand_id},
      {"--brand-name", &out.brand_name},
      {"--brand-exe", &out.brand_exe},
  }};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool matched = false;
    for (const auto& [name, slot] : value_options) {
      if (arg != name) continue;
      if (i + 1 >= args.size()) return std::string(name) + " requires a value";
      *slot = args[++i];
      matched = true;
      break;
    }
    if (matched) continue;
    if (arg == "--disable-pause-mode") out.disable_pause_mode = true;
    if (arg == "--bundled-plugins-only") out.bundled_plugins_only = true;
  }
  return out;
}

}  // namespace entry
