#include "platform/display_loss.h"

#include <utility>

#include <gdk/gdkx.h>

namespace platform {
namespace {

// The display taken over, and the handler it replaced (the toolkit's), which still serves any
// other display.
Display* taken_over = nullptr;
XIOErrorHandler replaced = nullptr;

// Xlib calls this first and the display's exit handler next; for the display taken over it only
// has to return, so that the exit handler decides.
int on_io_error(Display* display) {
  if (display != taken_over && replaced != nullptr) return replaced(display);
  return 0;
}

void on_connection_lost(Display*, void* data) {
  auto* lost = static_cast<std::function<void()>*>(data);
  if (*lost) std::exchange(*lost, nullptr)();
}

}  // namespace

bool take_over_x_connection_loss(GdkDisplay* display, std::function<void()> lost) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  // The display keeps the callback for the rest of the process: Xlib may call it at any time.
  auto* held = new std::function<void()>(std::move(lost));
  taken_over = gdk_x11_display_get_xdisplay(display);
  XIOErrorHandler previous = XSetIOErrorHandler(&on_io_error);
  if (previous != &on_io_error) replaced = previous;
  XSetIOErrorExitHandler(taken_over, &on_connection_lost, held);
  return true;
}

}  // namespace platform
