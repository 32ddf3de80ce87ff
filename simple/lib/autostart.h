#pragma once
// Starting the shell at log-on: an XDG autostart entry, <config home>/autostart/<id>.desktop.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tevra {

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual common::Result<bool> is_enabled() = 0;
  virtual common::Status enable() = 0;
  virtual common::Status disable() = 0;
};

// One argument of an Exec line: in double quotes with ", `, $ and \ escaped, then written with the
// string escapes of the file format (so a backslash doubles again) and % doubled.
std::string quote_exec_argument(std::string_view argument);

class XdgAutostart final : public Autostart {
 public:
  // `entry` is the .desktop file; the entry starts `exe` with `args` (plain switches, written as
  // they are).
  XdgAutostart(std::filesystem::path entry, std::filesystem::path exe, std::vector<std::string> args, std::string name);

  // On when the file exists and says neither Hidden=true nor X-GNOME-Autostart-enabled=false.
  common::Result<bool> is_enabled() override;
  common::Status enable() override;
  // A missing entry is already off.
  common::Status disable() override;

  // The entry's text.
  std::string entry_text() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
  std::string name_;
};

}  // namespace tevra
