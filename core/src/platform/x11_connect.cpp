#include "platform/x11_connect.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace platform {

std::optional<std::string> default_x_authority_file(const char* home) {
  if (home == nullptr) return std::nullopt;
  // libXau's own rule: a HOME of "/" gives "/.Xauthority", not "//.Xauthority".
  std::string_view dir(home);
  if (dir == "/") return std::string("/.Xauthority");
  return std::string(dir) + "/.Xauthority";
}

void name_x_authority_file() {
  if (std::getenv("XAUTHORITY") != nullptr) return;
  if (auto file = default_x_authority_file(std::getenv("HOME"))) ::setenv("XAUTHORITY", file->c_str(), 0);
}

xcb_connection_t* connect_x(const char* display, int* screen) {
  static std::mutex connecting;
  std::lock_guard lock(connecting);
  return xcb_connect(display != nullptr && *display != '\0' ? display : nullptr, screen);
}

}  // namespace platform
