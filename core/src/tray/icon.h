#pragma once
// Where the tray icon comes from: a brand executable, an image file, or a branding file that
// names one. The indicator shows icons by file, so every icon is decoded and written as a PNG
// into a private folder that lives as long as the tray.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "common/result.h"
#include "platform/run_folders.h"

namespace tray {

inline constexpr std::string_view kLogTarget = "core_lib::tray";

struct TrayOptions {
  std::optional<std::string> brand_exe;
  std::optional<std::string> brand_name;
  std::optional<std::string> brand_id;
  std::optional<std::string> tray_icon;
  std::optional<std::string> branding_config;
};

inline constexpr std::string_view kIconFolderPrefix = "core-tray-";

// A private folder (0700) for the icon files in the temporary folder, named for this run and
// locked for its life (platform::run_folders); removed with its contents when destroyed.
class IconFolder {
 public:
  static common::Result<IconFolder> create();
  IconFolder(IconFolder&& other) noexcept
      : folder_{std::exchange(other.folder_.path, {}), std::move(other.folder_.lock)} {}
  IconFolder& operator=(IconFolder&&) = delete;
  ~IconFolder();

  const std::filesystem::path& path() const { return folder_.path; }

 private:
  explicit IconFolder(platform::run_folders::Folder folder) : folder_(std::move(folder)) {}
  platform::run_folders::Folder folder_;
};

// Removes the icon folders under `temp_root` (the system's temporary folder when empty) that
// killed runs left behind, which nothing else removes; those of running Cores stay, and so does
// any folder that holds more than icons. A stop request ends it between two folders. One line
// says how many went (none when none did), also when stopped; each that cannot go is warned of.
void remove_stale_icon_folders(const std::filesystem::path& temp_root = {}, std::stop_token stop = {});

// A decoded icon, stored as a PNG that the indicator loads by name from its folder.
struct TrayIcon {
  std::filesystem::path file;
  int width = 0;
  int height = 0;

  // The file's name without extension: how the indicator names it.
  std::string name() const { return file.stem().string(); }
};

common::Result<TrayIcon> load_icon_file(const std::filesystem::path& path, const IconFolder& folder);

// The icon installed for the brand executable, which must be another file in Core's own folder.
// Desktops here tie a program to its icon by a file, not by the executable's contents: the
// icon is the PNG named after the executable beside it ("tevra.png" beside "tevra").
common::Result<TrayIcon> extract_brand_exe_icon(const std::string& path, const IconFolder& folder);

common::Result<std::filesystem::path> brand_exe_dir(const std::filesystem::path& path);
common::Result<std::filesystem::path> core_exe_dir(const std::filesystem::path& path);

// The sources in order; the first that yields an icon wins. Never fails.
std::optional<TrayIcon> resolve_tray_icon(const TrayOptions& options, const IconFolder& folder);

}  // namespace tray
