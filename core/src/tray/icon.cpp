#include "tray/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "logger/log.h"
#include "platform/run_folders.h"

namespace tray {
namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string take_message(GError* error) {
  std::unique_ptr<GError, GErrorFree> owned(error);
  return owned ? std::string(owned->message) : std::string("unknown error");
}

// Where the icon of a program is installed: a PNG of its name beside it.
std::filesystem::path installed_icon_path(const std::filesystem::path& executable) {
  return executable.parent_path() / (executable.filename().string() + ".png");
}

std::filesystem::path temporary_root() {
  std::error_code ec;
  auto root = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : root;
}

// Whether the folder holds only icons as the tray writes them ("tray-icon-<n>.png"), and at
// least one unless `may_be_empty`.
bool holds_only_icons(const std::filesystem::path& folder, bool may_be_empty) {
  size_t icons = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kStart = "tray-icon-";
    constexpr std::string_view kEnd = ".png";
    const bool named = name.size() > kStart.size() + kEnd.size() && name.starts_with(kStart) && name.ends_with(kEnd) &&
                       std::all_of(name.begin() + kStart.size(), name.end() - kEnd.size(),
                                   [](char c) { return c >= '0' && c <= '9'; });
    if (!named || it->symlink_status(ec).type() != std::filesystem::file_type::regular) return false;
    ++icons;
  }
  return !ec && (may_be_empty || icons > 0);
}

// "<pid>-<start>-XXXXXX" as folders are named now; "XXXXXX" as versions that named no owner did,
// which only the icons inside tell from another folder of that name.
constexpr platform::run_folders::Form kIconFolderForms[] = {
    {.numbers = 2,
     .owner = platform::run_folders::Owner::ProcessAndStart,
     .holds_only_ours = [](const std::filesystem::path& f) { return holds_only_icons(f, true); }},
    {.numbers = 0,
     .owner = platform::run_folders::Owner::None,
     .holds_only_ours = [](const std::filesystem::path& f) { return holds_only_icons(f, false); }},
};

}  // namespace

void remove_stale_icon_folders(const std::filesystem::path& temp_root, std::stop_token stop) {
  // One line for all that went, however many: a line per folder would push the start's own lines
  // out of core.log. A folder that cannot go still has its warning.
  uint64_t removed = 0;
  platform::run_folders::for_each_left_over(
      temp_root.empty() ? temporary_root() : temp_root, kIconFolderPrefix, kIconFolderForms,
      [&](const platform::run_folders::Folder& folder) {
        if (stop.stop_requested()) return false;
        std::error_code ec;
        std::filesystem::remove_all(folder.path, ec);
        if (ec) {
          logger::warn(kLogTarget, "[tray] Failed to remove a tray folder left by an earlier run",
                       {{"dir", folder.path}, {"err", common::os_error_text(ec)}});
        } else {
          ++removed;
        }
        return true;
      });
  if (removed > 0) logger::info(kLogTarget, "[tray] Removed tray folders left by earlier runs", {{"count", removed}});
}

common::Result<IconFolder> IconFolder::create() {
  auto made = platform::run_folders::create(temporary_root(), kIconFolderPrefix);
  if (!made) return common::fail(fmt::format("cannot create the icon folder: {}", made.error()));
  return IconFolder(std::move(*made));
}

IconFolder::~IconFolder() {
  if (folder_.path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_.path, ec);
}

common::Result<TrayIcon> load_icon_file(const std::filesystem::path& path, const IconFolder& folder) {
  GError* error = nullptr;
  GdkPixbuf* decoded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (decoded == nullptr) {
    return common::fail(fmt::format("Failed to decode icon file '{}': {}", path.string(), take_message(error)));
  }
  // The indicator wants straight RGBA; a picture without alpha gets an opaque one.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  if (rgba == nullptr) {
    return common::fail(
        fmt::format("Failed to build tray icon from '{}': {}", path.string(), "cannot convert to RGBA"));
  }
  static std::atomic<unsigned> counter{0};
  TrayIcon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  icon.file = folder.path() / fmt::format("tray-icon-{}.png", counter.fetch_add(1));
  const gboolean saved = gdk_pixbuf_save(rgba, icon.file.c_str(), "png", &error, nullptr);
  g_object_unref(rgba);
  if (!saved) {
    return common::fail(fmt::format("Failed to build tray icon from '{}': {}", path.string(), take_message(error)));
  }
  return icon;
}

common::Result<std::filesystem::path> brand_exe_dir(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return common::fail("cannot resolve brand-exe directory");
  return path.parent_path();
}

common::Result<std::filesystem::path> core_exe_dir(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return common::fail("cannot resolve core executable directory");
  return path.parent_path();
}

common::Result<TrayIcon> extract_brand_exe_icon(const std::string& path, const IconFolder& folder) {
  if (path.empty()) return common::fail("brand-exe path is empty");
  std::error_code ec;
  const auto brand = std::filesystem::canonical(path, ec);
  if (ec) return common::fail(fmt::format("brand-exe path '{}' is invalid: {}", path, common::os_error_text(ec)));
  if (!std::filesystem::is_regular_file(brand, ec)) {
    return common::fail(fmt::format("brand-exe '{}' is not a file", brand.string()));
  }
  const auto core_link = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(fmt::format("cannot resolve current core executable: {}", common::os_error_text(ec)));
  const auto core = std::filesystem::canonical(core_link, ec);
  if (ec) {
    return common::fail(fmt::format("cannot canonicalize current core executable: {}", common::os_error_text(ec)));
  }
  if (brand == core) return common::fail("brand-exe cannot point to Core executable");
  auto core_dir = core_exe_dir(core);
  if (!core_dir) return std::move(core_dir).take_error();
  auto brand_dir = brand_exe_dir(brand);
  if (!brand_dir) return std::move(brand_dir).take_error();
  if (*brand_dir != *core_dir) {
    return common::fail(
        fmt::format("brand-exe '{}' is outside the core install directory '{}'", brand.string(), core_dir->string()));
  }
  const auto icon = installed_icon_path(brand);
  const bool present = std::filesystem::exists(icon, ec);
  if (!present && !ec) {
    return common::fail(fmt::format("no icon installed for '{}': '{}' does not exist", brand.string(), icon.string()));
  }
  // A file that is there but cannot be read or decoded says why through the decoder.
  return load_icon_file(icon, folder);
}

std::optional<TrayIcon> resolve_tray_icon(const TrayOptions& options, const IconFolder& folder) {
  auto loaded = [](std::string_view source, const std::string& path) {
    logger::info(kLogTarget, "[branding] loaded tray icon", {{"source", source}, {"path", path}});
  };
  auto failed = [](std::string_view source, const std::string& path, const std::string& err) {
    logger::warn(kLogTarget, "[branding] failed to load tray icon", {{"source", source}, {"path", path}, {"err", err}});
  };

  if (options.brand_exe) {
    logger::info(kLogTarget, "[branding] resolving tray icon from --brand-exe",
                 {{"brand_exe", *options.brand_exe},
                  {"brand_name", options.brand_name.value_or("")},
                  {"brand_id", options.brand_id.value_or("")}});
    auto icon = extract_brand_exe_icon(*options.brand_exe, folder);
    if (icon) {
      loaded("brand-exe", *options.brand_exe);
      return std::move(*icon);
    }
    failed("brand-exe", *options.brand_exe, icon.error());
  }

  if (options.tray_icon) {
    auto icon = load_icon_file(*options.tray_icon, folder);
    if (icon) {
      loaded("tray-icon", *options.tray_icon);
      return std::move(*icon);
    }
    failed("tray-icon", *options.tray_icon, icon.error());
  }

  if (options.branding_config) {
    std::optional<std::filesystem::path> icon_path;
    if (auto text = common::read_text_file(*options.branding_config)) {
      auto document = nlohmann::json::parse(*text, nullptr, false);
      if (document.is_object()) {
        for (const char* key : {"trayIcon", "tray_icon", "desktopIconSource"}) {
          auto it = document.find(key);
          if (it == document.end() || !it->is_string()) continue;
          std::filesystem::path named(it->get<std::string>());
          if (named.is_relative()) {
            auto folder_part = std::filesystem::path(*options.branding_config).parent_path();
            named = (folder_part.empty() ? std::filesystem::path(".") : folder_part) / named;
          }
          icon_path = named;
          break;
        }
      }
    }
    if (icon_path) {
      auto icon = load_icon_file(*icon_path, folder);
      if (icon) {
        loaded("branding-config", icon_path->string());
        return std::move(*icon);
      }
      failed("branding-config", icon_path->string(), icon.error());
    }
  }

  logger::warn(kLogTarget, "[branding] no tray icon resolved; creating tray without explicit icon");
  return std::nullopt;
}

}  // namespace tray
