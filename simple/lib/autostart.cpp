#include "lib/autostart.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/files.h"
#include "common/text.h"

namespace tevra {

std::string quote_exec_argument(std::string_view argument) {
  // The quoting rule of Exec values first ...
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  // ... then the string escapes of the file, which the reader undoes before unquoting.
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

XdgAutostart::XdgAutostart(std::filesystem::path entry, std::filesystem::path exe, std::vector<std::string> args,
                           std::string name)
    : entry_(std::move(entry)), exe_(std::move(exe)), args_(std::move(args)), name_(std::move(name)) {}

std::string XdgAutostart::entry_text() const {
  std::string exec = quote_exec_argument(exe_.string());
  // The launch arguments are the program's own plain switches; only the path needs quoting.
  for (const auto& a : args_) exec += " " + a;
  return fmt::format(
      "[Desktop Entry]\nType=Application\nVersion=1.0\nName={0}\nComment={0} startup script\nExec={1}\n"
      "StartupNotify=false\nTerminal=false\n",
      name_, exec);
}

common::Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  if (!std::filesystem::exists(entry_, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return common::fail(common::os_error_text(ec));
    return false;
  }
  std::ifstream in(entry_);
  if (!in) return common::fail(common::os_error_text(errno));
  std::string line;
  bool in_entry = false;
  bool enabled = true;
  while (std::getline(in, line)) {
    auto text = common::trim_unicode(line);
    if (text.starts_with("[")) {
      in_entry = text == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = common::trim_unicode(text.substr(0, eq));
    auto value = common::trim_unicode(text.substr(eq + 1));
    if (key == "Hidden" && value == "true") enabled = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") enabled = false;
  }
  return enabled;
}

common::Status XdgAutostart::enable() {
  if (auto made = common::create_dirs(entry_.parent_path()); !made) return made;
  common::WriteFailure failure;
  if (auto written = common::write_file_atomic(entry_, entry_text(), &failure); !written) {
    return common::fail(failure.os_error.empty() ? written.error() : failure.os_error);
  }
  return {};
}

common::Status XdgAutostart::disable() {
  std::error_code ec;
  std::filesystem::remove(entry_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return common::fail(common::os_error_text(ec));
  return {};
}

}  // namespace tevra
