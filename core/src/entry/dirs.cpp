#include "entry/dirs.h"

#include "branding/brand.h"
#include "platform/known_folders.h"

namespace entry {

std::optional<std::filesystem::path> default_log_dir() {
  auto local = platform::local_app_data_dir();
  if (!local) return std::nullopt;
  return *local / branding::brand_config().desktop.bundle_identifier / "logs" / "core";
}

std::optional<std::filesystem::path> default_config_dir() {
  auto roaming = platform::roaming_app_data_dir();
  if (!roaming) return std::nullopt;
  return *roaming / std::string(branding::brand_display_name());
}

}  // namespace entry
