#include "platform/x11_connect.h"

#include <xcb/xcb.h>

namespace platform {

std::unique_lock<std::mutex> x_connect_lock() {
  static std::mutex connecting;
  return std::unique_lock(connecting);
}

xcb_connection_t* connect_x(const char* display, int* screen) {
  auto lock = x_connect_lock();
  return xcb_connect(display != nullptr && *display != '\0' ? display : nullptr, screen);
}

}  // namespace platform
