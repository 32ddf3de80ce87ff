#include "api/commands/app_config.h"

#include <array>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "logger/log.h"
#include "platform/spawn.h"

namespace tevra::commands {
namespace {

constexpr std::string_view kTarget = kAppConfigLogTarget;
constexpr std::array<std::string_view, 3> kBehaviorNames = {"ask", "close_to_tray", "exit_app"};
constexpr std::array<std::string_view, 7> kKnownKeys = {
    "windowCloseBehavior",      "minimizeToTray",   "launchOnStartup",  "frontendPath",
    "unpinnedExtensionPageIds", "localePreference", "favoriteEffectIds"};

bool is_known(std::string_view key) {
  for (auto k : kKnownKeys)
    if (k == key) return true;
  return false;
}

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = common::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string_view to_string(WindowCloseBehavior behavior) { return kBehaviorNames[static_cast<size_t>(behavior)]; }

common::Result<WindowCloseBehavior> parse_close_behavior(const nlohmann::json& value) {
  auto index = common::json::decode_variant(common::json::from_nlohmann(value), kBehaviorNames, "WindowCloseBehavior");
  if (!index) return std::move(index).take_error();
  return static_cast<WindowCloseBehavior>(*index);
}

PersistedAppConfigFile parse_app_config(std::string_view text) {
  PersistedAppConfigFile out;
  auto members = common::json::object_members(text);
  if (!members || !*members) return out;
  std::map<std::string_view, int> seen;
  for (const auto& m : **members) ++seen[m.key];
  std::map<std::string, bool> written_unknown;
  for (const auto& m : **members) {
    auto value = common::json::parse_nlohmann(m.text);
    if (!value) continue;  // cannot happen: the whole document was checked
    nlohmann::ordered_json raw = nlohmann::ordered_json::parse(value->dump());
    if (!is_known(m.key)) {
      // A repeated unknown key keeps its first value.
      if (written_unknown.emplace(m.key, true).second) out.unknown.emplace_back(m.key, std::move(raw));
      continue;
    }
    bool repeated = seen[m.key] > 1;
    const auto& v = *value;
    if (m.key == "unpinnedExtensionPageIds" || m.key == "localePreference" || m.key == "favoriteEffectIds") {
      auto& slot = m.key == "unpinnedExtensionPageIds" ? out.unpinned_extension_page_ids
                   : m.key == "localePreference"       ? out.locale_preference
                                                       : out.favorite_effect_ids;
      // Another front end's value, whatever it is, goes back as it came (the first of repeats).
      if (seen[m.key] > 0) {
        slot = std::move(raw);
        seen[m.key] = -1;
      }
      continue;
    }
    if (repeated) continue;
    if (m.key == "windowCloseBehavior") {
      if (v.is_string()) {
        if (auto b = parse_close_behavior(v)) out.window_close_behavior = *b;
      }
    } else if (m.key == "minimizeToTray") {
      if (v.is_boolean()) out.minimize_to_tray = v.get<bool>();
    } else if (m.key == "launchOnStartup") {
      if (v.is_boolean()) out.launch_on_startup = v.get<bool>();
    } else if (m.key == "frontendPath") {
      if (v.is_string()) out.frontend_path = v.get<std::string>();
    }
  }
  return out;
}

std::string serialize_app_config(const PersistedAppConfigFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["windowCloseBehavior"] =
      file.window_close_behavior ? nlohmann::ordered_json(to_string(*file.window_close_behavior)) : nullptr;
  out["minimizeToTray"] = file.minimize_to_tray ? nlohmann::ordered_json(*file.minimize_to_tray) : nullptr;
  out["launchOnStartup"] = file.launch_on_startup;
  if (file.frontend_path) out["frontendPath"] = *file.frontend_path;
  out["unpinnedExtensionPageIds"] = file.unpinned_extension_page_ids;
  out["localePreference"] = file.locale_preference;
  out["favoriteEffectIds"] = file.favorite_effect_ids;
  for (const auto& [key, value] : file.unknown) out[key] = value;
  return common::json::dump_pretty(out);
}

nlohmann::ordered_json to_json(const AppConfig& config) {
  return {{"windowCloseBehavior", to_string(config.window_close_behavior)},
          {"launchOnStartup", config.launch_on_startup}};
}

common::Status decode(const common::json::Value& v, WindowCloseBehavior& out) {
  return common::json::decode_enum(v, out, kBehaviorNames, "WindowCloseBehavior");
}

common::Status decode(const common::json::Value& v, AppConfig& out) {
  return common::json::RecordReader("AppConfig")
      .defaulted("windowCloseBehavior", out.window_close_behavior)
      .defaulted("launchOnStartup", out.launch_on_startup)
      .read(v);
}

common::Result<AppConfig> app_config_from_json(const nlohmann::json& value) {
  return common::json::from_value<AppConfig>(value);
}

// ---- in-memory copies ------------------------------------------------------------------------

WindowCloseBehavior ShellSettings::close_behavior() const {
  std::lock_guard lock(close_mutex_);
  return close_;
}
void ShellSettings::set_close_behavior(WindowCloseBehavior behavior) {
  std::lock_guard lock(close_mutex_);
  close_ = behavior;
}
std::optional<std::string> ShellSettings::frontend_path() const {
  std::lock_guard lock(path_mutex_);
  return frontend_path_;
}
void ShellSettings::set_frontend_path(std::optional<std::string> path) {
  std::lock_guard lock(path_mutex_);
  frontend_path_ = std::move(path);
}

// ---- the file --------------------------------------------------------------------------------

PersistedAppConfigFile load_app_config_file(const std::filesystem::path& config_dir) {
  auto text = common::read_text_file(config_dir / kAppConfigFile);
  if (!text) return {};
  return parse_app_config(*text);
}

common::Status save_app_config_file(const std::filesystem::path& config_dir, const PersistedAppConfigFile& file) {
  auto target = config_dir / kAppConfigFile;
  std::string bytes = serialize_app_config(file);
  // A file nobody can read as settings may still be worth something to its owner: it is set
  // aside before it is replaced.
  std::error_code ec;
  if (std::filesystem::exists(target, ec)) {
    auto old = common::read_text_file(target);
    bool object = false;
    if (old) {
      auto members = common::json::object_members(*old);
      object = members && members->has_value();
    }
    if (!object) {
      std::filesystem::copy_file(target, target.string() + std::string(kUnreadableSuffix),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
  }
  common::WriteFailure failure;
  if (auto written = common::write_file_atomic(target, bytes, &failure); !written) {
    if (failure.stage == common::WriteFailure::Stage::Move) {
      return common::fail(fmt::format("Failed to rename app config '{}' -> '{}': {}", failure.temporary.string(),
                                      target.string(), failure.os_error));
    }
    return common::fail(
        fmt::format("Failed to write app config '{}': {}", failure.temporary.string(), failure.os_error));
  }
  return {};
}

namespace {
bool autostart_state(Autostart& autostart) {
  auto on = autostart.is_enabled();
  return on && *on;
}
}  // namespace

PersistedAppConfigFile compose_app_config_file(AppConfigContext& ctx) {
  auto file = load_app_config_file(ctx.config_dir);
  if (auto path = ctx.settings.frontend_path()) file.frontend_path = *path;
  file.window_close_behavior = ctx.settings.close_behavior();
  file.launch_on_startup = autostart_state(ctx.autostart);
  file.minimize_to_tray.reset();
  return file;
}

common::Result<std::string> current_frontend_path() {
  auto exe = platform::current_executable();
  if (!exe)
    return common::fail(fmt::format("Cannot determine current frontend path: {}", common::os_error_text(errno)));
  std::string text = exe->string();
  auto trimmed = common::trim_unicode(text);
  if (trimmed.empty()) return common::fail("Current frontend path is empty");
  return std::string(trimmed);
}

namespace {

// Writes app.json from the live settings of the moment it runs.
platform::SaveAttempt write_live_settings(AppConfigContext ctx) {
  return platform::SaveAttempt::of(save_app_config_file(ctx.config_dir, compose_app_config_file(ctx)));
}

}  // namespace

common::Status sync_frontend_path(AppConfigContext& ctx, std::string_view path) {
  auto trimmed = common::trim_unicode(path);
  if (trimmed.empty()) return common::fail("frontendPath is empty");
  auto old = ctx.settings.frontend_path();
  if (old && *old == trimmed) return {};
  // The path changes and goes back within the write's turn, so a retry of an earlier change never
  // writes a path that is taken back.
  auto saved = ctx.saves.save_once(std::string(kAppConfigFile), [ctx, old, path = std::string(trimmed)] {
    ctx.settings.set_frontend_path(path);
    auto written = write_live_settings(ctx);
    if (written.outcome != platform::SaveAttempt::Outcome::Written) ctx.settings.set_frontend_path(old);
    return written;
  });
  if (saved.outcome != platform::SaveAttempt::Outcome::Written) return common::fail(saved.error);
  return {};
}

void load_at_startup(AppConfigContext& ctx, const common::Result<std::string>& current_path) {
  auto file = load_app_config_file(ctx.config_dir);
  if (file.window_close_behavior) {
    ctx.settings.set_close_behavior(*file.window_close_behavior);
  } else if (file.minimize_to_tray) {
    ctx.settings.set_close_behavior(*file.minimize_to_tray ? WindowCloseBehavior::CloseToTray
                                                           : WindowCloseBehavior::ExitApp);
  } else {
    ctx.settings.set_close_behavior(WindowCloseBehavior::Ask);
  }
  ctx.settings.set_frontend_path(trimmed_non_empty(load_app_config_file(ctx.config_dir).frontend_path));
  common::Status synced = current_path ? sync_frontend_path(ctx, *current_path) : common::fail(current_path.error());
  if (!synced) logger::warn(kTarget, "[app_config] failed to sync frontendPath", {{"err", synced.error()}});
}

AppConfig get_app_config(AppConfigContext& ctx) {
  return AppConfig{ctx.settings.close_behavior(), autostart_state(ctx.autostart)};
}

common::Result<AppConfig> set_app_config(AppConfigContext& ctx, const AppConfig& config) {
  ctx.settings.set_close_behavior(config.window_close_behavior);
  auto on = ctx.autostart.is_enabled();
  if (!on) return common::fail(fmt::format("Failed to query autostart state: {}", on.error()));
  if (*on && !config.launch_on_startup) {
    if (auto s = ctx.autostart.disable(); !s)
      return common::fail(fmt::format("Failed to disable autostart: {}", s.error()));
  } else if (!*on && config.launch_on_startup) {
    if (auto s = ctx.autostart.enable(); !s)
      return common::fail(fmt::format("Failed to enable autostart: {}", s.error()));
  }
  auto verified = ctx.autostart.is_enabled();
  if (!verified) return common::fail(fmt::format("Failed to verify autostart state: {}", verified.error()));
  // The change is in force already; a save that fails is written again until it lands.
  if (auto saved = ctx.saves.save(std::string(kAppConfigFile), [ctx] { return write_live_settings(ctx); });
      saved.outcome != platform::SaveAttempt::Outcome::Written) {
    logger::warn(kTarget, "[app_config] Failed to persist app config", {{"err", saved.error}});
  }
  return AppConfig{config.window_close_behavior, *verified};
}

}  // namespace tevra::commands
