#pragma once
// The shell's reading of the brand document compiled into it: only the names it needs.

#include <string>
#include <string_view>

#include "branding/brand.h"
#include "common/result.h"

namespace tevra::branding {

struct ShellBrand {
  std::string id;
  std::string display_name;
  std::string window_title;
  ::branding::DesktopConfig desktop;
};

// Requires `id`, `displayName`, `windowTitle` and `desktop` with its five texts; every other
// section is ignored.
common::Result<ShellBrand> parse_shell_brand(std::string_view text);

// The process-wide record, parsed on first use; a document that does not parse panics with
// "branding/brand.json must be valid JSON".
const ShellBrand& shell_brand();

}  // namespace tevra::branding
