#include "platform/display_loss.h"

#include <gdk/gdkx.h>

#include <utility>

namespace platform {
namespace {

// With an exit handler set on the display, Xlib calls this first and the exit handler next; it
// only has to return, so that the exit handler decides.
int return_to_exit_handler(Display*) { return 0; }

void on_connection_lost(Display*, void* data) {
  auto* lost = static_cast<std::function<void()>*>(data);
  if (*lost) std::exchange(*lost, nullptr)();
}

}  // namespace

bool take_over_x_connection_loss(GdkDisplay* display, std::function<void()> lost) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  // The display keeps the callback for the rest of the process: Xlib may call it at any time.
  auto* held = new std::function<void()>(std::move(lost));
  XSetIOErrorHandler(&return_to_exit_handler);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), &on_connection_lost, held);
  return true;
}

}  // namespace platform
