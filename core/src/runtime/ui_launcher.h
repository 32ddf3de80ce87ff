#pragma once
// Starts the GUI program: with "--ws-port <port>" when the user asks for it, and with
// "--core-shutdown-ui" at shutdown. The executable comes from app.json's frontendPath, else the
// default GUI binary beside Core.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/spawn.h"

namespace runtime::ui_launcher {

// The GUI binary looked for in Core's own folder: the shell this project builds there (simple/).
// The brand's desktop.mainBinaryName is a display name for logs, not this file's name.
inline constexpr const char* kDefaultFrontendName = "tevra";

// A regular file (links followed) with an execute bit set.
bool is_launchable_executable(const std::filesystem::path& path);

// Appends the path unless the list holds one naming the same file (canonical forms compared,
// ASCII letters without regard to case).
void push_unique_candidate(std::vector<std::filesystem::path>& candidates, const std::filesystem::path& path);

class UiLauncher {
 public:
  // `default_dir` is the folder searched for the default GUI binary; nothing means Core's own
  // folder.
  UiLauncher(std::filesystem::path config_dir, uint16_t ws_port,
             std::optional<std::filesystem::path> default_dir = std::nullopt);

  common::Status open_ui();
  common::Status request_ui_shutdown();
  common::Status launch(const std::vector<std::string>& args);

 private:
  std::optional<std::filesystem::path> default_frontend_path() const;

  std::filesystem::path config_dir_;
  uint16_t ws_port_;
  std::optional<std::filesystem::path> default_dir_;
  // Reaps the GUI processes Core started; Core never waits for them.
  std::shared_ptr<platform::DetachedChildren> children_ = std::make_shared<platform::DetachedChildren>();
};

}  // namespace runtime::ui_launcher
