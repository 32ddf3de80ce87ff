#pragma once
// Core's command line. Options are matched exactly and only as whole arguments; unknown
// arguments are skipped; a repeated value option keeps its last value.

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace entry {

struct CoreCommandLine {
  std::optional<std::string> config_dir;
  std::optional<std::string> log_dir;
  std::optional<std::string> brand_exe;
  std::optional<std::string> brand_name;
  std::optional<std::string> brand_id;
  std::optional<std::string> tray_icon;
  std::optional<std::string> branding_config;
  bool bundled_plugins_only = false;
  bool disable_pause_mode = false;

  bool operator==(const CoreCommandLine&) const = default;
};

// The parsed options, or the message "<option> requires a value" for a value option given last.
std::variant<CoreCommandLine, std::string> parse_command_line(const std::vector<std::string>& args);

}  // namespace entry
