#include "runtime/ui_launcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "logger/log.h"
#include "model/shared.h"

namespace runtime::ui_launcher {
namespace {

constexpr std::string_view kLogTarget = "core_lib::runtime::ui_launcher";

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::filesystem::path canonical_or_same(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  return ec ? path : canonical;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// The frontendPath of app.json when it names a usable executable. Read and parse failures are
// logged and give nothing, like a missing file.
std::optional<std::filesystem::path> frontend_path_from_app_config(const std::filesystem::path& app_config) {
  if (!common::metadata_readable(app_config)) return std::nullopt;
  auto fail_read = [](const std::string& err) {
    logger::warn(kLogTarget, "[ui_launcher] failed to read frontendPath", {{"err", err}});
    return std::nullopt;
  };
  auto text = common::read_text_file(app_config);
  if (!text) return fail_read(fmt::format("Failed to read app config '{}': {}", app_config.string(), text.error()));
  auto config = common::json::from_text<api::dto::PersistedAppConfigFile>(*text);
  if (!config) {
    return fail_read(fmt::format("Failed to parse app config '{}': {}", app_config.string(), config.error()));
  }
  if (!config->frontend_path) return std::nullopt;
  std::string trimmed(common::trim_unicode(*config->frontend_path));
  if (trimmed.empty()) return std::nullopt;
  std::filesystem::path path(trimmed);
  if (!path.is_absolute()) {
    logger::warn(kLogTarget, "[ui_launcher] frontendPath must be an absolute path", {{"path", trimmed}});
    return std::nullopt;
  }
  if (!is_launchable_executable(path)) {
    logger::warn(kLogTarget, "[ui_launcher] frontendPath in app.json is not a launchable frontend executable",
                 {{"path", trimmed}});
    return std::nullopt;
  }
  return path;
}

}  // namespace

bool is_launchable_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

void push_unique_candidate(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& path) {
  std::string wanted = lower_ascii(canonical_or_same(path).string());
  for (const auto& existing : candidates) {
    if (lower_ascii(canonical_or_same(existing).string()) == wanted) return;
  }
  candidates.push_back(path);
}

UiLauncher::UiLauncher(std::filesystem::path config_dir, uint16_t ws_port,
                       std::optional<std::filesystem::path> default_dir)
    : config_dir_(std::move(config_dir)), ws_port_(ws_port), default_dir_(std::move(default_dir)) {}

std::optional<std::filesystem::path> UiLauncher::default_frontend_path() const {
  if (default_dir_) return *default_dir_ / kDefaultFrontendName;
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path() / kDefaultFrontendName;
}

common::Status UiLauncher::open_ui() { return launch({"--ws-port", std::to_string(ws_port_)}); }

common::Status UiLauncher::request_ui_shutdown() { return launch({"--core-shutdown-ui"}); }

common::Status UiLauncher::launch(const std::vector<std::string>& args) {
  const auto app_config = config_dir_ / "app.json";
  std::vector<std::filesystem::path> candidates;
  if (auto from_config = frontend_path_from_app_config(app_config)) push_unique_candidate(candidates, *from_config);
  if (auto fallback = default_frontend_path(); fallback && is_launchable_executable(*fallback)) {
    push_unique_candidate(candidates, *fallback);
  }
  if (candidates.empty()) {
    return common::fail(
        fmt::format("Failed to resolve frontend path from '{}' and no launchable frontend executable was found",
                    app_config.string()));
  }

  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    auto pid = children_->spawn(candidate, args, candidate.parent_path());
    if (pid) {
      logger::info(kLogTarget, "[ui_launcher] UI process launched",
                   {{"ui_pid", static_cast<int64_t>(*pid)}, {"ui_path", candidate}, {"args", join(args, " ")}});
      return {};
    }
    std::string err = fmt::format("Failed to launch UI '{}': {}", candidate.string(), pid.error());
    logger::warn(kLogTarget, "[ui_launcher] frontend launch attempt failed", {{"path", candidate}, {"err", err}});
    failures.push_back(fmt::format("'{}': {}", candidate.string(), err));
  }
  return common::fail(fmt::format("Failed to launch frontend executable(s): {}", join(failures, "; ")));
}

}  // namespace runtime::ui_launcher
