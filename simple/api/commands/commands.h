#pragma once
// The shell commands the front end invokes by name with an object of named arguments.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/commands/app_config.h"
#include "common/result.h"
#include "lib/core_process.h"
#include "lib/window_close.h"

namespace tevra::commands {

inline constexpr std::string_view kAdvancedUiName = "corvalt";

struct CommandContext {
  std::filesystem::path config_dir;
  std::filesystem::path log_dir;
  ShellSettings& settings;
  Autostart& autostart;
  platform::PendingSaves& app_config_saves;
  ShellHost& host;
  std::optional<std::string> ws_url;                // set once Core's address is known
  std::shared_ptr<core::CoreProcess> core_process;  // set with it
  uint16_t control_port = core::kControlPort;
  // The running executable; empty: the real one.
  std::filesystem::path exe_path{};
};

// Runs one command. An unknown name, a missing or ill-typed argument, or a state that was never
// set up is an error text like any failure of the command itself.
common::Result<nlohmann::ordered_json> invoke_command(CommandContext& ctx, std::string_view name,
                                                      const nlohmann::json& args);

// The arguments of `select_screen_region`, which the window's bridge runs itself: the overlay
// answers later, on the main loop.
struct RegionArgs {
  uint64_t display_index = 0;
  std::optional<uint32_t> display_width;
  std::optional<uint32_t> display_height;
};
common::Result<RegionArgs> parse_region_args(const nlohmann::json& args);

// Starts the other front end once this process has ended: a forked child that only makes system
// calls (new session, wait on a pidfd of this process, change folder, exec). Standard streams go
// to /dev/null.
common::Status schedule_launch_after_exit(const std::filesystem::path& target);

}  // namespace tevra::commands
