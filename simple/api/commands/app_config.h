#pragma once
// app.json: the shell's settings, shared with Core (which reads only frontendPath) and with other
// front ends (whose keys pass through untouched), and the two values the shell keeps in memory.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "lib/autostart.h"
#include "platform/pending_saves.h"

namespace tevra::commands {

enum class WindowCloseBehavior { Ask, CloseToTray, ExitApp };

std::string_view to_string(WindowCloseBehavior behavior);
// The reader's "unknown variant" error for anything but the three names.
common::Result<WindowCloseBehavior> parse_close_behavior(const nlohmann::json& value);

inline constexpr std::string_view kAppConfigFile = "app.json";
inline constexpr std::string_view kAppConfigLogTarget = "tevra::api::commands::app_config";
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

struct PersistedAppConfigFile {
  std::optional<WindowCloseBehavior> window_close_behavior;
  std::optional<bool> minimize_to_tray;
  bool launch_on_startup = false;
  std::optional<std::string> frontend_path;
  // Kept for other front ends: written back exactly as read (default when absent).
  nlohmann::ordered_json unpinned_extension_page_ids = nlohmann::ordered_json::array();
  nlohmann::ordered_json locale_preference = "";
  nlohmann::ordered_json favorite_effect_ids = nlohmann::ordered_json::array();
  // Keys nobody here knows, in file order; written last.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> unknown;
};

// Each key the shell reads is read alone: a wrong type, a forbidden null, an unknown close
// behaviour or a repeated key gives that key its default and leaves the others as they are.
// Text that is no JSON object gives the defaults.
PersistedAppConfigFile parse_app_config(std::string_view text);
// Pretty, two-space indent, the table's key order, unknown keys last.
std::string serialize_app_config(const PersistedAppConfigFile& file);

// The front end's view of the settings.
struct AppConfig {
  WindowCloseBehavior window_close_behavior = WindowCloseBehavior::Ask;
  bool launch_on_startup = false;
};
nlohmann::ordered_json to_json(const AppConfig& config);
// Missing keys take their defaults, unknown keys are ignored; a repeated key or a wrong type is
// the reader's error.
common::Result<AppConfig> app_config_from_json(const nlohmann::json& value);

// The in-memory copies, each behind its own mutex.
class ShellSettings {
 public:
  WindowCloseBehavior close_behavior() const;
  void set_close_behavior(WindowCloseBehavior behavior);
  std::optional<std::string> frontend_path() const;
  void set_frontend_path(std::optional<std::string> path);

 private:
  mutable std::mutex close_mutex_;
  WindowCloseBehavior close_ = WindowCloseBehavior::Ask;
  mutable std::mutex path_mutex_;
  std::optional<std::string> frontend_path_;
};

// What the operations need: the folder of app.json, the in-memory copies, the autostart entry and
// the saves of app.json that failed and are written again.
struct AppConfigContext {
  std::filesystem::path config_dir;
  ShellSettings& settings;
  Autostart& autostart;
  platform::PendingSaves& saves;
};

PersistedAppConfigFile load_app_config_file(const std::filesystem::path& config_dir);
// Keeps a file that is no JSON object as app.json.unreadable, then writes app.json.tmp and
// renames it over app.json.
common::Status save_app_config_file(const std::filesystem::path& config_dir, const PersistedAppConfigFile& file);
PersistedAppConfigFile compose_app_config_file(AppConfigContext& ctx);

// The running executable, trimmed.
common::Result<std::string> current_frontend_path();
common::Status sync_frontend_path(AppConfigContext& ctx, std::string_view path);

// Start-up: the close behaviour and the frontend path from the file, then the running executable
// recorded (a failure is a warning).
void load_at_startup(AppConfigContext& ctx, const common::Result<std::string>& current_path);

AppConfig get_app_config(AppConfigContext& ctx);
common::Result<AppConfig> set_app_config(AppConfigContext& ctx, const AppConfig& config);

}  // namespace tevra::commands
