#include "platform/display_loss.h"

#include <gdk/gdkx.h>

#include <utility>

namespace platform {
namespace {

// The display taken over, and the handler it replaced (the toolkit's), which still serves any
// other display.
Display* taken_over = nullptr;
XIOErrorHandler replaced = nullptr;
// The protocol error handler in place before survive_x_windows_destroyed_by_others (GDK's); Xlib
// offers no place for it but this.
XErrorHandler replaced_error = nullptr;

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

// Only looks GDK's tables up: a handler must not send requests.
int on_error(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable) {
    GdkDisplay* gdk_display = gdk_x11_lookup_xdisplay(display);
    GdkWindow* window =
        gdk_display != nullptr ? gdk_x11_window_lookup_for_display(gdk_display, error->resourceid) : nullptr;
    if (window != nullptr && gdk_window_get_window_type(window) != GDK_WINDOW_FOREIGN) return 0;
  }
  return replaced_error != nullptr ? replaced_error(display, error) : 0;
}

}  // namespace

void survive_x_windows_destroyed_by_others() {
  XErrorHandler previous = XSetErrorHandler(&on_error);
  if (previous != &on_error) replaced_error = previous;
}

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
